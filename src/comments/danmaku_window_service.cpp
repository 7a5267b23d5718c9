#include "comments/danmaku_window_service.hpp"

#include <exception>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <spdlog/spdlog.h>

#include "common/ids.hpp"
#include "common/js_string.hpp"
#include "platform/os.hpp"
#include "platform/win32_calls.hpp"

namespace tarnwick::comments {

namespace {

constexpr const char* kCreating = "creating";
constexpr const char* kVisible = "visible";
constexpr const char* kHidden = "hidden";
constexpr const char* kNotCreated = "not_created";

// The main page's bridge object is asked, not the page's own code, so any front-end that
// exposes the bridge takes part.
constexpr const char* kProcessQueueScript =
    "(function () {"
    "var t = window.tarnwick;"
    "if (!t || !t.api || typeof t.api.process_window_queue !== 'function') return false;"
    "t.api.process_window_queue().catch(function () {});"
    "return true;"
    "})()";

Json answer(bool success, bool visible, std::string message) {
  return Json{{"success", success}, {"visible", visible}, {"message", std::move(message)}};
}

double epoch_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

struct DanmakuWindowService::Life {
  std::mutex mutex;
  bool alive = true;
};

DanmakuWindowService::DanmakuWindowService(EventFn broadcast, DanmakuWindowOptions options)
    : broadcast_(std::move(broadcast)),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : common::real_clock()),
      win32_(options_.win32 ? options_.win32 : platform::system_win32_calls()),
      life_(std::make_shared<Life>()) {}

DanmakuWindowService::~DanmakuWindowService() {
  std::lock_guard<std::mutex> lock(life_->mutex);
  life_->alive = false;
}

// ---- state --------------------------------------------------------------------------------------

DanmakuWindowService::Snapshot DanmakuWindowService::snapshot() const {
  std::lock_guard<std::mutex> lock(window_mutex_);
  return Snapshot{danmaku_window_, danmaku_window_visible_, danmaku_window_state_};
}

void DanmakuWindowService::record(const std::shared_ptr<ui::Window>& window, bool visible,
                                  const char* state) {
  std::lock_guard<std::mutex> lock(window_mutex_);
  if (danmaku_window_ != window) return;
  danmaku_window_visible_ = visible;
  if (state) danmaku_window_state_ = state;
}

bool DanmakuWindowService::danmaku_window_visible() const {
  std::lock_guard<std::mutex> lock(window_mutex_);
  return danmaku_window_visible_;
}

std::shared_ptr<ui::Window> DanmakuWindowService::danmaku_window() const {
  std::lock_guard<std::mutex> lock(window_mutex_);
  return danmaku_window_;
}

std::string DanmakuWindowService::danmaku_window_state() const {
  std::lock_guard<std::mutex> lock(window_mutex_);
  return danmaku_window_state_;
}

void DanmakuWindowService::set_danmaku_window(std::shared_ptr<ui::Window> window) {
  std::lock_guard<std::mutex> lock(window_mutex_);
  danmaku_window_ = std::move(window);
}

void DanmakuWindowService::set_danmaku_window_visible(bool visible) {
  std::lock_guard<std::mutex> lock(window_mutex_);
  danmaku_window_visible_ = visible;
}

void DanmakuWindowService::set_application_closing(bool closing) {
  application_closing_.store(closing);
}

bool DanmakuWindowService::application_closing() const {
  if (application_closing_.load()) return true;
  std::function<bool()> fn;
  {
    std::lock_guard<std::mutex> lock(wiring_mutex_);
    fn = app_closing_fn_;
  }
  return fn && fn();
}

bool DanmakuWindowService::transition_in_progress() const {
  std::lock_guard<std::mutex> lock(transition_mutex_);
  return transition_in_progress_;
}

std::vector<WindowCreationRequest> DanmakuWindowService::window_creation_queue() const {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return {window_creation_queue_.begin(), window_creation_queue_.end()};
}

// ---- wiring -------------------------------------------------------------------------------------

void DanmakuWindowService::set_window(std::shared_ptr<ui::Window> main_window) {
  std::lock_guard<std::mutex> lock(wiring_mutex_);
  main_window_ = std::move(main_window);
}

void DanmakuWindowService::set_js_api(std::shared_ptr<ui::BridgeObject> js_api) {
  std::lock_guard<std::mutex> lock(wiring_mutex_);
  js_api_ = std::move(js_api);
}

void DanmakuWindowService::set_overlay_service(OverlayCreator create_overlay) {
  std::lock_guard<std::mutex> lock(wiring_mutex_);
  create_overlay_ = std::move(create_overlay);
}

void DanmakuWindowService::set_app_closing_fn(std::function<bool()> app_closing) {
  std::lock_guard<std::mutex> lock(wiring_mutex_);
  app_closing_fn_ = std::move(app_closing);
}

void DanmakuWindowService::broadcast(const std::string& type, const Json& data) {
  try {
    if (broadcast_) broadcast_(type, data);
  } catch (const std::exception& e) {
    spdlog::error("[弹幕窗口] 发送 {} 失败: {}", type, e.what());
  }
}

// ---- show, toggle, transitions ------------------------------------------------------------------

Json DanmakuWindowService::queue_danmaku_creation() {
  queue_window_creation("danmaku", Json::object(),
                        [this, life = life_](bool ok, const std::string& error) {
                          std::lock_guard<std::mutex> lock(life->mutex);
                          if (!life->alive) return;
                          if (ok) {
                            broadcast("danmaku_window_created", Json{{"visible", true}});
                            return;
                          }
                          {
                            std::lock_guard<std::mutex> window_lock(window_mutex_);
                            if (!danmaku_window_) danmaku_window_state_ = kNotCreated;
                          }
                          spdlog::error("❌ 弹幕窗口创建失败: {}", error);
                          broadcast("danmaku_window_error", Json{{"error", error}});
                        });
  return answer(true, false, "弹幕窗口创建中...");
}

Json DanmakuWindowService::show_danmaku_window() {
  try {
    Snapshot s;
    bool queue = false;
    {
      // Read and claimed under one lock, so that two shows racing queue one creation.
      std::lock_guard<std::mutex> lock(window_mutex_);
      s = Snapshot{danmaku_window_, danmaku_window_visible_, danmaku_window_state_};
      if (!s.window && platform::os() == platform::Os::windows && s.state != kCreating) {
        danmaku_window_state_ = kCreating;
        queue = true;
      }
    }
    if (!s.window) {
      if (platform::os() != platform::Os::windows) {
        return answer(false, false, "弹幕窗口未初始化");
      }
      if (!queue) return answer(true, false, "弹幕窗口创建中...");
      return queue_danmaku_creation();
    }
    if (s.visible) return answer(true, true, "弹幕窗口已显示");
    return transition(true);
  } catch (const std::exception& e) {
    return answer(false, false, e.what());
  }
}

Json DanmakuWindowService::toggle_danmaku_window() {
  try {
    const Snapshot s = snapshot();
    const bool windows = platform::os() == platform::Os::windows;
    if (!s.window) {
      if (windows) return show_danmaku_window();
      return answer(false, false, "弹幕窗口未初始化");
    }
    if (!windows) return transition(!s.visible);

    // On Windows the window is flipped directly; the state text stays as it was.
    if (s.visible) {
      try {
        s.window->hide();
      } catch (const std::exception& e) {
        return answer(false, true, std::string("隐藏失败: ") + e.what());
      }
      record(s.window, false, nullptr);
      broadcast("danmaku_window_closed", Json{{"visible", false}});
      return Json{{"success", true}, {"visible", false}};
    }
    try {
      s.window->show();
      bring_to_front();
    } catch (const std::exception& e) {
      return answer(false, false, std::string("显示失败: ") + e.what());
    }
    record(s.window, true, nullptr);
    replay_status();
    broadcast("danmaku_window_created", Json{{"visible", true}});
    return Json{{"success", true}, {"visible", true}};
  } catch (const std::exception& e) {
    return answer(false, false, e.what());
  }
}

Json DanmakuWindowService::hide_danmaku_window_on_view_switch() { return transition(false); }

Json DanmakuWindowService::transition(bool target) {
  {
    std::lock_guard<std::mutex> lock(transition_mutex_);
    if (transition_in_progress_) return answer(true, danmaku_window_visible(), "切换中");
    transition_in_progress_ = true;
    target_visible_ = target;
  }
  struct Clear {
    DanmakuWindowService& self;
    ~Clear() {
      std::lock_guard<std::mutex> lock(self.transition_mutex_);
      self.transition_in_progress_ = false;
      self.target_visible_.reset();
    }
  } clear{*this};

  try {
    const Snapshot s = snapshot();
    if (!s.window) return answer(false, false, "弹幕窗口未初始化");
    if (s.visible == target) return answer(true, target, "已处于目标状态");
    if (target) {
      if (platform::os() != platform::Os::macos) {
        try {
          s.window->restore();
        } catch (const std::exception&) {
          // A window that cannot be restored is shown all the same.
        }
      }
      s.window->show();
      bring_to_front();
    } else {
      s.window->hide();
    }
    record(s.window, target, target ? kVisible : kHidden);
    if (target) replay_status();
    broadcast(target ? "danmaku_window_created" : "danmaku_window_closed",
              Json{{"visible", target}});
    return answer(true, target, target ? "弹幕窗口已显示" : "弹幕窗口已隐藏");
  } catch (const std::exception& e) {
    return answer(false, danmaku_window_visible(), e.what());
  }
}

void DanmakuWindowService::bring_to_front() {
  if (platform::os() != platform::Os::windows) return;
  try {
    for (int attempt = 0; attempt < kForegroundAttempts; ++attempt) {
      const platform::NativeHandle handle = win32_->find_window(kDanmakuWindowTitle);
      if (handle != 0) {
        win32_->show_window(handle, platform::kSwRestore);
        win32_->set_foreground_window(handle);
        return;
      }
      if (attempt + 1 < kForegroundAttempts) clock_.sleep_for(kForegroundRetry);
    }
  } catch (const std::exception& e) {
    spdlog::debug("[弹幕窗口] 置前失败: {}", e.what());
  }
}

// ---- scripts ------------------------------------------------------------------------------------

bool DanmakuWindowService::safe_eval(const std::string& script) {
  try {
    const Snapshot s = snapshot();
    if (!s.window || !s.visible) return false;
    if (!s.window->exists()) {
      spdlog::debug("[弹幕窗口] 窗口已不存在，不再发送脚本");
      record(s.window, false, nullptr);
      return false;
    }
    std::weak_ptr<ui::Window> weak = s.window;
    s.window->evaluate_async(script, [this, life = life_, weak](ui::EvalResult result) {
      if (result.ok) return;
      std::lock_guard<std::mutex> lock(life->mutex);
      if (!life->alive) return;
      const auto window = weak.lock();
      bool loading = false;
      {
        std::lock_guard<std::mutex> window_lock(window_mutex_);
        loading = window && loading_window_.lock() == window;
      }
      spdlog::debug("[弹幕窗口] 脚本执行失败: {}", result.error);
      // A page still loading has not defined its functions yet; that is no broken window.
      if (window && !loading) record(window, false, nullptr);
    });
    return true;
  } catch (const std::exception& e) {
    spdlog::debug("[弹幕窗口] 脚本执行失败: {}", e.what());
    if (const auto window = danmaku_window()) record(window, false, nullptr);
    return false;
  }
}

std::string DanmakuWindowService::status_script(bool connected, const std::string& text) {
  std::string shown = text;
  if (shown.empty()) shown = connected ? "已连接" : "未连接";
  return std::string("setStatus(") + (connected ? "true" : "false") + ", \"" +
         common::js_string_escape(shown) + "\");";
}

void DanmakuWindowService::update_status(bool connected, const std::string& text) {
  std::string script = status_script(connected, text);
  {
    std::lock_guard<std::mutex> lock(window_mutex_);
    last_status_ = script;
  }
  safe_eval(script);
}

void DanmakuWindowService::replay_status() {
  std::optional<std::string> script;
  {
    std::lock_guard<std::mutex> lock(window_mutex_);
    script = last_status_;
  }
  if (script) safe_eval(*script);
}

// ---- the creation queue -------------------------------------------------------------------------

std::string DanmakuWindowService::queue_window_creation(const std::string& window_type,
                                                        const Json& config,
                                                        CreationCallback callback) {
  WindowCreationRequest request;
  request.request_id = common::uuid4();
  request.window_type = window_type;
  request.config = config.is_null() ? Json::object() : config;
  request.timestamp = epoch_seconds(clock_.system_now());
  request.queued_at = clock_.now();
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (callback) pending_window_callbacks_[request.request_id] = std::move(callback);
    window_creation_queue_.push_back(request);
  }
  spdlog::info("[窗口队列] 已排队创建 {} 窗口 ({})", window_type, request.request_id);
  trigger_main_page();
  return request.request_id;
}

