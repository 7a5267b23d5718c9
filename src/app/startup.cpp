#include "app/startup.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <spdlog/spdlog.h>

#include "app/directories.hpp"
#include "app/dotenv.hpp"
#include "app/frontend_address.hpp"
#include "app/heap_release.hpp"
#include "app/logging.hpp"
#include "app/secure_channel.hpp"
#include "app/settings.hpp"
#include "app/single_instance.hpp"
#include "comments/danmaku_window_service.hpp"
#include "common/tasks.hpp"
#include "platform/os.hpp"
#include "platform/paths.hpp"
#include "presentation/overlay_service.hpp"
#include "ui/bridge_host.hpp"
#include "update/updater.hpp"

namespace tarnwick::app {

void load_environment() {
  const std::filesystem::path path = env_file_candidate();
  const auto entries = read_dotenv_file(path);
  if (!entries) {
    if (settings().is_frozen()) {
      spdlog::error("未找到 .env 文件: {}", path.string());
    } else {
      spdlog::info("未找到 .env 文件: {}，使用进程环境与默认值", path.string());
    }
    return;
  }
  for (const auto& [key, value] : *entries) platform::set_env(key, value, /*overwrite=*/false);
  spdlog::info("环境变量加载成功");
}

namespace {
// How long the first listing of audio devices waits for the front-end to load.
constexpr std::chrono::seconds kAudioListingDelay{5};

// The window a later start raises; read on the instance door's thread.
std::mutex g_raise_mutex;
std::weak_ptr<ui::Window> g_raise_window;

void raise_on_knock(const std::shared_ptr<ui::Window>& window) {
  std::lock_guard<std::mutex> lock(g_raise_mutex);
  g_raise_window = window;
}
}  // namespace

void ensure_single_instance_elsewhere(std::unique_ptr<platform::InstanceClaim>& held) {
  if (platform::os() == platform::Os::windows) return;
  platform::InstanceOutcome outcome;
  try {
    outcome = platform::claim_instance(get_runtime_data_dir() / "instance", [] {
      std::shared_ptr<ui::Window> window;
      {
        std::lock_guard<std::mutex> lock(g_raise_mutex);
        window = g_raise_window.lock();
      }
      if (!window || !window->exists()) throw std::runtime_error("no main window yet");
      spdlog::info("🔍 另一次启动请求显示主窗口");
      window->show();
      window->restore();
    });
  } catch (const std::exception& e) {
    spdlog::error("单例检查失败: {}", e.what());
    return;
  }
  if (outcome.claim) {
    held = std::move(outcome.claim);
    spdlog::info("✅ 单例检查通过，继续启动");
    return;
  }
  spdlog::warn("⚠️ 检测到已有实例在运行，尝试激活窗口...");
  if (outcome.answered) {
    spdlog::info("✅ 已激活现有窗口");
  } else {
    spdlog::warn("⚠️ 未找到窗口，但检测到实例在运行");
  }
  spdlog::info("Tarnwick 已在运行，本次启动结束");
  throw ExitRequest{0};
}

void create_secondary_windows(App& app) {
  if (platform::os() == platform::Os::windows) {
    // Windows may only be made on the GUI thread there; the overlay is made on demand.
    spdlog::info("⚠️  Windows 平台：跳过悬浮窗预创建（改为按需创建）");
    app.api->overlay().set_overlay_window(nullptr);
    return;
  }
  try {
    bridge::TranscriptionAPI* api = app.api.get();
    api->overlay().precreate_hidden_window([api] { return api->_app_closing.load(); });
  } catch (const std::exception& e) {
    spdlog::error("❌ 预创建悬浮窗失败: {}", e.what());
  }

  comments::DanmakuWindowService& comment_window = app.api->danmaku_win();
  if (!comment_window.page_exists()) {
    spdlog::warn("⚠️ 弹幕窗口 HTML 文件不存在");
    return;
  }
  try {
    comment_window.precreate_hidden_window();
    spdlog::info("✅ 弹幕窗口预创建完成");
  } catch (const std::exception& e) {
    spdlog::error("❌ 预创建弹幕窗口失败: {}", e.what());
  }
}

MainWindowResult create_webview_app(App& app, const std::string& title, int width, int height) {
  update::UpdaterContext updater;
  updater.server_url = settings().server_url();
  // Its outcome is only logged, so the window does not wait for the back-end's answer (up to the
  // check's 3 s on a slow network).
  common::spawn("update-check",
                [updater = std::move(updater)] { update::run_startup_update_check(updater); });

  const AppContext ctx = get_app_context();
  app.frontend_address = ctx.url;

  const std::string origin = ui::origin_of(ctx.url);
  bridge::BridgeOptions options;
  options.ws_port = settings().ws_port();
  options.is_prod = settings().is_prod();
  options.is_frozen = settings().is_frozen();
  options.server_url = settings().server_url();
  options.danmaku_page = resource_dir() / "data" / "danmaku_overlay.html";
  options.data_dir = (resource_dir() / "data").string();
  if (const char* origin = std::getenv("TARNWICK_WECHAT_CONSOLE_ORIGIN");
      origin != nullptr && *origin != '\0') {
    options.wechat_console_origin = origin;
  }
  options.speech_url = settings().volcengine_asr_url();
  options.speech_api_key = settings().volcengine_api_key();
  options.channel_uses_tls = [] {
    return channel_uses_tls(settings().is_prod(), get_desktop_frontend_mode());
  };
  options.frontend_origins = {origin};
  options.toolkit = app.toolkit.get();
  options.outbox_file = get_runtime_data_dir() / "outbox.sqlite3";
  // The sound-system probe waits until the front-end has loaded (or this long, should it not).
  options.audio_listing_delay = kAudioListingDelay;
  app.api = std::make_unique<bridge::TranscriptionAPI>(std::move(options));

  ui::WindowOptions window;
  window.title = title;
  window.url = ctx.url;
  window.width = width;
  window.height = height;
  window.min_width = 800;
  window.min_height = 600;
  window.resizable = true;
  window.background_color = "#ffffff";
  window.bridge = app.api->methods();
  // A page the main window is navigated to elsewhere cannot drive the program.
  window.bridge_origins = {origin};
  app.main_window = app.toolkit->create_window(window);
  app.frontend_watch = std::make_unique<FrontendWatch>(app.main_window, ctx.url);
  bridge::TranscriptionAPI* api = app.api.get();
  app.frontend_watch->on_first_load([api] { api->start_device_listing(); });
  app.frontend_watch->install();
  app.api->set_window(app.main_window);
  app.lifecycle = std::make_unique<Lifecycle>(*app.api, *app.toolkit, app.main_window);
  app.lifecycle->install();
  raise_on_knock(app.main_window);
  create_secondary_windows(app);

  return MainWindowResult{app.main_window, ctx.use_toolkit_http_server, ctx.debug};
}

std::shared_ptr<ui::Window> create_startup_error_window(ui::Toolkit& toolkit,
                                                        const std::string& html) {
  ui::WindowOptions window;
  window.title = kMainWindowTitle;
  window.html = html;
  window.width = 860;
  window.height = 640;
  window.min_width = 760;
  window.min_height = 540;
  window.resizable = true;
  window.background_color = "#f7f2ef";
  return toolkit.create_window(window);
}

void on_loaded() {
  // The line that the front-end loaded comes from the main window's watch, once it really has.
  if (platform::os() == platform::Os::windows) {
    constexpr double kSeconds = 3.0;
    spdlog::info("🔧 Windows: 等待 {} 秒确保 API 注入...", kSeconds);
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    spdlog::info("🔧 Windows: 已等待 {} 秒，API 应已就绪", kSeconds);
  }
}

namespace {

int guarded_main_flow(const ToolkitFactory& make_toolkit) {
  // Lives until the process ends: background threads may still use services after run().
  static App app;
  static std::unique_ptr<platform::InstanceClaim> instance_claim;
  ensure_single_instance_windows();
  ensure_single_instance_elsewhere(instance_claim);
  if (settings().is_frozen()) {
    std::filesystem::current_path(platform::home_dir());
    spdlog::info("工作目录: {}", std::filesystem::current_path().string());
  }

  // Before the toolkit exists, so that a relaunch leaves no half-started GUI behind.
  std::optional<std::string> error_html;
  if (platform::os() == platform::Os::windows) {
    PreflightOutcome preflight = prepare_windows_remote_wss_environment();
    if (preflight.action == PreflightAction::exit_process) throw ExitRequest{0};
    if (preflight.action == PreflightAction::show_error_page) {
      error_html = std::move(preflight.error_html);
    }
  }

  // Before the toolkit: the engine's helper processes then outlive a terminal's Ctrl+C long
  // enough for the page to answer the save of the closing sequence.
  if (platform::os() != platform::Os::windows) {
    platform::keep_termination_signals_from_children();
    // After the line above, so that the thread keeps the termination signals blocked too.
    release_free_heap_when_settled();
  }
  ui::ToolkitOptions toolkit_options;
  toolkit_options.data_dir = (get_runtime_data_dir() / "webview").string();
  app.toolkit = make_toolkit(toolkit_options);

  if (error_html) {
    spdlog::error("❌ 启动前置检查失败，显示阻塞错误页");
    app.main_window = create_startup_error_window(*app.toolkit, *error_html);
    spdlog::info("应用启动完成");
    app.toolkit->run(on_loaded, /*debug=*/false);
    return 0;
  }

  const MainWindowResult result = create_webview_app(app, kMainWindowTitle, 1200, 800);
  // A terminal closed, Ctrl+C or the desktop logging out close as the window does, unasked.
  shut_down_on_termination_signals(*app.lifecycle);
  spdlog::info("应用启动完成");
  app.toolkit->run(on_loaded, result.debug);
  return 0;
}

}  // namespace

int run_main(const ToolkitFactory& make_toolkit) {
  use_log_format();
  try {
    init_settings();
  } catch (const ConfigError& e) {
    std::cerr << e.what() << std::endl;
    return 2;
  }
  try {
    preflight_single_instance_windows();
  } catch (const ExitRequest& exit) {
    return exit.status;
  }
  setup_logging();
  load_environment();
  try {
    return guarded_main_flow(make_toolkit);
  } catch (const ExitRequest& exit) {
    return exit.status;
  } catch (const std::exception& e) {
    spdlog::error("致命错误: {}", e.what());
    std::cout << "致命错误: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace tarnwick::app
