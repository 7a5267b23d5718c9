// A comment window service on the headless toolkit, with its page in a throw-away folder, time
// that moves only when the test moves it, the Windows foreground calls recorded, and every event
// it sends kept.
#pragma once

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "comments/danmaku_window_service.hpp"
#include "common/tasks.hpp"
#include "platform/os.hpp"
#include "platform/process.hpp"
#include "platform/win32_calls.hpp"
#include "ui/headless/headless_toolkit.hpp"

namespace tarnwick::comments::testing {

using namespace std::chrono_literals;

inline constexpr const char* kTestPage =
    "<!DOCTYPE html><html><head><meta charset=\"UTF-8\"><title>抖音弹幕</title></head>"
    "<body><ul id=\"list\"></ul></body></html>";

struct Event {
  std::string type;
  Json data;
  bool operator==(const Event&) const = default;
};

// The foreground calls: FindWindowW finds the window on the `found_on`th look (0: never).
class FakeWin32 : public platform::Win32Calls {
 public:
  static constexpr platform::NativeHandle kHandle = 0x5150;

  platform::NativeHandle create_mutex(const std::string&, unsigned long&) override {
    throw std::runtime_error("not used");
  }
  platform::NativeHandle find_window(const std::string& title) override {
    std::lock_guard<std::mutex> lock(mutex);
    titles.push_back(title);
    if (fail) throw std::runtime_error("FindWindowW failed");
    return found_on != 0 && static_cast<int>(titles.size()) >= found_on ? kHandle : 0;
  }
  void show_window(platform::NativeHandle window, int command) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("ShowWindow:" + std::to_string(window) + ":" + std::to_string(command));
  }
  void set_foreground_window(platform::NativeHandle window) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("SetForegroundWindow:" + std::to_string(window));
  }
  void close_handle(platform::NativeHandle) override { throw std::runtime_error("not used"); }

  std::vector<std::string> seen_titles() {
    std::lock_guard<std::mutex> lock(mutex);
    return titles;
  }
  std::vector<std::string> seen_calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  void reset() {
    std::lock_guard<std::mutex> lock(mutex);
    titles.clear();
    calls.clear();
  }

  std::mutex mutex;
  int found_on = 1;
  bool fail = false;
  std::vector<std::string> titles;
  std::vector<std::string> calls;
};

// A window whose show and hide hold on until released, so a test can act while a transition
// runs. Everything else is the headless window's.
class HeldWindow : public ui::Window {
 public:
  explicit HeldWindow(std::shared_ptr<ui::Window> inner) : inner_(std::move(inner)) {}

  void load_url(const std::string& url) override { inner_->load_url(url); }
  void load_html(const std::string& html) override { inner_->load_html(html); }
  void evaluate_async(const std::string& script,
                      std::function<void(ui::EvalResult)> done) override {
    inner_->evaluate_async(script, std::move(done));
  }
  ui::EvalResult evaluate(const std::string& script, std::chrono::milliseconds timeout) override {
    return inner_->evaluate(script, timeout);
  }
  void show() override {
    hold();
    inner_->show();
  }
  void hide() override {
    hold();
    inner_->hide();
  }
  void restore() override { inner_->restore(); }
  void destroy() override { inner_->destroy(); }
  void set_on_top(bool on_top) override { inner_->set_on_top(on_top); }
  bool exists() const override { return inner_->exists(); }
  std::string title() const override { return inner_->title(); }
  void on_loaded(std::function<void()> handler) override { inner_->on_loaded(std::move(handler)); }
  void on_closing(std::function<bool()> handler) override {
    inner_->on_closing(std::move(handler));
  }

  // Waits (bounded) until a show or hide is held.
  bool wait_held() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] { return held_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  void hold() {
    std::unique_lock<std::mutex> lock(mutex_);
    held_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, 10s, [&] { return released_; });
  }

  std::shared_ptr<ui::Window> inner_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
};

class WindowServiceTest : public ::testing::Test {
 protected:
  // The tests follow the branch of other systems unless they choose Windows themselves.
  WindowServiceTest() {
    platform::set_os_for_testing(platform::Os::other);
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("tarnwick-danmaku-window-" + std::to_string(tarnwick::platform::current_process_id()) +
            "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir_);
    page_ = dir_ / "danmaku_overlay.html";
    std::ofstream(page_) << kTestPage;
    service_ = std::make_unique<DanmakuWindowService>(
        [this](const std::string& type, const Json& data) {
          std::lock_guard<std::mutex> lock(events_mutex_);
          events_.push_back({type, data});
        },
        options());
  }
  ~WindowServiceTest() override {
    service_.reset();
    platform::reset_os_for_testing();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  DanmakuWindowOptions options() {
    DanmakuWindowOptions o;
    o.toolkit = &toolkit_;
    o.page_path = page_;
    o.clock = &clock_;
    o.win32 = win32_;
    return o;
  }

  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(events_mutex_);
    return events_;
  }
  void clear_events() {
    std::lock_guard<std::mutex> lock(events_mutex_);
    events_.clear();
  }

  std::shared_ptr<ui::HeadlessWindow> comment_window() {
    return toolkit_.find_window(kDanmakuWindowTitle);
  }

  // The window as the start-up makes it elsewhere: hidden, its page loaded.
  std::shared_ptr<ui::HeadlessWindow> make_hidden() {
    service_->precreate_hidden_window();
    auto window = comment_window();
    EXPECT_NE(window, nullptr);
    if (window) window->simulate_loaded();
    return window;
  }
  std::shared_ptr<ui::HeadlessWindow> make_visible() {
    auto window = make_hidden();
    const auto os = platform::os();
    platform::set_os_for_testing(platform::Os::other);
    EXPECT_EQ(service_->show_danmaku_window()["success"], true);
    platform::set_os_for_testing(os);
    return window;
  }

  std::filesystem::path dir_;
  std::filesystem::path page_;
  ui::HeadlessToolkit toolkit_;
  common::ManualClock clock_;
  std::shared_ptr<FakeWin32> win32_ = std::make_shared<FakeWin32>();
  std::mutex events_mutex_;
  std::vector<Event> events_;
  std::unique_ptr<DanmakuWindowService> service_;
};

}  // namespace tarnwick::comments::testing
