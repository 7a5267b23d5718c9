// Files that must stay the current user's own: the private keys of the local certificate
// authority.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tarnwick::platform {

// The file's permission bits when someone other than its owner (the current user) could read
// or change it, or when its owner is someone else; nullopt when it is ours alone. Windows keeps
// others out through the profile folder and protects the content itself, so there it is always
// nullopt. Throws std::runtime_error when the file cannot be examined.
std::optional<unsigned> foreign_access_mode(const std::filesystem::path& path);

// Replaces `path` with `data` in one step: the new file is owner-only before its first byte is
// written and is renamed over the old one, so no reader sees a partial or wider-open file.
// Throws std::runtime_error on failure (nothing is left behind).
void write_owner_only(const std::filesystem::path& path, const std::string& data);

// The file's POSIX permission bits; nullopt where files have none (Windows) or it cannot be read.
std::optional<unsigned> posix_mode(const std::filesystem::path& path);
// Sets the file's POSIX permission bits; false where files have none (Windows) or the change
// failed.
bool set_posix_mode(const std::filesystem::path& path, unsigned mode);

// Sets the process's POSIX file-creation mask; the previous one, or nullopt where there is none.
std::optional<unsigned> set_posix_umask(unsigned mask);

}  // namespace tarnwick::platform
