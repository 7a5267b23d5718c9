// Naming threads, so debuggers and process listings show what each background thread is for.
#pragma once

#include <string>

namespace tarnwick::platform {

// Names the calling thread; the system may shorten the name (Linux keeps 15 bytes).
void name_current_thread(const std::string& name);

}  // namespace tarnwick::platform
