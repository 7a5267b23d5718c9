#include "app/single_instance.hpp"

#include <exception>

#include <spdlog/spdlog.h>

#include "platform/os.hpp"

namespace tarnwick::app {

SingleInstance::SingleInstance(std::shared_ptr<platform::Win32Calls> calls)
    : calls_(std::move(calls)) {}

bool SingleInstance::preflight() {
  if (platform::os() != platform::Os::windows) return true;
  platform::NativeHandle other_window = 0;
  try {
    unsigned long last_error = 0;
    const auto handle = calls_->create_mutex(kSingleInstanceMutexName, last_error);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      handle_ = handle;
    }
    if (last_error != platform::kErrorAlreadyExists) return true;
    other_window = calls_->find_window(kMainWindowTitle);
    if (other_window) {
      calls_->show_window(other_window, platform::kSwRestore);
      calls_->set_foreground_window(other_window);
    }
  } catch (const std::exception&) {
    return true;  // a failing call never stops start-up
  }
  throw ExitRequest{0};
}

bool SingleInstance::ensure() {
  if (platform::os() != platform::Os::windows) return true;
  if (holds_handle()) {
    spdlog::info("✅ 单例检查通过，继续启动");
    return true;
  }
  bool another = false;
  try {
    unsigned long last_error = 0;
    const auto handle = calls_->create_mutex(kSingleInstanceMutexName, last_error);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      handle_ = handle;
    }
    if (last_error == platform::kErrorAlreadyExists) {
      another = true;
      spdlog::warn("⚠️ 检测到已有实例在运行，尝试激活窗口...");
      const auto window = calls_->find_window(kMainWindowTitle);
      if (window) {
        calls_->show_window(window, platform::kSwRestore);
        calls_->set_foreground_window(window);
        spdlog::info("✅ 已激活现有窗口");
      } else {
        spdlog::warn("⚠️ 未找到窗口，但检测到实例在运行");
      }
    }
  } catch (const std::exception& e) {
    spdlog::error("单例检查失败: {}", e.what());
    return true;
  }
  if (another) throw ExitRequest{0};
  spdlog::info("✅ 单例检查通过，继续启动");
  return true;
}

void SingleInstance::release() {
  if (platform::os() != platform::Os::windows) return;
  platform::NativeHandle handle = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handle = handle_;
  }
  if (!handle) return;
  try {
    calls_->close_handle(handle);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      handle_ = 0;
    }
    spdlog::info("✅ 已释放单例互斥锁");
  } catch (const std::exception& e) {
    spdlog::warn("释放单例互斥锁失败: {}", e.what());
  }
}

bool SingleInstance::holds_handle() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return handle_ != 0;
}

SingleInstance& single_instance() {
  static SingleInstance instance(platform::system_win32_calls());
  return instance;
}

bool preflight_single_instance_windows() { return single_instance().preflight(); }
bool ensure_single_instance_windows() { return single_instance().ensure(); }
void release_single_instance_windows() { single_instance().release(); }

}  // namespace tarnwick::app
