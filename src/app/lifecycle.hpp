// The main window's life after it opens: the closing handler and its confirmation dialog, the
// ordered shutdown (`do_cleanup`), and the same shutdown on the termination signals.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/tasks.hpp"

namespace tarnwick::bridge {
class TranscriptionAPI;
}
namespace tarnwick::ui {
class Toolkit;
class Window;
}  // namespace tarnwick::ui

namespace tarnwick::app {

inline constexpr const char* kCloseDialogTitle = "确认关闭";
inline constexpr const char* kCloseDialogMessage =
    "确定要关闭 Tarnwick 吗？\n\n关闭后将保存当前数据并结束直播。";

// Whole seconds (fraction cut off) from the back-end's ISO-8601 start time to `now`; 0 without a
// start time (null or empty) and for a start time later than `now`. Throws std::invalid_argument
// for a text that is no such time.
long long session_duration_seconds(const nlohmann::ordered_json& start_time,
                                   std::chrono::system_clock::time_point now);

struct LifecycleOptions {
  // Times the save handshake and the pauses of the sequence.
  const common::Clock* clock = &common::real_clock();
  // How the sequence ends the process where it does so itself (Windows); tests replace it.
  std::function<void(int status)> end_process;
};

class Lifecycle {
 public:
  static constexpr std::chrono::milliseconds kSaveWait{2000};
  static constexpr std::chrono::milliseconds kSettleWait{300};
  static constexpr std::chrono::milliseconds kForcedExitWait{200};

  Lifecycle(bridge::TranscriptionAPI& api, ui::Toolkit& toolkit,
            std::shared_ptr<ui::Window> main_window, LifecycleOptions options = {});
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // Registers the main window's closing handler.
  void install();

  // The closing handler: answers at once; the dialog runs on a thread of its own.
  bool on_main_window_closing();
  // The shutdown without a dialog (a termination signal): starts the sequence unless it has
  // started already. Answers whether this call started it.
  bool request_shutdown(const std::string& reason);

  // The ordered shutdown; runs on a thread of its own (started by the dialog or a signal).
  void do_cleanup();

  // Whether the sequence has ended (the main window is destroyed or its destruction failed).
  bool wait_until_done(std::chrono::milliseconds timeout) const;

 private:
  void show_close_dialog();
  // Flips `_app_closing` and starts the sequence; false when it had been flipped already.
  bool begin_closing();
  void save_handshake();
  void close_session();
  void flush_outbox();
  void log_out();

  bridge::TranscriptionAPI& api_;
  ui::Toolkit& toolkit_;
  const std::shared_ptr<ui::Window> main_window_;
  LifecycleOptions options_;
  const common::Clock& clock_;

  // A dialog is on screen: a second close request does not stack another one.
  std::atomic<bool> dialog_open_{false};
  common::StopSignal done_;
};

// Runs the closing sequence, without the dialog, on SIGTERM, SIGINT and SIGHUP; a second signal
// flushes the log and ends the process at once. Calls after the first replace the target.
void shut_down_on_termination_signals(Lifecycle& lifecycle);

}  // namespace tarnwick::app
