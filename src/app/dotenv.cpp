#include "app/dotenv.hpp"

#include <fstream>
#include <sstream>

namespace tarnwick::app {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (is_blank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (is_blank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Reads a quoted value starting after the opening quote at `pos`; advances `pos` past the
// closing quote. An unterminated quote takes the rest of the text.
std::string read_quoted(std::string_view text, std::size_t& pos, char quote) {
  std::string out;
  while (pos < text.size()) {
    const char c = text[pos++];
    if (c == quote) return out;
    if (c == '\\' && pos < text.size()) {
      const char next = text[pos];
      if (quote == '\'') {
        if (next == '\'' || next == '\\') {
          out += next;
          ++pos;
        } else {
          out += c;
        }
        continue;
      }
      ++pos;
      switch (next) {
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case '\\':
        case '"':
        case '\'':
          out += next;
          break;
        default:
          out += '\\';
          out += next;
      }
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> entries;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = trim(text.substr(pos, eol - pos));
    pos = eol + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.substr(0, 7) == "export " || line.substr(0, 7) == "export\t") {
      line = trim(line.substr(7));
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key(trim(line.substr(0, eq)));
    if (key.empty()) continue;

    // Position of the value in the whole text, so quoted values may run over line ends.
    std::size_t vpos = static_cast<std::size_t>(line.data() - text.data()) + eq + 1;
    while (vpos < text.size() && is_blank(text[vpos])) ++vpos;
    if (vpos < text.size() && (text[vpos] == '"' || text[vpos] == '\'')) {
      const char quote = text[vpos++];
      std::string value = read_quoted(text, vpos, quote);
      entries.emplace_back(key, std::move(value));
      // Whatever follows the closing quote on its line is a comment or noise.
      const std::size_t next_eol = text.find('\n', vpos);
      pos = next_eol == std::string_view::npos ? text.size() : next_eol + 1;
      continue;
    }
    std::string_view value = line.substr(eq + 1);
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '#' && (i == 0 || is_blank(value[i - 1]))) {
        value = value.substr(0, i);
        break;
      }
    }
    entries.emplace_back(key, std::string(trim(value)));
  }
  return entries;
}

std::optional<std::vector<std::pair<std::string, std::string>>> read_dotenv_file(
    const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return parse_dotenv(buffer.str());
}

}  // namespace tarnwick::app
