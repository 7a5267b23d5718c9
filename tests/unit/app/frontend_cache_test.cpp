// Which assets a front-end page names, and where each may be written.
#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/frontend_cache.hpp"
#include "app/local_file_server.hpp"
#include "platform/os.hpp"
#include "platform/process.hpp"

namespace tarnwick::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(FrontendAssetPaths, ExtractionRules) {
  struct Case {
    const char* html;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // One asset however it is written.
      {R"html(<script src="./assets/a.js"></script><script src="/assets/a.js"></script>
          <script src='assets/a.js'></script><link href="../assets/a.js">)html",
       {"assets/a.js"}},
      {R"html(<img src="http://x/a.png"><img src="https://x/b.png"><img src="//cdn/c.png">
          <img src="data:image/png;base64,AA"><a href="javascript:void(0)">
          <a href="#top"><a href="?q=1"><a href="">)html",
       {}},
      // Case as written, blanks around the equals sign do not match, longer names do.
      {R"html(<img SRC="up.png"><img src = "blank.png"><img data-src="lazy.png"><a xhref="x.css">)html",
       {"lazy.png", "x.css"}},
      // The value runs to the next quote of either kind; blanks are trimmed; a query stays.
      {R"html(<script src="  app.js?v=3 "></script><a href="mixed.css'>)html",
       {"app.js?v=3", "mixed.css"}},
      {R"html(<a href="./">home</a><a href="/">root</a><a href="...">)html", {}},
      {R"html(<a href="unclosed.css)html", {}},
      {R"html(<a href="HTTP://upper.css"><a href="Data:x">)html", {"Data:x", "HTTP://upper.css"}},
      // Hostile values come through extraction; the writer confines them (below).
      {R"html(<script src="..%2f..%2fetc/passwd"></script><link href="C:\Windows\x.css">)html",
       {"%2f..%2fetc/passwd", "C:\\Windows\\x.css"}},
  };
  for (const auto& c : cases) {
    const auto got = _extract_frontend_asset_paths(c.html);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.expected) << c.html;
  }
}

TEST(FrontendAssetPaths, ConfinementOfWhereAssetsAreWritten) {
  struct Case {
    std::string asset;
    const char* expected;  // "" when skipped
  };
  const Case cases[] = {
      {"assets/a.js", "assets/a.js"},
      {"assets/a.js?v=3#x", "assets/a.js"},
      {"assets/%E4%B8%AD.js", "assets/中.js"},
      {"a/./b//c.css", "a/b/c.css"},
      {"%2f..%2fetc/passwd", ""},
      {"..%2F..%2Fevil.js", ""},
      {"a/../../evil.js", ""},
      {"a/%2e%2e/%2e%2e/evil.js", ""},
      {"C:\\Windows\\x.css", ""},
      {"C:/Windows/x.css", ""},
      {"%2Fetc%2Fpasswd", ""},
      {"a\\..\\..\\evil.js", ""},
      {std::string("a\0b.js", 6), ""},
      {"a%00.js", ""},
      {"?only", ""},
  };
  for (const auto& c : cases) {
    const std::u8string path = confined_asset_path(c.asset).generic_u8string();
    EXPECT_EQ(std::string(path.begin(), path.end()), c.expected) << c.asset;
  }
}

TEST(LocalFileServerPaths, RequestsNeverLeaveTheFolder) {
  const auto root = std::filesystem::temp_directory_path() /
                    ("lfs-" + std::to_string(tarnwick::platform::current_process_id()));
  std::filesystem::create_directories(root / "site/sub");
  std::ofstream(root / "site/index.html") << "hi";
  std::ofstream(root / "site/sub/a.js") << "x";
  std::ofstream(root / "secret.txt") << "no";
  // Wine has no symbolic links (nor has a Windows account without the privilege to make them):
  // there the link case is left out, every other case still runs.
  std::error_code no_link;
  std::filesystem::create_symlink(root / "secret.txt", root / "site/link.txt", no_link);
  if (no_link) {
    ASSERT_EQ(tarnwick::platform::build_os(), tarnwick::platform::Os::windows) << no_link.message();
  }
  const auto site = root / "site";
  const auto real = std::filesystem::canonical(site);
  EXPECT_EQ(resolve_request_path(site, "/index.html", false), real / "index.html");
  EXPECT_EQ(resolve_request_path(site, "/sub/a.js?v=1", false), real / "sub/a.js");
  for (const char* target : {"/../secret.txt", "/sub/../../secret.txt", "/%2e%2e/secret.txt",
                             "/..%2fsecret.txt", "/sub%2f..%2f..%2fsecret.txt", "/sub", "/", "/%zz",
                             "/a%00.js", "/..\\secret.txt", "relative", "/C:/x"}) {
    EXPECT_TRUE(resolve_request_path(site, target, false).empty()) << target;
  }
  if (!no_link) {
    EXPECT_TRUE(resolve_request_path(site, "/link.txt", false).empty());
  }
  EXPECT_EQ(resolve_request_path(site, "/", true), real / "index.html");
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace tarnwick::app
