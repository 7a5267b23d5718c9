// The GTK 3 + WebKitGTK backend of the toolkit layer.
#pragma once

#include <memory>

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
// Whether a dialog (confirmation or file chooser) is open over `parent`.
bool dialog_open(Window& parent);
// Answers the confirmation dialog open over `parent` (true: OK). False when none is open.
bool answer_confirm(Window& parent, bool ok);
}  // namespace gtk_testing

}  // namespace tarnwick::ui
