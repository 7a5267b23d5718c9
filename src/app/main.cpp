#include <cstdio>

#include "app/logging.hpp"
#include "app/startup.hpp"
#include "platform/heap.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "ui/gtk/gtk_toolkit.hpp"

// Enough for the few threads that allocate at the same moment; each arena more holds freed
// memory of its own for the rest of the run.
constexpr int kHeapArenas = 2;

int main() {
  tarnwick::platform::limit_heap_arenas(kHeapArenas);
  // The accessibility bus is not used; without it GTK would warn at every start.
  tarnwick::platform::set_env("NO_AT_BRIDGE", "1", /*overwrite=*/false);
  const int status = tarnwick::app::run_main([](const tarnwick::ui::ToolkitOptions& options) {
    return tarnwick::ui::make_gtk_toolkit(options);
  });
  tarnwick::app::flush_log();
  std::fflush(nullptr);
  // Background threads never keep the process alive, and no static destructor may run under them.
  tarnwick::platform::end_process_now(status);
}
