// What every toolkit backend does the same way, whatever its engine: carrying window creation to
// the GUI thread with a bounded wait (and abandoning a window that comes too late), the blocking
// `evaluate` with its time-out, waits for dialogs, ending every wait when the loop ends, quitting
// when the last window is gone, the closing, loaded, load-failed and page-crashed handlers, and
// the bridge host of a window.
//
// A backend supplies a handful of calls: a GuiLoop (post to the GUI thread, run and stop the
// loop, one nested round of events), a CoreWindow's native_* calls and its reports of what the
// engine did (page_*, closing_requested, native_gone), and ToolkitCore's build_window and dialog
// calls. Every native_* call and every report happens on the GUI thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ui/bridge_host.hpp"
#include "ui/toolkit.hpp"

namespace tarnwick::ui {

// How long create_window off the GUI thread waits for the window before it gives up on it.
inline constexpr std::chrono::seconds kWindowCreateWait{10};

EvalResult eval_failure(std::string error);

// Runs a call of ours that an engine (or a loop) makes: an exception is logged as "<what>异常: …"
// and goes no further.
void guarded(const char* what, const std::function<void()>& fn);

// A worker's wait for an answer that the GUI thread gives once; later answers are dropped.
template <typename T>
class Answer {
 public:
  void give(T v) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (value_) return;
      value_ = std::move(v);
    }
    cv_.notify_all();
  }
  bool given() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_.has_value();
  }
  T wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    return *value_;
  }
  std::optional<T> wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return value_.has_value(); })) return std::nullopt;
    return *value_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

class CoreWindow;

// The GUI loop of a backend and the state every toolkit keeps about it. Shared by the toolkit and
// its windows: a window or a late quit() may still post after the toolkit object is gone.
class GuiLoop {
 public:
  virtual ~GuiLoop() = default;

  // ---- what a backend supplies ----
  // Any thread, also before the loop runs: `fn` runs on the GUI thread.
  virtual void post(std::function<void()> fn) = 0;
  virtual bool is_gui_thread() const = 0;
  // GUI thread: runs the loop until stop_loop().
  virtual void run_loop() = 0;
  // GUI thread: makes run_loop() return; nothing when it does not run.
  virtual void stop_loop() = 0;
  // GUI thread: waits for and handles one round of events (a dialog asked on the GUI thread).
  virtual void run_nested_once() = 0;
  // Whether run() may be called on this thread (a backend whose loop may move says so).
  virtual bool may_run_here() const { return is_gui_thread(); }

  // ---- kept by the core ----
  bool running() const { return running_; }
  bool debug() const { return debug_; }
  // False when no loop will come to the wait any more (the loop has ended).
  bool add_end_wait(std::function<void()> end);
  void end_all_waits();
  // GUI thread: the window counts as live until native_gone().
  void window_built(const std::shared_ptr<CoreWindow>& window);
  void window_gone();
  // GUI thread: the live windows, oldest first.
  std::vector<std::shared_ptr<CoreWindow>> live_windows() const;

 private:
  friend class ToolkitCore;
  std::atomic<bool> running_{false};
  std::atomic<bool> quit_requested_{false};
  std::atomic<bool> debug_{false};
  std::mutex waits_mutex_;
  std::vector<std::function<void()>> end_waits_;
  bool loop_ended_ = false;
  // GUI thread only.
  std::vector<std::weak_ptr<CoreWindow>> windows_;
  int live_windows_ = 0;
};

// The OS-neutral half of a window. Handles may be dropped: the window keeps itself alive until
// its native window is gone.
class CoreWindow : public Window, public std::enable_shared_from_this<CoreWindow> {
  friend class ToolkitCore;

 public:
  CoreWindow(std::shared_ptr<GuiLoop> loop, WindowOptions options);
  ~CoreWindow() override;

  // Window
  void load_url(const std::string& url) override;
  void load_html(const std::string& html) override;
  void reload() override;
  void evaluate_async(const std::string& script, std::function<void(EvalResult)> done) override;
  EvalResult evaluate(const std::string& script, std::chrono::milliseconds timeout) override;
  void show() override;
  void hide() override;
  void restore() override;
  void destroy() override;
  void set_on_top(bool on_top) override;
  bool exists() const override { return !destroyed_; }
  std::string title() const override { return options_.title; }
  void on_loaded(std::function<void()> handler) override;
  void on_closing(std::function<bool()> handler) override;
  void on_load_failed(
      std::function<void(const std::string& url, const std::string& error)> handler) override;
  void on_page_crashed(std::function<void(const std::string& reason)> handler) override;

  const WindowOptions& options() const { return options_; }
  bool has_bridge() const { return bridge_ != nullptr; }
  const std::shared_ptr<GuiLoop>& loop() const { return loop_; }

  // GUI thread: `fn` runs when the native window goes (at once when it is gone already).
  void when_destroyed(std::function<void()> fn);
  // GUI thread: whether the native window is gone.
  bool gone() const { return gone_; }

