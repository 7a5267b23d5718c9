// The program's entry: the start-up order, opening the main window, and the GUI loop.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/frontend_watch.hpp"
#include "app/lifecycle.hpp"
#include "bridge/transcription_api.hpp"
#include "platform/process.hpp"
#include "ui/toolkit.hpp"

namespace tarnwick::app {

using ToolkitFactory = std::function<std::unique_ptr<ui::Toolkit>(const ui::ToolkitOptions&)>;

// Copies `.env` into the process environment (set variables keep their values).
void load_environment();

struct MainWindowResult {
  std::shared_ptr<ui::Window> window;
  bool use_toolkit_http_server = false;
  bool debug = false;
};

// Everything the running program holds; it lives until the process ends.
struct App {
  std::unique_ptr<ui::Toolkit> toolkit;
  std::unique_ptr<bridge::TranscriptionAPI> api;
  std::shared_ptr<ui::Window> main_window;
  std::unique_ptr<Lifecycle> lifecycle;
  std::unique_ptr<FrontendWatch> frontend_watch;
  std::string frontend_address;
};

// Outside Windows: the first instance for this user claims the runtime data directory; a later
// start raises the first one's main window and ends with status 0 (ExitRequest). A failure to
// tell is logged and start-up goes on. The claim (when this is the first) is kept in `held`.
void ensure_single_instance_elsewhere(std::unique_ptr<platform::InstanceClaim>& held);

// Outside Windows the secondary windows exist from the start, hidden; on Windows they are made
// on demand. Failures are logged and start-up goes on.
void create_secondary_windows(App& app);

// Chooses the front-end address, builds the bridge and opens the main window on `app.toolkit`.
MainWindowResult create_webview_app(App& app, const std::string& title, int width, int height);

// The blocking window shown instead of the main window when the certificate pre-flight failed:
// the page as its content, and no bridge (no services or event channel exist then).
std::shared_ptr<ui::Window> create_startup_error_window(ui::Toolkit& toolkit,
                                                        const std::string& html);

// Run once the GUI loop is up, on a thread of its own.
void on_loaded();

// The whole start-up; answers the process's exit status.
int run_main(const ToolkitFactory& make_toolkit);

}  // namespace tarnwick::app
