#include "presentation/overlay_style.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <regex>
#include <stdexcept>

#include "common/json_text.hpp"

namespace tarnwick::presentation {

namespace {

const Json* member(const Json& json, const char* key) {
  const auto it = json.find(key);
  return it == json.end() || it->is_null() ? nullptr : &*it;
}

double number(const Json& value, const char* key) {
  if (!value.is_number())
    throw std::invalid_argument(std::string("悬浮字幕样式: ") + key + " 必须是数字");
  const double v = value.get<double>();
  if (!std::isfinite(v))
    throw std::invalid_argument(std::string("悬浮字幕样式: ") + key + " 必须是数字");
  return v;
}

int clamped_int(const Json& value, const char* key, int low, int high) {
  return static_cast<int>(std::lround(std::clamp(number(value, key), double(low), double(high))));
}

std::string colour(const Json& value, const char* key) {
  if (!value.is_string() || !is_css_colour(value.get<std::string>())) {
    throw std::invalid_argument(std::string("悬浮字幕样式: ") + key + " 不是有效的颜色");
  }
  return value.get<std::string>();
}

std::string rgba_of_background(double opacity) {
  char text[48];
  std::snprintf(text, sizeof text, "rgba(26, 26, 26, %.2f)", opacity);
  return text;
}

}  // namespace

bool is_css_colour(const std::string& text) {
  static const std::regex kHex("#([0-9a-fA-F]{3,4}|[0-9a-fA-F]{6}|[0-9a-fA-F]{8})");
  static const std::regex kRgb(
      "rgba?\\(\\s*\\d{1,3}(\\.\\d+)?%?\\s*,\\s*\\d{1,3}(\\.\\d+)?%?\\s*,\\s*\\d{1,3}(\\.\\d+)?%?"
      "(\\s*,\\s*(0|1|0?\\.\\d+|\\d{1,3}%))?\\s*\\)");
  if (text.size() > 64) return false;
  return std::regex_match(text, kHex) || std::regex_match(text, kRgb);
}

OverlayStyle overlay_style_from_json(const Json& json, const OverlayStyle& base) {
  if (!json.is_object()) throw std::invalid_argument("悬浮字幕样式必须是对象");
  OverlayStyle s = base;
  if (const Json* v = member(json, "font_size")) s.font_size = clamped_int(*v, "font_size", 10, 72);
  if (const Json* v = member(json, "text_color")) s.text_color = colour(*v, "text_color");
  if (const Json* v = member(json, "outline_color")) s.outline_color = colour(*v, "outline_color");
  if (const Json* v = member(json, "background_opacity")) {
    s.background_opacity =
        std::round(std::clamp(number(*v, "background_opacity"), 0.0, 1.0) * 100) / 100;
  }
  if (const Json* v = member(json, "lines")) s.lines = clamped_int(*v, "lines", 1, 10);
  if (const Json* v = member(json, "align")) {
    const std::string a = v->is_string() ? v->get<std::string>() : "";
    if (a != "left" && a != "center" && a != "right") {
      throw std::invalid_argument("悬浮字幕样式: align 只能是 left、center 或 right");
    }
    s.align = a;
  }
  if (const Json* v = member(json, "width")) s.width = clamped_int(*v, "width", 400, 4096);
  if (const Json* v = member(json, "height")) s.height = clamped_int(*v, "height", 200, 4096);
  if (const Json* v = member(json, "x")) s.x = clamped_int(*v, "x", -16384, 16384);
  if (const Json* v = member(json, "y")) s.y = clamped_int(*v, "y", -16384, 16384);
  return s;
}

Json to_json(const OverlayStyle& s) {
  Json j{{"font_size", s.font_size},
         {"text_color", s.text_color},
         {"outline_color", s.outline_color},
         {"background_opacity", s.background_opacity},
         {"lines", s.lines},
         {"align", s.align}};
  const auto put = [&j](const char* key, const std::optional<int>& v) {
    j[key] = v ? Json(*v) : Json(nullptr);
  };
  put("width", s.width);
  put("height", s.height);
  put("x", s.x);
  put("y", s.y);
  return j;
}

std::string overlay_css(const OverlayStyle& s) {
  const std::string o = s.outline_color;
  return "body{background:" + rgba_of_background(s.background_opacity) +
         ";font-size:" + std::to_string(s.font_size) + "px;}" + "#content{text-align:" + s.align +
         ";}" + ".line{color:" + s.text_color + ";text-shadow:-1px -1px 0 " + o + ",1px -1px 0 " +
         o + ",-1px 1px 0 " + o + ",1px 1px 0 " + o + ";}";
}

std::string overlay_style_script(const OverlayStyle& s) {
  // The sheet travels as a JSON string and is set as text, never parsed as markup.
  return "(function (css) {"
         "var e = document.getElementById('tarnwick-style');"
         "if (!e) { e = document.createElement('style'); e.id = 'tarnwick-style';"
         "document.head.appendChild(e); }"
         "e.textContent = css;"
         "return true;"
         "})(" +
         common::json_text(Json(overlay_css(s)), /*ascii_only=*/true) + ")";
}

}  // namespace tarnwick::presentation
