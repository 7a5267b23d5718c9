// How the subtitle overlay looks, as the host sets it: checked here, because its values are
// written into a script that runs in the overlay's page.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tarnwick::presentation {

using Json = nlohmann::ordered_json;

struct OverlayStyle {
  int font_size = 14;                  // px, 10 to 72
  std::string text_color = "#ffffff";  // CSS colour literals only
  std::string outline_color = "#000000";
  double background_opacity = 1.0;  // 0 to 1
  int lines = 4;                    // committed lines shown, 1 to 10
  std::string align = "left";       // "left", "center" or "right"
  // The window's size when it was last styled; absent: the overlay's own size.
  std::optional<int> width, height;  // clamped to 400..4096 and 200..4096
  std::optional<int> x, y;           // its position on the screen then

  bool operator==(const OverlayStyle&) const = default;
};

// Whether `text` is a CSS colour literal: #rgb, #rgba, #rrggbb, #rrggbbaa, or rgb()/rgba() of
// plain numbers (percentages allowed), nothing else.
bool is_css_colour(const std::string& text);

// `base` with the members of `json` applied: numbers clamped to their ranges, unknown members
// ignored. Throws std::invalid_argument naming the member when a colour is no colour literal, an
// alignment is unknown or a member has the wrong type.
OverlayStyle overlay_style_from_json(const Json& json, const OverlayStyle& base = {});
Json to_json(const OverlayStyle& style);

// The style sheet the overlay page gets: built from checked values only.
std::string overlay_css(const OverlayStyle& style);
// A script that installs that style sheet in the page (replacing an earlier one).
std::string overlay_style_script(const OverlayStyle& style);

}  // namespace tarnwick::presentation
