// Shared modules the program loads at run time, so that libraries only some runs need are
// mapped by the runs that need them.
#pragma once

#include <filesystem>
#include <string>

namespace tarnwick::platform {

// Loads the module at `path` (once; later calls answer the same handle) and answers the
// address of its symbol `name`. The module stays loaded for the rest of the process. Throws
// std::runtime_error with the loader's reason when the module cannot be loaded or lacks the
// symbol. POSIX only: the Windows build links what it needs.
void* module_symbol(const std::filesystem::path& path, const char* name);

}  // namespace tarnwick::platform