void DanmakuWindowService::trigger_main_page() {
  std::shared_ptr<ui::Window> main;
  {
    std::lock_guard<std::mutex> lock(wiring_mutex_);
    main = main_window_;
  }
  if (!main) return;
  try {
    main->evaluate_async(kProcessQueueScript, nullptr);
  } catch (const std::exception& e) {
    spdlog::debug("[窗口队列] 通知主页面处理队列失败: {}", e.what());
  }
}

DanmakuWindowService::CreationCallback DanmakuWindowService::take_callback(
    const std::string& request_id) {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  const auto it = pending_window_callbacks_.find(request_id);
  if (it == pending_window_callbacks_.end()) return nullptr;
  CreationCallback callback = std::move(it->second);
  pending_window_callbacks_.erase(it);
  return callback;
}

void DanmakuWindowService::process_window_queue() {
  if (window_queue_processing_.load()) return;
  {
    std::unique_lock<std::mutex> lock(window_queue_lock_, std::try_to_lock);
    if (!lock.owns_lock() || window_queue_processing_.load()) return;
    window_queue_processing_.store(true);
    try {
      process_requests();
    } catch (const std::exception& e) {
      spdlog::error("[窗口队列] 处理失败: {}", e.what());
    }
    window_queue_processing_.store(false);
  }
  // A request queued while this call ran had its own ask turned away (processing was under
  // way); without another ask it would wait until it expired. Looked at only once the mark is
  // cleared, so an ask that comes after it is not turned away.
  bool left = false;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    left = !window_creation_queue_.empty();
  }
  if (left) trigger_main_page();
}

