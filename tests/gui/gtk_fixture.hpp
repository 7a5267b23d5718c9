// A real GTK toolkit for a test, with its web data in a throw-away folder, and the GUI loop run
// on the test's thread under a watchdog.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/wait.hpp"
#include "ui/gtk/gtk_toolkit.hpp"

namespace tarnwick::testing {

// Waits (bounded) until `condition`, a script, is true in the window's page.
inline bool wait_js(ui::Window& window, const std::string& condition,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  return wait_until(
      [&] {
        const auto result = window.evaluate("!!(" + condition + ")", std::chrono::seconds(2));
        return result.ok && result.value == true;
      },
      timeout);
}

// The main window as the start-up opens it, on the reference front-end served at `frontend_url`,
// with the event channel's port in the address and the bridge answering that origin only.
inline ui::WindowOptions main_window_options(const std::string& frontend_url, int ws_port,
                                             std::shared_ptr<ui::BridgeObject> bridge) {
  ui::WindowOptions options;
  options.title = "Tarnwick";
  options.url = frontend_url + "/?ws_port=" + std::to_string(ws_port);
  options.width = 1200;
  options.height = 800;
  options.bridge = std::move(bridge);
  options.bridge_origins = {frontend_url};
  return options;
}

class GtkFixture : public ::testing::Test {
 protected:
  // The value of `script` in the window's page; a failed evaluation fails the test.
  static ui::Json eval(ui::Window& window, const std::string& script) {
    const auto result = window.evaluate(script, std::chrono::seconds(5));
    EXPECT_TRUE(result.ok) << result.error;
    return result.value;
  }
  // Clicks the element with id `id` in the window's page.
  static void click(ui::Window& window, const std::string& id) {
    window.evaluate("document.getElementById('" + id + "').click(), true", std::chrono::seconds(2));
  }

  // Call from SetUp; `folder` names the web data folder under the temporary directory.
  void start_toolkit(const std::string& folder) {
    setenv("GSETTINGS_BACKEND", "memory", 0);
    setenv("NO_AT_BRIDGE", "1", 0);
    dir_ = std::filesystem::temp_directory_path() / (folder + std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    toolkit_ = ui::make_gtk_toolkit({dir_.string()});
  }

  void TearDown() override {
    toolkit_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Runs the GUI loop on this thread with `body` on the loop's start thread, bounded.
  void drive(std::function<void()> body, std::chrono::seconds bound = std::chrono::seconds(90)) {
    std::mutex mutex;
    std::condition_variable cv;
    bool returned = false;
    bool body_done = false;
    std::thread watchdog([&] {
      std::unique_lock<std::mutex> lock(mutex);
      if (!cv.wait_for(lock, bound, [&] { return returned; })) {
        ADD_FAILURE() << "the GUI loop did not end in time";
        toolkit_->quit();
      }
    });
    toolkit_->run(
        [&] {
          body();
          toolkit_->quit();
          std::lock_guard<std::mutex> lock(mutex);
          body_done = true;
          cv.notify_all();
        },
        false);
    {
      std::unique_lock<std::mutex> lock(mutex);
      returned = true;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return body_done; });
    }
    watchdog.join();
  }

  // The GUI loop with `body` on its start thread; true when the loop ended by itself (every
  // window gone) and not by the watchdog.
  bool run_until_windows_are_gone(std::function<void()> body) {
    std::atomic<bool> watchdog_quit{false};
    std::mutex mutex;
    std::condition_variable cv;
    bool returned = false;
    std::thread watchdog([&] {
      std::unique_lock<std::mutex> lock(mutex);
      if (!cv.wait_for(lock, std::chrono::seconds(90), [&] { return returned; })) {
        watchdog_quit = true;
        toolkit_->quit();
      }
    });
    std::promise<void> body_done;
    toolkit_->run(
        [&] {
          body();
          body_done.set_value();
        },
        false);
    {
      std::lock_guard<std::mutex> lock(mutex);
      returned = true;
    }
    cv.notify_all();
    watchdog.join();
    // The test's objects go once this returns: a body still running would use them.
    if (body_done.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the test body was still running after the GUI loop had ended";
    }
    return !watchdog_quit;
  }

  std::filesystem::path dir_;
  std::unique_ptr<ui::Toolkit> toolkit_;
};

}  // namespace tarnwick::testing
