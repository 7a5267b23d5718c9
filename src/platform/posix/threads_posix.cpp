#include <pthread.h>

#include "platform/threads.hpp"

namespace tarnwick::platform {

void name_current_thread(const std::string& name) {
#if defined(__APPLE__)
  pthread_setname_np(name.substr(0, 63).c_str());
#else
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
}

}  // namespace tarnwick::platform
