#include <dlfcn.h>

#include <mutex>
#include <stdexcept>

#include "platform/modules.hpp"

namespace tarnwick::platform {

void* module_symbol(const std::filesystem::path& path, const char* name) {
  // dlerror() is per thread but the loader's state is not: one load at a time keeps the reason
  // beside the call that caused it.
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  (void)::dlerror();
  // RTLD_LOCAL: the module's libraries stay out of the global symbol scope.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    throw std::runtime_error(reason != nullptr ? reason : "dlopen failed");
  }
  (void)::dlerror();
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) {
    const char* found = ::dlerror();
    const std::string reason = found != nullptr ? found : std::string("no symbol ") + name;
    ::dlclose(handle);
    throw std::runtime_error(reason);
  }
  return symbol;
}

}  // namespace tarnwick::platform
