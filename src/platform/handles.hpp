// Descriptors our servers open must not leak into processes we start: the web engine starts its
// helper processes after the event channel listens, and an inherited listening socket would keep
// the port bound (and accept connections) in a process that never answers them.
#pragma once

#include <cstdint>

namespace tarnwick::platform {

// Marks a socket or file descriptor as not inherited by child processes.
void keep_from_children(std::intptr_t native_handle);

}  // namespace tarnwick::platform
