// An in-memory toolkit for tests: windows record every call made on them, scripts are answered
// by rules the test registers, and pages' bridge calls go through the same BridgeHost as on a
// real engine. Nothing is drawn and no script really runs.
//
// It is a backend of the toolkit core like the real ones: window creation, blocking evaluation
// and dialogs asked off the GUI thread are carried to it and waited for with the real bounds.
// The GUI thread is the thread that made the toolkit, or the thread inside run() while it runs.
// Functions posted to it run in run(), process_pending() or run_until(): a test whose worker
// threads wait on the GUI thread keeps it turning with one of these. Window calls may come from
// any thread and are recorded at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/bridge_host.hpp"
#include "ui/toolkit.hpp"
#include "ui/toolkit_core.hpp"

namespace tarnwick::ui {

// Answers a script; an exception it throws becomes ok=false with its message.
using ScriptAnswer = std::function<EvalResult(const std::string& script)>;
using ScriptMatch = std::function<bool(const std::string& script)>;

// Convenience answers for rules.
EvalResult eval_value(Json value);
EvalResult eval_error(std::string message);

class HeadlessToolkit;

class HeadlessWindow : public CoreWindow {
 public:
  struct Core;
  HeadlessWindow(std::shared_ptr<Core> core, WindowOptions options);
  ~HeadlessWindow() override;

  // Window (the rest is the core's). Scripts are answered on the GUI thread from the rules; the
  // blocking form waits for that with its time-out.
  void load_url(const std::string& url) override;
  void load_html(const std::string& html) override;
  void reload() override;
  void evaluate_async(const std::string& script, std::function<void(EvalResult)> done) override;
  void show() override;
  void hide() override;
  void restore() override;
  void destroy() override;
  void set_on_top(bool on_top) override;

  // What was done to the window, in order: "load_url:<url>", "load_html:<html>", "reload",
  // "evaluate:<script>", "show", "hide", "restore", "destroy", "set_on_top:1" / "set_on_top:0".
  std::vector<std::string> calls() const;
  void clear_calls();
  // Whether `entry` was recorded (exact match).
  bool called(const std::string& entry) const;
  // The scripts evaluated so far, in order.
  std::vector<std::string> scripts() const;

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
  // The page could not be loaded: the load-failed handler runs on the GUI thread (posted, as
  // after a real engine's report) and no loaded handler follows for this load.
  void simulate_load_failed(const std::string& url, const std::string& error);
  // The engine's page process ended: the page-crashed handler runs on the GUI thread.
  void simulate_page_crashed(const std::string& reason = "crashed");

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

 protected:
  void native_load_url(const std::string& url) override;
  void native_load_html(const std::string& html, const std::string& base_url) override;
  void native_reload() override;
  void native_evaluate(const std::string& script, std::function<void(EvalResult)> done) override;
  void native_show() override {}
  void native_hide() override {}
  void native_restore() override {}
  void native_destroy() override;
  void native_set_on_top(bool) override {}

 private:
  friend class HeadlessToolkit;
  struct State;

  void record(std::string entry);
  void load(std::optional<std::string> url, std::optional<std::string> html, std::string entry);
  void loaded_soon();
  EvalResult answer(const std::string& script);

  std::shared_ptr<Core> core_;
  std::shared_ptr<State> state_;
};

// run() runs posted functions on the calling thread until quit() or until the last window is
// destroyed; a quit() before run() makes it return at once. Dialogs are answered on the GUI thread
// from what the test set (defaults: confirm false, open_file nothing). Windows still open when the
// toolkit goes are destroyed with it, as on an engine.
class HeadlessToolkit : public ToolkitCore {
 public:
  HeadlessToolkit();
  ~HeadlessToolkit() override;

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

  // While set, create_window throws ToolkitError with this message (off the GUI thread, as for
  // any backend: "window creation failed: <message>").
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

 protected:
  std::shared_ptr<CoreWindow> build_window(const WindowOptions& options) override;
  void show_confirm(const std::shared_ptr<CoreWindow>& parent, const std::string& title,
                    const std::string& message, std::function<void(bool)> answer) override;
  void show_open_file(const std::shared_ptr<CoreWindow>& parent,
                      const std::vector<FileFilter>& filters,
                      std::function<void(std::optional<std::string>)> answer) override;

 private:
  explicit HeadlessToolkit(std::shared_ptr<HeadlessWindow::Core> core);
  std::shared_ptr<HeadlessWindow::Core> core_;
};

}  // namespace tarnwick::ui
