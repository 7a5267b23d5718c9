#include "presentation/overlay_style.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

namespace tarnwick::presentation {
namespace {

TEST(OverlayStyle, OnlyColourLiteralsPass) {
  for (const char* ok : {"#fff", "#ffff", "#1a1a1a", "#1a1a1a80", "rgb(255, 0, 0)",
                         "rgba(0,0,0,0.5)", "rgb(10%, 20%, 30%)", "rgba(1, 2, 3, 50%)"}) {
    EXPECT_TRUE(is_css_colour(ok)) << ok;
  }
  for (const char* bad :
       {"", "red", "#ff", "#ggg", "#fff;}", "rgb(1,2)", "url(x)", "expression(alert(1))",
        "rgb(1,2,3);}</style><script>x()</script>", "var(--x)", " #fff", "rgba(0,0,0,2)"}) {
    EXPECT_FALSE(is_css_colour(bad)) << bad;
  }
}

TEST(OverlayStyle, NumbersAreClampedAndBadMembersRefused) {
  const OverlayStyle s = overlay_style_from_json(Json{{"font_size", 1},
                                                      {"lines", 99},
                                                      {"background_opacity", -3},
                                                      {"width", 10},
                                                      {"height", 99999},
                                                      {"unknown", "kept out"}});
  EXPECT_EQ(s.font_size, 10);
  EXPECT_EQ(s.lines, 10);
  EXPECT_EQ(s.background_opacity, 0.0);
  EXPECT_EQ(s.width, 400);
  EXPECT_EQ(s.height, 4096);
  EXPECT_EQ(s.text_color, "#ffffff");  // left out: the base's
  // Members left out keep the base's values; null counts as left out.
  const OverlayStyle t = overlay_style_from_json(Json{{"align", "right"}, {"lines", nullptr}}, s);
  EXPECT_EQ(t.align, "right");
  EXPECT_EQ(t.lines, 10);
  EXPECT_EQ(overlay_style_from_json(to_json(t)), t);

  for (const Json& bad : {Json{{"align", "justify"}}, Json{{"font_size", "big"}},
                          Json{{"outline_color", "black"}}, Json{{"text_color", 7}}, Json("x")}) {
    EXPECT_THROW(overlay_style_from_json(bad), std::invalid_argument) << bad.dump();
  }
}

TEST(OverlayStyle, TheScriptCarriesTheSheetAsText) {
  OverlayStyle s;
  s.font_size = 20;
  s.align = "center";
  const std::string css = overlay_css(s);
  EXPECT_NE(css.find("font-size:20px"), std::string::npos);
  EXPECT_NE(css.find("text-align:center"), std::string::npos);
  EXPECT_NE(overlay_style_script(s).find("e.textContent = css"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::presentation
