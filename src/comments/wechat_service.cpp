#include "comments/wechat_service.hpp"

#include <atomic>
#include <stdexcept>
#include <utility>

#include <spdlog/spdlog.h>

#include "ui/bridge_host.hpp"
#include "ui/toolkit.hpp"

namespace tarnwick::comments {

const char* const WechatService::CLICK_ENTER_LIVE_JS = R"JS((function () {
  function clickIn(doc) {
    var candidates = doc.querySelectorAll('button, a, [role="button"]');
    for (var i = 0; i < candidates.length; i++) {
      var text = candidates[i].innerText || candidates[i].textContent || '';
      if (text.indexOf('进入直播间') !== -1) {
        candidates[i].click();
        return true;
      }
    }
    return false;
  }
  if (clickIn(document)) return 'clicked_main';
  for (var i = 0; i < window.frames.length; i++) {
    try {
      if (clickIn(window.frames[i].document)) return 'clicked_iframe';
    } catch (e) { /* a frame of another origin */ }
  }
  return 'not_found';
})())JS";

namespace {

constexpr const char* kWindowTitle = "微信视频号助手";
constexpr const char* kLoginTestScript =
    "(function () { var t = document.body ? String(document.body.innerText || '') : '';"
    " if (t.indexOf('微信扫码登录') !== -1) return 'not_logged_in';"
    " if (t.indexOf('重新登录') !== -1) return 'expired'; return 'ok'; })()";
constexpr int kSettleReads = 10;
constexpr int kSettleSame = 3;

bool has_login(const std::string& address) { return contains_ignoring_case(address, "login"); }

// A message member the console sends as text; anything else counts as absent.
std::string_view text_of(const Json& message, std::string_view key) {
  const auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

}  // namespace

WechatService::WechatService(net::BroadcastFn broadcast, CommentSink sink,
                             WechatServiceOptions options)
    : broadcast_(std::move(broadcast)),
      sink_(std::move(sink)),
      options_(std::move(options)),
      home_url_(options_.console_origin + kHomePath),
      clock_(options_.clock != nullptr ? *options_.clock : common::real_clock()),
      silence_watch_(
          "wechat-silence", "[微信]", tasks_, options_.on_feed_status,
          SilenceWatch::Steps{[this] { return page_live(); }, [this] { reinstall_hook(); },
                              [this] {
                                if (auto window = wechat_window()) {
                                  reload_page(*window, "window.location.reload()",
                                              options_.timings.eval_timeout);
                                }
                              }},
          options_.timings.silence_limit, options_.timings.slow_retry),
      tasks_(clock_) {
  if (!broadcast_) broadcast_ = [](const std::string&, const Json&) {};
  page_bridge_ = std::make_shared<CallbackBridge>(
      std::vector<std::pair<std::string, CallbackBridge::Callback>>{
          {"on_wechat_api_response", [this](const Json& d) { return on_wechat_api_response(d); }}});
}

WechatService::~WechatService() {
  page_bridge_->detach();
  periodic_check_.stop();
  silence_watch_.halt();
  tasks_.close();
  destroy_window();
}

std::shared_ptr<ui::Window> WechatService::wechat_window() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return wechat_window_;
}

void WechatService::broadcast(const std::string& type, const Json& data) {
  broadcast_event(broadcast_, "[微信]", type, data);
}

bool WechatService::on_console(const std::string& address) const {
  return !address.empty() && ui::origin_of(address) == ui::origin_of(options_.console_origin);
}

std::string WechatService::page_address(ui::Window& window) {
  return eval_text(window, "window.location.href", options_.timings.eval_timeout);
}

// Only the live console polls the comments; the home and login pages have nothing to hand over.
bool WechatService::page_live() {
  auto window = wechat_window();
  if (!wechat_monitor_running_ || !window || !window->exists()) return false;
  return page_address(*window).find("liveBuild") != std::string::npos;
}

