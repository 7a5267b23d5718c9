#include "common/background.hpp"

#include <pthread.h>

#include <exception>
#include <thread>

#include <spdlog/spdlog.h>

namespace tarnwick::common {

void spawn(std::string name, std::function<void()> fn) {
  std::thread([name = std::move(name), fn = std::move(fn)]() {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    try {
      fn();
    } catch (const std::exception& e) {
      spdlog::error("后台线程 {} 异常退出: {}", name, e.what());
    } catch (...) {
      spdlog::error("后台线程 {} 异常退出", name);
    }
  }).detach();
}

}  // namespace tarnwick::common