void DanmakuWindowService::process_requests() {
  for (std::size_t done = 0; done < kRequestsPerCall; ++done) {
    WindowCreationRequest request;
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      if (window_creation_queue_.empty()) return;
      request = std::move(window_creation_queue_.front());
      window_creation_queue_.pop_front();
    }
    carry_out(request);
  }
}

void DanmakuWindowService::carry_out(const WindowCreationRequest& request) {
  const auto told = [&](bool ok, const std::string& error) {
    CreationCallback callback = take_callback(request.request_id);
    if (!callback) return;
    try {
      callback(ok, error);
    } catch (const std::exception& e) {
      spdlog::error("[窗口队列] 回调出错 ({}): {}", request.window_type, e.what());
    }
  };

  if (clock_.now() - request.queued_at > kRequestLifetime) {
    spdlog::warn("[窗口队列] {} 窗口请求已过期 ({})", request.window_type, request.request_id);
    told(false, "Timeout");
    return;
  }
  try {
    if (request.window_type == "danmaku") {
      std::shared_ptr<ui::BridgeObject> js_api;
      {
        std::lock_guard<std::mutex> lock(wiring_mutex_);
        js_api = js_api_;
      }
      create_danmaku_window_sync(request.config, std::move(js_api));
    } else if (request.window_type == "overlay") {
      OverlayCreator create;
      {
        std::lock_guard<std::mutex> lock(wiring_mutex_);
        create = create_overlay_;
      }
      if (create) create(request.config);
    } else {
      throw std::invalid_argument("未知的窗口类型: " + request.window_type);
    }
  } catch (const std::exception& e) {
    spdlog::error("[窗口队列] 创建 {} 窗口失败: {}", request.window_type, e.what());
    told(false, e.what());
    return;
  }
  told(true, "");
}

