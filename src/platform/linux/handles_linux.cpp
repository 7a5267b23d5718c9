#include <fcntl.h>

#include "platform/handles.hpp"

namespace tarnwick::platform {

void keep_from_children(std::intptr_t native_handle) {
  const int fd = static_cast<int>(native_handle);
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace tarnwick::platform
