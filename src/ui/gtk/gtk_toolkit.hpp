// The GTK 3 + WebKitGTK backend of the toolkit layer.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ui/toolkit.hpp"

namespace tarnwick::ui {

// Initialises GTK on the calling thread, which becomes the GUI thread (run() belongs there).
// Throws ToolkitError when no display can be opened.
std::unique_ptr<Toolkit> make_gtk_toolkit(const ToolkitOptions& options);

// What a user does to windows of this backend, for tests. GUI thread only.
namespace gtk_testing {
// Asks `window` to close the way a window manager's close button does (the closing handler
// decides). False when it is not a window of this backend or is gone.
bool request_close(Window& window);
// Ends the engine's process that runs `window`'s page, as a crash would. False when it is not a
// window of this backend or is gone.
bool terminate_page_process(Window& window);
// Whether a dialog (confirmation or file chooser) is open over `parent`.
bool dialog_open(Window& parent);
// Picks `path` in the file chooser open over `parent` and accepts it once the chooser shows it
// as chosen; false until then (call again), or when no chooser is open.
bool choose_file(Window& parent, const std::string& path);
// The window's opacity, and whether it was last asked to stay above others (nothing when gone).
std::optional<double> opacity(Window& window);
std::optional<bool> keep_above(Window& window);
// Makes the backend take the screen as composited (true) or not (false); nothing: ask GTK.
void set_composited(std::optional<bool> composited);
// Answers the confirmation dialog open over `parent` (true: OK). False when none is open.
bool answer_confirm(Window& parent, bool ok);
}  // namespace gtk_testing

}  // namespace tarnwick::ui