// ---- making the window --------------------------------------------------------------------------

bool DanmakuWindowService::page_exists() const {
  std::error_code ec;
  return std::filesystem::is_regular_file(options_.page_path, ec);
}

std::string DanmakuWindowService::read_page() const {
  if (!page_exists()) {
    throw std::runtime_error("弹幕窗口 HTML 文件不存在: " + options_.page_path.string());
  }
  std::ifstream in(options_.page_path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in && !in.eof()) {
    throw std::runtime_error("弹幕窗口 HTML 文件无法读取: " + options_.page_path.string());
  }
  return text.str();
}

ui::WindowOptions DanmakuWindowService::window_options(const std::string& html, bool hidden) const {
  ui::WindowOptions o;
  o.title = kDanmakuWindowTitle;
  o.html = html;
  o.html_base_url = kDanmakuPageBaseUrl;
  o.resizable = true;
  o.on_top = true;
  o.hidden = hidden;
  // The page's own background, so the window never flashes white while it loads.
  o.background_color = "#16161a";
  std::lock_guard<std::mutex> lock(wiring_mutex_);
  o.bridge = js_api_;
  o.bridge_origins = {kDanmakuPageOrigin};
  return o;
}

void DanmakuWindowService::attach_handlers(const std::shared_ptr<ui::Window>& window) {
  std::weak_ptr<ui::Window> weak = window;
  window->on_loaded([this, life = life_, weak] {
    std::lock_guard<std::mutex> lock(life->mutex);
    if (!life->alive) return;
    const auto self = weak.lock();
    {
      std::lock_guard<std::mutex> window_lock(window_mutex_);
      if (loading_window_.lock() == self) loading_window_.reset();
    }
    replay_status();
  });
  window->on_closing([this, life = life_, weak] {
    std::lock_guard<std::mutex> lock(life->mutex);
    if (!life->alive) return true;
    return on_user_close(weak);
  });
}

