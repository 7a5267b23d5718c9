#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "app/logging.hpp"
#include "app/startup.hpp"
#include "ui/gtk/gtk_toolkit.hpp"

int main() {
  // The accessibility bus is not used; without it GTK would warn at every start.
  setenv("NO_AT_BRIDGE", "1", 0);
  const int status = tarnwick::app::run_main([](const tarnwick::ui::ToolkitOptions& options) {
    return tarnwick::ui::make_gtk_toolkit(options);
  });
  tarnwick::app::flush_log();
  std::fflush(nullptr);
  // Background threads never keep the process alive, and no static destructor may run under them.
  _exit(status);
}