// The script guards itself: where it is still in place, evaluating it again changes nothing.
void WechatService::reinstall_hook() {
  std::shared_ptr<ui::Window> window;
  std::string script;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    window = wechat_window_;
    script = script_text_;
  }
  if (!window || script.empty()) return;
  const ui::EvalResult result = window->evaluate(script, options_.timings.eval_timeout);
  if (!result.ok) {
    spdlog::debug("[微信] 重新注入拦截器失败: {}", result.error);
    return;
  }
  spdlog::info("🔍 [微信] 拦截器已重新注入");
}

// ---- starting and stopping ----

Json WechatService::start_wechat_monitor() {
  try {
    if (auto window = wechat_window(); window && window->exists()) {
      window->show();
      wechat_monitor_running_ = true;
      silence_watch_.start();
      schedule_live_console_check(options_.timings.resume_check);
      return monitor_result(true, "微信弹幕监听已恢复");
    }
  } catch (const std::exception& e) {
    spdlog::warn("[微信] 恢复微信窗口失败，将重新创建: {}", e.what());
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wechat_window_.reset();
  }

  // Read afresh for every new window.
  const std::optional<std::string> script = read_text_file(options_.script_path);
  if (!script) {
    spdlog::error("❌ [微信] 拦截器文件不存在: {}", options_.script_path.string());
    return monitor_result(false, "拦截器文件不存在: " + options_.script_path.string());
  }
  try {
    if (options_.toolkit == nullptr) throw std::runtime_error("没有可用的窗口工具包");
    ui::WindowOptions window_options;
    window_options.title = kWindowTitle;
    window_options.width = 1400;
    window_options.height = 900;
    window_options.resizable = true;
    window_options.on_top = false;
    window_options.hidden = false;
    window_options.bridge = page_bridge_;
    window_options.foreign_site = true;
    // The console's pages alone reach the callback.
    window_options.bridge_origins = {ui::origin_of(options_.console_origin)};
    std::shared_ptr<ui::Window> window = options_.toolkit->create_window(window_options);

    wechat_processed_msg_ids.clear();
    periodic_check_.stop();
    auto marker = std::make_shared<NavigationMarker>();

    std::weak_ptr<ui::Window> weak = window;
    auto gate = tasks_.gate();
    // Set while a reload after the page's process ended has not yet brought a page.
    auto crash_reload = std::make_shared<std::atomic<bool>>(false);
    window->on_loaded([this, gate, weak, marker, crash_reload, text = *script] {
      const MonitorTasks::Pass pass = MonitorTasks::enter(gate);
      auto window = weak.lock();
      if (!pass || !window || wechat_window() != window) return;
      *crash_reload = false;
      tasks_.spawn("wechat-load",
                   [this, window, text, marker] { handle_page_load(window, text, marker); });
    });
    // A console page whose process ended would leave capture running with nothing to read: it
    // is loaded again, and its load installs the hook anew. A page that ends again before it has
    // loaded is left alone.
    window->on_page_crashed([this, gate, weak, crash_reload](const std::string& reason) {
      const MonitorTasks::Pass pass = MonitorTasks::enter(gate);
      auto window = weak.lock();
      if (!pass || !window || wechat_window() != window) return;
      if (crash_reload->exchange(true)) {
        spdlog::warn("⚠️ [微信] 微信页面再次崩溃 ({})，不再重新加载",
                     reason.substr(0, 200));
        return;
      }
      spdlog::warn("⚠️ [微信] 微信页面崩溃 ({})，重新加载页面",
                   reason.substr(0, 200));
      window->reload();
    });
    window->on_closing([this, gate] {
      const MonitorTasks::Pass pass = MonitorTasks::enter(gate);
      if (!pass) return true;
      tasks_.spawn("wechat-hide", [this] {
        if (!tasks_.pause(options_.timings.hide_delay)) return;
        if (auto window = wechat_window()) window->hide();
        broadcast("wechat_window_closed", Json{{"running", true}, {"hidden", true}});
      });
      return false;
    });
    {
      std::lock_guard<std::mutex> lock(mutex_);
      wechat_window_ = window;
      script_text_ = *script;
    }
    window->load_url(home_url_);
    spdlog::info("✅ [微信] 微信监听窗口已打开: {}", home_url_);
    return monitor_result(true, "微信监听窗口已打开");
  } catch (const std::exception& e) {
    spdlog::error("❌ [微信] 打开微信窗口失败: {}", e.what());
    return monitor_result(false, e.what());
  }
}

