#include "common/js_string.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::common {
namespace {

TEST(JsStringEscape, EscapesOnlyBackslashQuoteAndLineBreaks) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"已连接", "已连接"},
      {R"(say "hi")", R"(say \"hi\")"},
      {"a\\b", "a\\\\b"},
      // An existing escape sequence is doubled, not kept.
      {R"(\")", R"(\\\")"},
      {"line1\nline2\r\n", R"(line1\nline2\r\n)"},
      {"tab\tand 'single' </script>", "tab\tand 'single' </script>"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(js_string_escape(input), expected) << input;
  }
}

}  // namespace
}  // namespace tarnwick::common
