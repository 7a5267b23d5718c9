// An in-memory toolkit for tests: windows record every call made on them, scripts are answered
// by rules the test registers, and pages' bridge calls go through the same BridgeHost as on a
// real engine. Nothing is drawn and no script really runs.
//
// The GUI thread is the thread that made the toolkit, or the thread inside run() while it runs.
// Functions posted to it run in run(), process_pending() or run_until(). Window calls may come
// from any thread and are recorded at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/bridge_host.hpp"
#include "ui/toolkit.hpp"

namespace tarnwick::ui {

// Answers a script; an exception it throws becomes ok=false with its message.
using ScriptAnswer = std::function<EvalResult(const std::string& script)>;
using ScriptMatch = std::function<bool(const std::string& script)>;

// Convenience answers for rules.
EvalResult eval_value(Json value);
EvalResult eval_error(std::string message);

class HeadlessToolkit;

class HeadlessWindow : public Window {
 public:
  struct Core;
  HeadlessWindow(std::shared_ptr<Core> core, WindowOptions options);
  ~HeadlessWindow() override;

  // Window
  void load_url(const std::string& url) override;
  void load_html(const std::string& html) override;
  void evaluate_async(const std::string& script, std::function<void(EvalResult)> done) override;
  // Answers on the calling thread from the rules (the timeout only matters to real engines).
  EvalResult evaluate(const std::string& script, std::chrono::milliseconds timeout) override;
  void show() override;
  void hide() override;
  void restore() override;
  void destroy() override;
  void set_on_top(bool on_top) override;
  bool exists() const override;
  std::string title() const override;
  void on_loaded(std::function<void()> handler) override;
  void on_closing(std::function<bool()> handler) override;

  // What was done to the window, in order: "load_url:<url>", "load_html:<html>",
  // "evaluate:<script>", "show", "hide", "restore", "destroy", "set_on_top:1" / "set_on_top:0".
  std::vector<std::string> calls() const;
  void clear_calls();
  // Whether `entry` was recorded (exact match).
  bool called(const std::string& entry) const;
  // The scripts evaluated so far, in order.
  std::vector<std::string> scripts() const;

  const WindowOptions& options() const { return options_; }
  bool visible() const;
  bool on_top() const;
  double opacity() const;
  bool destroyed() const { return !exists(); }
  // The current page: its address, or its html text (one of the two is set, or neither).
  std::optional<std::string> url() const;
  std::optional<std::string> html() const;
  // The origin a page of the window has now (url, or the html base address).
  std::string page_origin() const;

  // Scripts containing `fragment` (or for which `match` holds) are answered by `answer`. The most
  // recently added matching rule of the window answers; then the toolkit's rules; otherwise
  // ok with null.
  void add_script_rule(std::string fragment, ScriptAnswer answer);
  void add_script_rule(ScriptMatch match, ScriptAnswer answer);

  // The user asks to close: runs the closing handler on the GUI thread (true without one) and
  // destroys the window when it answers true. Returns the answer. Off the GUI thread run() must
  // be running (bounded wait of 10 s; false on time-out).
  bool simulate_close();
  // The page has finished loading: runs the loaded handler on the GUI thread (as above).
  void simulate_loaded();

  bool has_bridge() const { return bridge_ != nullptr; }
  // What the engine would inject into each page (empty without a bridge).
  std::string init_script() const;
  // A page of `origin` (an origin or any address of the page) calls a bridge method. Goes through
  // the BridgeHost like a real page and waits up to `timeout` for the reply: on the GUI thread
  // it processes posted functions meanwhile; elsewhere run() must be running. Without a bridge,
  // or on time-out, the reply is a failure saying so.
  BridgeReply call_bridge(const std::string& origin, const std::string& method, const Json& args,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The same from the window's current page.
  BridgeReply call_bridge(const std::string& method, const Json& args,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Posts a raw message text, as a page's script could.
  BridgeReply post_bridge_message(const std::string& origin, const std::string& text,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  friend class HeadlessToolkit;
  struct State;

  void record(std::string entry);
  void load(std::optional<std::string> url, std::optional<std::string> html, std::string entry);
  EvalResult answer(const std::string& script);
  std::function<bool()> closing_handler() const;
  std::function<void()> loaded_handler() const;

  std::shared_ptr<Core> core_;
  const WindowOptions options_;
  std::shared_ptr<BridgeHost> bridge_;
  std::shared_ptr<State> state_;
};

class HeadlessToolkit : public Toolkit {
 public:
  HeadlessToolkit();
  ~HeadlessToolkit() override;

  // Toolkit
  std::shared_ptr<Window> create_window(const WindowOptions& options) override;
  // Runs posted functions on the calling thread until quit() or until the last window is
  // destroyed. A quit() before run() makes run() return at once.
  void run(std::function<void()> on_started, bool debug) override;
  void quit() override;
  void post(std::function<void()> fn) override;
  bool is_gui_thread() const override;
  // Dialogs answer at once from what the test set (defaults: confirm false, open_file nothing).
  bool confirm(Window& parent, const std::string& title, const std::string& message) override;
  std::optional<std::string> open_file(Window& parent,
                                       const std::vector<FileFilter>& filters) override;
  // Changes the shown windows unless set_composited(false) was called.
  std::optional<int> set_shown_windows_opacity(double opacity) override;
  void set_composited(bool composited);

  // Every window created so far, in creation order (destroyed ones too).
  std::vector<std::shared_ptr<HeadlessWindow>> windows() const;
  // The most recently created live window with this title, or null.
  std::shared_ptr<HeadlessWindow> find_window(const std::string& title) const;
  // Waits (bounded) until a live window with this title exists, processing posted functions
  // meanwhile when called on the GUI thread.
  std::shared_ptr<HeadlessWindow> wait_for_window(
      const std::string& title, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Rules for every window, consulted after the window's own.
  void add_script_rule(std::string fragment, ScriptAnswer answer);
  void add_script_rule(ScriptMatch match, ScriptAnswer answer);

  void set_confirm_answer(bool answer);
  void set_confirm_handler(
      std::function<bool(const std::string& title, const std::string& message)> handler);
  void set_open_file_answer(std::optional<std::string> path);
  // Dialogs shown so far: "confirm:<title>:<message>", "open_file:<filter names, comma separated>".
  std::vector<std::string> dialogs() const;

  // While set, create_window throws ToolkitError with this message.
  void fail_window_creation(std::optional<std::string> error);
  // When on, every load (also the first, at creation) is followed by the loaded handler, posted.
  void set_auto_loaded(bool on);

  // GUI thread only: runs the functions posted so far (and those they post); returns how many.
  std::size_t process_pending();
  // GUI thread only: processes posted functions until `condition` holds or `timeout` passes.
  bool run_until(const std::function<bool()>& condition,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

  bool running() const;
  // The debug flag of the last run().
  bool debug() const;

 private:
  std::shared_ptr<HeadlessWindow::Core> core_;
};

}  // namespace tarnwick::ui
