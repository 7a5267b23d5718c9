#include "backend/rest.hpp"

#include <cstdio>

namespace tarnwick::backend {

Json data_map(const Json& body) {
  Json d = member(body, "data");
  return d.is_object() ? d : Json::object();
}

Json data_list(const Json& body) {
  Json d = member(body, "data");
  return d.is_array() ? d : Json::array();
}

bool is_id(const Json& value) {
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return value.is_number();
}

std::string path_segment(const Json& id) {
  const std::string text = value_text(id);
  // "." and ".." would be taken as steps through the path ("/sessions/.." is "/"), so an id
  // made only of dots is escaped whole.
  const bool only_dots = !text.empty() && text.find_first_not_of('.') == std::string::npos;
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool keep =
        !only_dots && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '!' || c == '$' ||
                       c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' ||
                       c == ',' || c == ';' || c == '=' || c == ':' || c == '@');
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace tarnwick::backend