bool DanmakuWindowService::on_user_close(const std::weak_ptr<ui::Window>& weak) {
  if (application_closing()) return true;
  spdlog::info("🔍 弹幕窗口关闭事件触发，改为隐藏");
  // The clock outlives the service; the service may be gone once the pause is over.
  common::spawn("danmaku-hide", [this, life = life_, weak, &clock = clock_] {
    common::StopSignal never;
    clock.wait_for(never, kHideDelay);
    std::lock_guard<std::mutex> lock(life->mutex);
    if (!life->alive) return;
    try {
      const auto window = weak.lock();
      if (!window) return;
      window->hide();
      {
        std::lock_guard<std::mutex> window_lock(window_mutex_);
        if (danmaku_window_ != window) return;
        danmaku_window_visible_ = false;
        danmaku_window_state_ = kHidden;
      }
      broadcast("danmaku_window_closed", Json{{"visible", false}});
      spdlog::info("🔍 弹幕窗口已隐藏");
    } catch (const std::exception& e) {
      spdlog::error("🔍 隐藏弹幕窗口失败: {}", e.what());
    }
  });
  return false;
}

void DanmakuWindowService::create_danmaku_window_sync(const Json&,
                                                      std::shared_ptr<ui::BridgeObject> js_api) {
  if (const auto existing = danmaku_window(); existing && existing->exists()) {
    // One comment window for the program's life; a second request finds it made.
    spdlog::info("[弹幕窗口] 窗口已存在，不再创建");
    return;
  }
  const std::string html = read_page();
  {
    std::lock_guard<std::mutex> lock(window_mutex_);
    danmaku_window_state_ = kCreating;
  }
  ui::WindowOptions o = window_options(html, /*hidden=*/false);
  o.width = 800;
  o.height = 600;
  o.bridge = std::move(js_api);
  make_window(o);
  spdlog::info("✅ 弹幕窗口创建完成");
}

void DanmakuWindowService::precreate_hidden_window() {
  ui::WindowOptions o = window_options(read_page(), /*hidden=*/true);
  o.width = 400;
  o.height = 450;
  o.min_width = 300;
  o.min_height = 300;
  make_window(o);
}

void DanmakuWindowService::make_window(const ui::WindowOptions& o) {
  if (!options_.toolkit) throw ui::ToolkitError("没有可用的窗口工具包");
  const std::shared_ptr<ui::Window> window = options_.toolkit->create_window(o);
  {
    std::lock_guard<std::mutex> lock(window_mutex_);
    danmaku_window_ = window;
    danmaku_window_visible_ = !o.hidden;
    danmaku_window_state_ = o.hidden ? kHidden : kVisible;
    loading_window_ = window;
  }
  attach_handlers(window);
}

}  // namespace tarnwick::comments