 protected:
  // ---- what a backend supplies (GUI thread, while the native window exists) ----
  virtual void native_load_url(const std::string& url) = 0;
  virtual void native_load_html(const std::string& html, const std::string& base_url) = 0;
  virtual void native_reload() = 0;
  // Starts the script; `done` is called once, on the GUI thread (not from inside this call), or
  // never when the native window goes first.
  virtual void native_evaluate(const std::string& script, std::function<void(EvalResult)> done) = 0;
  virtual void native_show() = 0;
  virtual void native_hide() = 0;
  virtual void native_restore() = 0;
  // Takes the native window down; the backend reports native_gone() once it is.
  virtual void native_destroy() = 0;
  virtual void native_set_on_top(bool on_top) = 0;

  // ---- what the backend reports (GUI thread) ----
  // Builds the native window's first page, from the options.
  void load_first_page();
  // A navigation began; `committed` once the page's address is known.
  void page_load_started();
  void page_committed(std::string uri);
  // The page finished loading (also after a failure, as engines report it).
  void page_loaded();
  // The page could not be loaded; true when a handler took care of it (the engine's own error
  // page is not needed).
  bool page_load_failed(const std::string& url, const std::string& error);
  void page_crashed(const std::string& reason);
  // The user asks to close; true lets the window close.
  bool closing_requested();
  // A message a page posted to the bridge; `respond` runs once on the GUI thread.
  void bridge_message(std::string text, BridgeHost::Respond respond);
  // The bridge's init script for this window (`channel`: see bridge_init_script).
  std::string bridge_script(std::string_view channel) const;
  // The native window is gone: ends what waits on it and counts it out.
  void native_gone();
  const std::shared_ptr<BridgeHost>& bridge_host() const { return bridge_; }
  // The native window is there (build_window's end).
  void native_built();

  // Runs `fn` on the GUI thread while the native window exists; later calls are dropped.
  void on_gui(std::function<void(CoreWindow&)> fn);

 private:
  void finish_eval(std::uint64_t id, EvalResult result);

  std::shared_ptr<GuiLoop> loop_;
  const WindowOptions options_;
  std::shared_ptr<BridgeHost> bridge_;
  std::atomic<bool> destroyed_{false};
  mutable std::mutex handlers_mutex_;
  std::function<void()> loaded_;
  std::function<bool()> closing_;
  std::function<void(const std::string&, const std::string&)> load_failed_;
  std::function<void(const std::string&)> crashed_;
  // GUI thread only.
  std::shared_ptr<CoreWindow> self_;
  bool gone_ = false;
  bool current_load_failed_ = false;
  std::string committed_uri_;
  std::uint64_t next_eval_ = 1;
  std::map<std::uint64_t, std::function<void(EvalResult)>> pending_evals_;
  std::vector<std::function<void()>> on_destroyed_;
};

// The OS-neutral half of a toolkit.
class ToolkitCore : public Toolkit {
 public:
  explicit ToolkitCore(std::shared_ptr<GuiLoop> loop);
  ~ToolkitCore() override;

  // Toolkit
  std::shared_ptr<Window> create_window(const WindowOptions& options) override;
  void run(std::function<void()> on_started, bool debug) override;
  void quit() override;
  void post(std::function<void()> fn) override;
  bool is_gui_thread() const override;
  bool confirm(Window& parent, const std::string& title, const std::string& message) override;
  std::optional<std::string> open_file(Window& parent,
                                       const std::vector<FileFilter>& filters) override;

  const std::shared_ptr<GuiLoop>& loop() const { return loop_; }

 protected:
  // ---- what a backend supplies (GUI thread) ----
  // A window of this backend, its native window built; throws ToolkitError when it cannot be.
  virtual std::shared_ptr<CoreWindow> build_window(const WindowOptions& options) = 0;
  // The debug flag changed before the loop starts (developer tools of the windows made so far).
  virtual void debug_changed(bool /*debug*/) {}
  // Dialogs: `answer` once answered (true: OK; the chosen path or nothing). `parent` is null for a
  // window of another toolkit. A dialog whose parent goes is answered for it (false / nothing).
  virtual void show_confirm(const std::shared_ptr<CoreWindow>& parent, const std::string& title,
                            const std::string& message, std::function<void(bool)> answer) = 0;
  virtual void show_open_file(const std::shared_ptr<CoreWindow>& parent,
                              const std::vector<FileFilter>& filters,
                              std::function<void(std::optional<std::string>)> answer) = 0;
  // To be called by a backend's destructor first (its windows cannot outlive its engine): takes
  // every native window down and ends the waits.
  void close_all();

 private:
  std::shared_ptr<CoreWindow> build_and_count(const WindowOptions& options);
  template <typename T>
  T ask(const std::shared_ptr<CoreWindow>& parent, std::function<void(std::function<void(T)>)> show,
        T fallback);

  std::shared_ptr<GuiLoop> loop_;
  // Work posted for this toolkit finds it gone once this is (GUI thread: both happen there).
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace tarnwick::ui
