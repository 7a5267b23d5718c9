// The Windows program. There is no WebView2 backend yet: the windows live in the headless
// toolkit, so every service, the event channel, the certificate set-up and the shutdown run as
// they will, but no page is drawn.
#include <cstdio>

#include <spdlog/spdlog.h>

#include "app/logging.hpp"
#include "app/startup.hpp"
#include "platform/process.hpp"
#include "ui/headless/headless_toolkit.hpp"

int main() {
  const int status = tarnwick::app::run_main([](const tarnwick::ui::ToolkitOptions&) {
    spdlog::warn(
        "⚠️ [界面] 此 Windows 版本尚无 WebView2 "
        "后端，窗口由无界面工具包承载，不会显示页面");
    return std::make_unique<tarnwick::ui::HeadlessToolkit>();
  });
  tarnwick::app::flush_log();
  std::fflush(nullptr);
  // Background threads never keep the process alive, and no static destructor may run under them.
  tarnwick::platform::end_process_now(status);
}
