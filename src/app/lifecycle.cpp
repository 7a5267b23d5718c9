#include "app/lifecycle.hpp"

#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <spdlog/spdlog.h>

#include "app/logging.hpp"
#include "backend/auth_service.hpp"
#include "backend/backend_client.hpp"
#include "backend/rest.hpp"
#include "backend/session_service.hpp"
#include "bridge/transcription_api.hpp"
#include "comments/danmaku_service.hpp"
#include "comments/danmaku_window_service.hpp"
#include "comments/douyin_service.hpp"
#include "comments/wechat_service.hpp"
#include "common/time_text.hpp"
#include "platform/os.hpp"
#include "platform/process.hpp"
#include "presentation/overlay_service.hpp"
#include "speech/recording_service.hpp"
#include "speech/transcript_processor.hpp"
#include "ui/toolkit.hpp"

namespace tarnwick::app {

using Json = nlohmann::ordered_json;

namespace {

// Every step of the sequence catches and logs its own failure; the next one runs regardless.
template <typename Fn>
void step(const char* failure, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    spdlog::error("{}{}", failure, e.what());
  } catch (...) {
    spdlog::error("{}未知错误", failure);
  }
}

void destroy_window(const std::shared_ptr<ui::Window>& window) {
  if (window && window->exists()) window->destroy();
}

// The saves of the stops run into the back-end's own time-out at worst.
constexpr auto kSaveBound = std::chrono::seconds(backend::kDefaultTimeoutSeconds + 1);
// The outbox's last chance under this login; what does not land by then goes at the next start.
constexpr auto kOutboxFlushWait = std::chrono::seconds(5);

}  // namespace

long long session_duration_seconds(const Json& start_time,
                                   std::chrono::system_clock::time_point now) {
  if (start_time.is_null()) return 0;
  if (!start_time.is_string())
    throw std::invalid_argument("开始时间不是文本: " + start_time.dump());
  const auto& text = start_time.get_ref<const std::string&>();
  if (text.empty()) return 0;
  const auto start = common::parse_iso8601(text);
  if (!start) throw std::invalid_argument("无法解析开始时间: " + text);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *start).count();
  return seconds < 0 ? 0 : seconds;
}

Lifecycle::Lifecycle(bridge::TranscriptionAPI& api, ui::Toolkit& toolkit,
                     std::shared_ptr<ui::Window> main_window, LifecycleOptions options)
    : api_(api),
      toolkit_(toolkit),
      main_window_(std::move(main_window)),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : common::real_clock()) {
  if (!options_.end_process) {
    options_.end_process = [](int status) {
      flush_log();
      platform::end_process_now(status);
    };
  }
}

void Lifecycle::install() {
  main_window_->on_closing([this] { return on_main_window_closing(); });
}

bool Lifecycle::on_main_window_closing() {
  if (api_._cleanup_done) {
    spdlog::info("🔍 清理完成，允许窗口销毁");
    return true;
  }
  if (api_._app_closing) {
    spdlog::info("🔍 清理进行中，等待完成...");
    return false;
  }
  if (dialog_open_.exchange(true)) {
    // The user pressed close again while the question is on screen: it is still the answer.
    spdlog::info("🔍 关闭确认对话框已在显示");
    return false;
  }
  spdlog::info("🔍 显示关闭确认对话框...");
  common::spawn("close-dialog", [this] { show_close_dialog(); });
  return false;
}

void Lifecycle::show_close_dialog() {
  try {
    bool confirmed = false;
    try {
      confirmed = toolkit_.confirm(*main_window_, kCloseDialogTitle, kCloseDialogMessage);
    } catch (...) {
      dialog_open_ = false;
      throw;
    }
    // Answered: the next close may ask again.
    dialog_open_ = false;
    if (api_._app_closing) return;  // a termination signal closed meanwhile
    if (!confirmed) {
      spdlog::info("🔍 用户取消关闭");
      return;
    }
    spdlog::info("🔍 用户确认关闭");
    api_._close_confirmed = true;
    begin_closing();
  } catch (const std::exception& e) {
    spdlog::error("显示确认对话框失败: {}", e.what());
  }
}

bool Lifecycle::request_shutdown(const std::string& reason) {
  if (api_._app_closing) return false;
  spdlog::info("🔍 收到 {}，开始关闭（不显示确认对话框）", reason);
  return begin_closing();
}

bool Lifecycle::begin_closing() {
  bool expected = false;
  if (!api_._app_closing.compare_exchange_strong(expected, true)) return false;
  common::spawn("shutdown", [this] { do_cleanup(); });
  return true;
}

