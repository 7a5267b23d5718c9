// Reading `.env` files: KEY=VALUE lines as shell-style dotenv tools write them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::app {

// Entries in file order. Blank lines and `#` comments are skipped, an `export ` prefix is
// allowed, values may be single-quoted (literal), double-quoted (with \n \r \t \\ \" escapes,
// may span lines) or bare (an inline comment starts at " #", surrounding blanks are trimmed).
// Lines without '=' carry no value and are left out. A leading UTF-8 byte-order mark is skipped.
std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text);

// Reads and parses a file (UTF-8); nothing when it cannot be read.
std::optional<std::vector<std::pair<std::string, std::string>>> read_dotenv_file(
    const std::filesystem::path& path);

}  // namespace tarnwick::app
