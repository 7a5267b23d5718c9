// Compiled only in the Windows build.
#include <windows.h>

#include "platform/handles.hpp"

namespace tarnwick::platform {

void keep_from_children(std::intptr_t native_handle) {
  SetHandleInformation(reinterpret_cast<HANDLE>(native_handle), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace tarnwick::platform
