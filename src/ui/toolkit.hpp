// The web-view toolkit layer: everything the program needs from an embedded browser engine.
// Backends: ui/gtk (GTK 3 + WebKitGTK) and ui/headless (in memory, for tests).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwick::ui {

using Json = nlohmann::ordered_json;

// The object a window exposes to its pages as `window.tarnwick.api`.
// `call` runs on a worker thread, never on the GUI thread; calls may overlap.
// An exception escaping `call` rejects the page's Promise with its message.
class BridgeObject {
 public:
  virtual ~BridgeObject() = default;
  virtual std::vector<std::string> method_names() const = 0;
  virtual Json call(const std::string& method, const Json& args) = 0;
};

struct WindowOptions {
  std::string title;
  std::optional<std::string> url;  // exactly one of url and html
  std::optional<std::string> html;
  // The address an html page counts as loaded from (its origin, relative links); "about:blank"
  // gives the page the origin "null".
  std::string html_base_url = "about:blank";
  int width = 800;
  int height = 600;
  int min_width = 200;
  int min_height = 100;
  bool resizable = true;
  bool on_top = false;
  bool hidden = false;
  std::string background_color = "#ffffff";
  std::shared_ptr<BridgeObject> bridge;  // none: the page gets no `window.tarnwick`
  // Origins ("scheme://host[:port]", "null" for file: pages) whose pages may call the bridge.
  // Empty: any page loaded in this window.
  std::vector<std::string> bridge_origins;
  // A page of another site (the monitors' windows): it gets a web-engine process of its own.
  // The program's own pages share one, so a hidden window costs no process of its own.
  bool foreign_site = false;
};

// Outcome of evaluating a script in a page.
struct EvalResult {
  bool ok = false;
  Json value;         // the expression's value (null for undefined); valid when ok
  std::string error;  // the exception's message, or why it could not run
};

class Window {
 public:
  virtual ~Window() = default;

  virtual void load_url(const std::string& url) = 0;
  virtual void load_html(const std::string& html) = 0;

  // Runs `script` in the page; `done` is called on the GUI thread with the expression's value.
  virtual void evaluate_async(const std::string& script, std::function<void(EvalResult)> done) = 0;
  // Blocking form for worker threads. Refuses (ok=false) on the GUI thread and after `timeout`.
  virtual EvalResult evaluate(const std::string& script, std::chrono::milliseconds timeout) = 0;

  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void restore() = 0;
  virtual void destroy() = 0;
  virtual void set_on_top(bool on_top) = 0;
  virtual bool exists() const = 0;  // false once destroyed
  virtual std::string title() const = 0;

  // Called on the GUI thread each time a page has finished loading.
  virtual void on_loaded(std::function<void()> handler) = 0;
  // Called on the GUI thread when the user asks to close the window; true lets it close.
  // The handler must answer at once: long work goes to a thread of its own.
  virtual void on_closing(std::function<bool()> handler) = 0;

  // Loads the current page again.
  virtual void reload() {}
  // Called on the GUI thread when a page could not be loaded (the address cannot be reached, the
  // server refused): the address and the engine's reason. No loaded handler follows.
  virtual void on_load_failed(
      std::function<void(const std::string& url, const std::string& error)> /*handler*/) {}
  // Called on the GUI thread when the engine's page process ended under the window: the page is
  // gone (the window shows nothing or stale content) until it is loaded again.
  virtual void on_page_crashed(std::function<void(const std::string& reason)> /*handler*/) {}
};

struct FileFilter {
  std::string name;                   // "Audio files"
  std::vector<std::string> patterns;  // "*.wav"
};

class ToolkitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Toolkit {
 public:
  virtual ~Toolkit() = default;

  // Any thread. Off the GUI thread the creation is carried to it and waited for (bounded);
  // throws ToolkitError when the window cannot be created.
  virtual std::shared_ptr<Window> create_window(const WindowOptions& options) = 0;

  // The GUI loop, on the thread that created the toolkit. `on_started` runs once the loop is up,
  // on a thread of its own. Returns when the last window is gone (or after quit()).
  virtual void run(std::function<void()> on_started, bool debug) = 0;
  virtual void quit() = 0;

  // Runs `fn` on the GUI thread (from any thread, also before run()).
  virtual void post(std::function<void()> fn) = 0;
  virtual bool is_gui_thread() const = 0;

  // Dialogs; from worker threads they block until answered, from the GUI thread they run nested.
  virtual bool confirm(Window& parent, const std::string& title, const std::string& message) = 0;
  // The chosen path, or nothing when cancelled.
  virtual std::optional<std::string> open_file(Window& parent,
                                               const std::vector<FileFilter>& filters) = 0;

  // Sets the opacity (0..1) of every window of the program shown now; answers how many changed,
  // or nothing when this backend or screen cannot draw translucent windows (no compositor).
  virtual std::optional<int> set_shown_windows_opacity(double opacity) {
    (void)opacity;
    return std::nullopt;
  }
};

struct ToolkitOptions {
  // Persistent cookies and storage live here; empty: the engine's default (not private).
  std::string data_dir;
};

}  // namespace tarnwick::ui