void Lifecycle::save_handshake() {
  auto saved = std::make_shared<common::StopSignal>();
  api_.session().set_save_completed_callback([saved] { saved->set(); });
  spdlog::info("💾 发送保存数据请求到前端...");
  api_.broadcast("save_before_close", Json::object());
  if (clock_.wait_for(*saved, kSaveWait)) {
    spdlog::info("✅ 前端数据保存完成（已确认）");
  } else {
    spdlog::warn("⚠️  前端数据保存超时（2秒），继续关闭");
  }
  // A late answer finds no shutdown waiting for it.
  api_.session().set_save_completed_callback(nullptr);
}

void Lifecycle::close_session() {
  backend::SessionService& session = api_.session();
  const auto [id, start_time] = session.current_session();
  if (id.is_null()) return;
  const long long duration = session_duration_seconds(start_time, clock_.system_now());
  session.update_session(id, duration);
  spdlog::info("✅ 已保存 session 结束时间和时长: {}秒", duration);
  session.set_current_session_id(nullptr);
  session.set_current_session_start_time(nullptr);
}

void Lifecycle::flush_outbox() {
  backend::BackendClient& backend = api_.backend();
  if (backend.outbox_depth() == 0) return;
  if (backend.flush_outbox(kOutboxFlushWait)) {
    spdlog::info("✅ [发件箱] 关闭前本次登录的待发记录已全部送达");
  } else {
    spdlog::warn(
        "⚠️ [发件箱] 关闭前仍有 {} 条记录未送达，下次启动登录后补发",
        backend.outbox_depth());
  }
}

void Lifecycle::log_out() {
  const Json result = api_.auth().logout_from_server();
  if (result.value("success", false)) {
    spdlog::info("✅ 已记录退出登录时间");
    return;
  }
  const auto error = result.find("error");
  spdlog::warn("⚠️ 记录退出登录失败: {}", error != result.end() && error->is_string()
                                                          ? error->get<std::string>()
                                                          : std::string("未知错误"));
}

void Lifecycle::do_cleanup() {
  step("前端保存握手失败: ", [&] { save_handshake(); });

  // What is still on its way to the back-end (the last transcript lines, the buffered comments)
  // goes before the session closes and the token is given up: a logged-out service drops it.
  step("停止录音失败: ", [&] {
    api_.recording().stop_transcription(true);
    if (!api_.transcript_processor().wait_for_saves(kSaveBound)) {
      spdlog::warn("⚠️ 转录保存未及时完成");
    }
    spdlog::info("✅ 已停止录音并关闭连接");
  });
  step("停止弹幕失败: ", [&] {
    api_.danmaku().stop_danmaku();
    api_.danmaku().flush_danmaku_buffer();
    spdlog::info("✅ 已停止弹幕并关闭连接");
  });

  step("保存 session 失败: ", [&] { close_session(); });
  step("补发发件箱失败: ", [&] { flush_outbox(); });
  step("记录退出登录失败: ", [&] { log_out(); });

  step("销毁悬浮窗失败: ", [&] { destroy_window(api_.overlay().overlay_window()); });
  step("销毁弹幕窗口失败: ", [&] { destroy_window(api_.danmaku_win().danmaku_window()); });
  step("销毁微信窗口失败: ", [&] { api_.wechat().destroy_window(); });
  step("销毁抖音监听失败: ", [&] { api_.douyin().destroy(); });

  clock_.sleep_for(kSettleWait);
  api_._cleanup_done = true;
  spdlog::info("🔍 清理完成，销毁主窗口...");
  try {
    main_window_->destroy();
  } catch (const std::exception& e) {
    spdlog::error("销毁主窗口失败: {}", e.what());
  }
  done_.set();

  if (platform::os() == platform::Os::windows) {
    // Threads of the engine would hold the process there; nothing is left to save.
    clock_.sleep_for(kForcedExitWait);
    spdlog::info("🔍 Windows 平台：强制退出程序...");
    options_.end_process(0);
  }
  // Elsewhere the GUI loop ends with its last window and the start-up returns.
}

bool Lifecycle::wait_until_done(std::chrono::milliseconds timeout) const {
  return done_.wait_for(timeout);
}

namespace {
std::mutex g_signal_mutex;
Lifecycle* g_signal_target = nullptr;
std::atomic<int> g_signals_seen{0};
}  // namespace

void shut_down_on_termination_signals(Lifecycle& lifecycle) {
  {
    std::lock_guard<std::mutex> lock(g_signal_mutex);
    g_signal_target = &lifecycle;
  }
  platform::on_termination_signals([](const std::string& signal) {
    if (g_signals_seen.fetch_add(1) > 0) {
      spdlog::warn("⚠️ 再次收到 {}，立即退出", signal);
      flush_log();
      platform::end_process_now(1);
    }
    Lifecycle* target = nullptr;
    {
      std::lock_guard<std::mutex> lock(g_signal_mutex);
      target = g_signal_target;
    }
    if (target) target->request_shutdown(signal);
  });
}

}  // namespace tarnwick::app