Json WechatService::stop_wechat_monitor() {
  try {
    if (!wechat_monitor_running_) return monitor_result(true, "微信弹幕监听未在运行");
    if (auto window = wechat_window()) window->hide();
    wechat_monitor_running_ = false;
    silence_watch_.stop();
    spdlog::info("[微信] 微信弹幕监听已暂停");
    return monitor_result(true, "微信弹幕监听已暂停");
  } catch (const std::exception& e) {
    return monitor_result(false, e.what());
  }
}

Json WechatService::get_wechat_monitor_status() const {
  return Json{{"running", wechat_monitor_running_.load()}};
}

void WechatService::destroy_window() {
  periodic_check_.stop();
  silence_watch_.stop();
  std::shared_ptr<ui::Window> window;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    window = std::move(wechat_window_);
  }
  if (window) window->destroy();
}

// ---- each page ----

std::string WechatService::settled_address(ui::Window& window) {
  std::string last;
  int same = 0;
  for (int i = 0; i < kSettleReads; ++i) {
    if (i > 0 && !tasks_.pause(options_.timings.settle_interval)) break;
    const std::string address = page_address(window);
    same = address == last ? same + 1 : 1;
    last = address;
    if (same >= kSettleSame) break;
  }
  return last;
}

void WechatService::handle_page_load(std::shared_ptr<ui::Window> window, std::string script,
                                     std::shared_ptr<NavigationMarker> marker) {
  const WechatTimings& t = options_.timings;
  if (!wait_for_page_bridge(*window, tasks_, t.bridge_wait, t.bridge_poll, t.eval_timeout)) {
    spdlog::debug("[微信] 页面的 bridge 对象未在 {} 毫秒内就绪", t.bridge_wait.count());
  }
  if (tasks_.closing() || wechat_window() != window) return;
  const ui::EvalResult injected = window->evaluate(script, t.eval_timeout);
  if (!injected.ok) {
    spdlog::warn("[微信] 注入拦截器失败: {}", injected.error);
    return;
  }
  wechat_monitor_running_ = true;
  // A page loaded by the watch itself leaves its count of attempts alone.
  silence_watch_.start_if_idle();

  bool first = false;
  {
    std::lock_guard<std::mutex> lock(marker->mutex);
    first = !marker->navigated;
  }
  if (first) {
    try {
      const std::string address = settled_address(*window);
      if (has_login(address)) {
        broadcast("wechat_login_status", Json{{"need_login", true}, {"reason", "login_page"}});
      }
      if (on_console(address) && !has_login(address)) {
        if (address.find("liveBuild") != std::string::npos) {
          tasks_.pause(t.live_build_wait);
          std::lock_guard<std::mutex> lock(marker->mutex);
          marker->navigated = true;
          return;
        }
        {
          std::lock_guard<std::mutex> lock(marker->mutex);
          marker->navigated = true;
        }
        tasks_.spawn("wechat-enter", [this] {
          if (tasks_.pause(options_.timings.navigation_delay)) enter_live_console();
        });
      }
    } catch (const std::exception& e) {
      spdlog::debug("[微信] 自动进入直播间失败: {}", e.what());
    }
  }
  start_periodic_check();
}

void WechatService::schedule_live_console_check(std::chrono::milliseconds wait) {
  tasks_.spawn("wechat-resume", [this, wait] {
    if (!tasks_.pause(wait)) return;
    auto window = wechat_window();
    if (!window) return;
    const std::string address = page_address(*window);
    if (on_console(address) && !has_login(address) &&
        address.find("liveBuild") == std::string::npos) {
      enter_live_console();
    }
  });
}

bool WechatService::click_series(ui::Window& window, int attempts) {
  for (int i = 0; i < attempts; ++i) {
    if (!tasks_.pause(options_.timings.click_interval)) return false;
    const std::string answer =
        eval_text(window, CLICK_ENTER_LIVE_JS, options_.timings.eval_timeout);
    if (answer.rfind("clicked", 0) == 0) {
      spdlog::info("✅ [微信] 已点击进入直播间 ({})", answer);
      return true;
    }
  }
  return false;
}

