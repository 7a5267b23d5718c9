// The subtitle overlay in a real engine under Xvfb: the service's redraws reach the page, and
// markup in speech shows as typed.
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "channel/ws_service.hpp"
#include "presentation/overlay_service.hpp"
#include "support/wait.hpp"
#include "ui/gtk/gtk_toolkit.hpp"

namespace tarnwick::presentation {
namespace {

using namespace std::chrono_literals;

class OverlayPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("GSETTINGS_BACKEND", "memory", 0);
    setenv("NO_AT_BRIDGE", "1", 0);
    dir_ = std::filesystem::temp_directory_path() /
           ("tarnwick-overlay-gui-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    toolkit_ = ui::make_gtk_toolkit({dir_.string()});
  }
  void TearDown() override {
    toolkit_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The GUI loop on this thread, `body` on the loop's start thread, a watchdog for the bound.
  void drive(std::function<void()> body, std::chrono::seconds bound = 60s) {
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
      cv.wait_for(lock, 10s, [&] { return body_done; });
    }
    watchdog.join();
  }

  static Json eval(ui::Window& window, const std::string& script) {
    const auto result = window.evaluate(script, 5s);
    EXPECT_TRUE(result.ok) << result.error;
    return result.value;
  }

  std::filesystem::path dir_;
  std::unique_ptr<ui::Toolkit> toolkit_;
};

TEST_F(OverlayPageTest, RedrawsShowLinesAndPendingTextLiterally) {
  channel::WSService ws(0, [] { return false; });
  OverlayService overlay(ws, toolkit_.get());
  std::vector<speech::TranscriptLine> lines = {
      {"id1", "2025-03-07 09:05:01", "<b>主播</b>", "a < b && c > d"},
      {"id2", "2025-03-07 09:05:02", "嘉宾", "<img src=x onerror=\"window.hacked=1\">"},
  };
  overlay.set_transcript_fn([&] { return lines; });
  overlay.precreate_hidden_window(nullptr);
  const auto window = overlay.overlay_window();
  ASSERT_NE(window, nullptr);

  drive([&] {
    // The page as created: the waiting text.
    ASSERT_TRUE(testing::wait_until(
        [&] {
          const auto r = window->evaluate("document.getElementById('content') !== null", 2s);
          return r.ok && r.value == true;
        },
        20s));
    EXPECT_EQ(eval(*window, "document.getElementById('content').textContent"), "等待语音输入...");
    EXPECT_EQ(eval(*window, "document.title"), "实时字幕");

    ASSERT_EQ(overlay.toggle_overlay(), Json({{"visible", true}}));
    overlay.update_overlay_with_pending(speech::PendingLine{"主播", "</div><script>x</script>"});
    ASSERT_TRUE(testing::wait_until(
        [&] {
          const auto r = window->evaluate("document.querySelectorAll('#content .line').length", 2s);
          return r.ok && r.value == 3;
        },
        10s));
    EXPECT_EQ(eval(*window,
                   "Array.from(document.querySelectorAll('#content .line'))"
                   ".map(function (d) { return d.textContent; })"),
              Json::array({"[<b>主播</b>]: a < b && c > d",
                           "[嘉宾]: <img src=x onerror=\"window.hacked=1\">",
                           "[主播]: </div><script>x</script>..."}));
    EXPECT_EQ(eval(*window, "document.querySelectorAll('b, img, script').length"), 0);
    EXPECT_EQ(eval(*window, "typeof window.hacked"), "undefined");

    // Nothing left to show: the waiting text again.
    lines.clear();
    overlay.update_overlay_with_pending(std::nullopt);
    ASSERT_TRUE(testing::wait_until(
        [&] {
          const auto r =
              window->evaluate("document.querySelectorAll('#content .empty').length", 2s);
          return r.ok && r.value == 1;
        },
        10s));
    EXPECT_EQ(eval(*window, "document.getElementById('content').textContent"), "等待语音输入...");
    window->destroy();
  });
}

}  // namespace
}  // namespace tarnwick::presentation