bool WechatService::enter_live_console(int max_attempts, bool refresh_if_not_found) {
  std::unique_lock<std::mutex> lock(navigation_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  auto window = wechat_window();
  if (!window) return false;
  const std::string address = page_address(*window);
  if (address.find("liveBuild") != std::string::npos) return true;
  if (address.find("live/home") == std::string::npos) {
    window->evaluate("window.location.href = " + Json(home_url_).dump(),
                     options_.timings.eval_timeout);
    if (!tasks_.pause(options_.timings.navigation_delay)) return false;
  }
  if (click_series(*window, max_attempts)) return true;
  if (!refresh_if_not_found || tasks_.closing()) return false;
  spdlog::info("🔍 [微信] 未找到进入直播间按钮，刷新页面后重试");
  window->evaluate("window.location.reload()", options_.timings.eval_timeout);
  if (click_series(*window, max_attempts)) return true;
  spdlog::warn("⚠️ [微信] 未能进入直播间");
  return false;
}

void WechatService::start_periodic_check() {
  periodic_check_.start(tasks_, "wechat-check", options_.timings.check_interval, [this] {
    auto window = wechat_window();
    if (!window || !wechat_monitor_running_) return false;
    try {
      const ui::EvalResult read =
          window->evaluate("window.location.href", options_.timings.eval_timeout);
      if (!read.ok || !read.value.is_string()) return true;
      const std::string address = read.value.get<std::string>();
      const std::string login = eval_text(*window, kLoginTestScript, options_.timings.eval_timeout);
      broadcast("wechat_login_status",
                Json{{"need_login", login == "not_logged_in" || login == "expired"}});
      if (on_console(address) && !has_login(address) &&
          address.find("liveBuild") == std::string::npos) {
        enter_live_console();
      }
    } catch (const std::exception& e) {
      spdlog::debug("[微信] 定期检查出错: {}", e.what());
    }
    return true;
  });
}

// ---- comments ----

Json WechatService::on_wechat_api_response(const Json& response_data) {
  // Whatever the response holds, the console's polls are coming through.
  silence_watch_.report();
  try {
    if (!response_data.is_object() || !response_data.contains("data")) {
      return Json{{"success", true}, {"processed", 0}};
    }
    const Json& data = response_data["data"];
    if (!data.is_object()) throw std::invalid_argument("data 不是对象");
    const auto list = data.find("msgList");
    if (list != data.end() && !list->is_null() && !list->is_array()) {
      throw std::invalid_argument("msgList 不是列表");
    }
    std::size_t count = 0;
    if (list != data.end() && list->is_array()) {
      for (const Json& message : *list) {
        if (!message.is_object()) continue;
        const auto type = message.find("type");
        if (type == message.end() || !type->is_number() || *type != 1) continue;
        const std::string_view nickname = text_of(message, "nickname");
        const std::string_view username = text_of(message, "username");
        const std::string_view head_url = text_of(message, "headUrl");
        const std::string_view content = text_of(message, "content");
        const std::string_view id = text_of(message, "clientMsgId");
        // Remembered before the next test: an id is not handled twice even when it gave no
        // comment.
        if (!id.empty() && !wechat_processed_msg_ids.add_if_new(id)) continue;
        if (content.empty() || username.empty()) continue;
        CommentView comment;
        comment.id = id;
        comment.user_id = username;
        comment.username = nickname;
        if (!head_url.empty())
          comment.avatarThumb = TextList(std::span<const std::string_view>(&head_url, 1));
        comment.content = content;
        comment.timestamp = now_ms(clock_);
        comment.platform = "wechat";
        sink_(comment);
        ++count;
      }
    }
    return Json{{"success", true}, {"processed", count}};
  } catch (const std::exception& e) {
    spdlog::error("❌ [微信] 处理弹幕响应失败: {}", e.what());
    return Json{{"success", false}, {"error", e.what()}};
  }
}

}  // namespace tarnwick::comments
