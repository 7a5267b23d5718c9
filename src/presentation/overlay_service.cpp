#include "presentation/overlay_service.hpp"

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "channel/ws_service.hpp"
#include "common/json_text.hpp"
#include "platform/os.hpp"

namespace tarnwick::presentation {

namespace {

using namespace std::chrono_literals;

// Lets the toolkit finish the refused close before the window is hidden.
constexpr auto kHideDelay = 100ms;

}  // namespace

OverlayService::OverlayService(channel::WSService& ws, ui::Toolkit* toolkit,
                               const common::Clock& clock)
    : ws_(ws), toolkit_(toolkit), clock_(clock) {}

OverlayService::~OverlayService() {
  std::unique_lock<std::mutex> lock(workers_mutex_);
  // Longer than any back-end call's time-outs: a worker is never left using a freed service.
  if (!workers_done_.wait_for(lock, std::chrono::seconds(60), [&] { return workers_ == 0; })) {
    spdlog::error("悬浮字幕样式线程未在 60 秒内结束");
  }
}

void OverlayService::set_window(std::shared_ptr<ui::Window> main_window) {
  std::lock_guard<std::mutex> lock(mutex_);
  main_window_ = std::move(main_window);
}

void OverlayService::set_queue_window_fn(QueueWindowFn fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_window_fn_ = std::move(fn);
}

void OverlayService::set_style_store(StyleLoad load, StyleSave save) {
  std::lock_guard<std::mutex> lock(mutex_);
  style_load_ = std::move(load);
  style_save_ = std::move(save);
}

OverlayStyle OverlayService::current_style() {
  StyleLoad load;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (style_loaded_ || !style_load_) return style_;
    load = style_load_;
  }
  OverlayStyle loaded;
  try {
    const Json stored = load();
    if (stored.is_object()) loaded = overlay_style_from_json(stored);
  } catch (const std::exception& e) {
    spdlog::warn("⚠️ 悬浮字幕样式无法读取，使用默认样式: {}", e.what());
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // A style set meanwhile wins over the stored one.
  if (!style_loaded_) {
    style_ = loaded;
    style_loaded_ = true;
  }
  return style_;
}

void OverlayService::restore_style(const std::shared_ptr<ui::Window>& window) {
  std::weak_ptr<ui::Window> weak = window;
  {
    std::lock_guard<std::mutex> lock(workers_mutex_);
    ++workers_;
  }
  common::spawn("overlay-style", [this, weak] {
    struct Done {
      OverlayService& service;
      ~Done() {
        std::lock_guard<std::mutex> lock(service.workers_mutex_);
        --service.workers_;
        service.workers_done_.notify_all();
      }
    } done{*this};
    try {
      const OverlayStyle style = current_style();
      const auto self = weak.lock();
      if (!self || !self->exists()) return;
      self->evaluate_async(overlay_style_script(style), [](ui::EvalResult result) {
        if (!result.ok) spdlog::error("应用悬浮字幕样式失败: {}", result.error);
      });
      draw_if_shown(self);
    } catch (const std::exception& e) {
      spdlog::error("应用悬浮字幕样式失败: {}", e.what());
    }
  });
}

Json OverlayService::get_overlay_style() { return to_json(current_style()); }

Json OverlayService::set_overlay_style(const Json& requested) {
  try {
    OverlayStyle style = overlay_style_from_json(requested, current_style());
    const Snapshot s = snapshot();
    if (s.window && s.window->exists()) {
      // Remembered with the style, so the next overlay opens where this one was.
      const ui::EvalResult where = s.window->evaluate(
          "[window.outerWidth, window.outerHeight, window.screenX, window.screenY]", 2s);
      if (where.ok && where.value.is_array() && where.value.size() == 4) {
        style = overlay_style_from_json(Json{{"width", where.value[0]},
                                             {"height", where.value[1]},
                                             {"x", where.value[2]},
                                             {"y", where.value[3]}},
                                        style);
      }
    }
    StyleSave save;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      style_ = style;
      style_loaded_ = true;
      save = style_save_;
    }
    if (s.window && s.window->exists()) {
      s.window->evaluate_async(overlay_style_script(style), [](ui::EvalResult result) {
        if (!result.ok) spdlog::error("应用悬浮字幕样式失败: {}", result.error);
      });
      draw_if_shown(s.window);
    }
    const Json stored = to_json(style);
    const bool saved = save ? save(stored) : false;
    return Json{{"success", true}, {"style", stored}, {"saved", saved}};
  } catch (const std::exception& e) {
    spdlog::error("设置悬浮字幕样式失败: {}", e.what());
    return Json{{"success", false}, {"error", e.what()}};
  }
}

void OverlayService::set_transcript_fn(TranscriptFn fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  transcript_fn_ = std::move(fn);
}

std::shared_ptr<ui::Window> OverlayService::overlay_window() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return overlay_window_;
}

void OverlayService::set_overlay_window(std::shared_ptr<ui::Window> window) {
  std::lock_guard<std::mutex> lock(mutex_);
  overlay_window_ = std::move(window);
}

bool OverlayService::overlay_visible() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return overlay_visible_;
}

void OverlayService::set_overlay_visible(bool visible) {
  std::lock_guard<std::mutex> lock(mutex_);
  overlay_visible_ = visible;
}

std::vector<speech::TranscriptLine> OverlayService::last_lines(std::size_t count) const {
  TranscriptFn fn;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fn = transcript_fn_;
  }
  std::vector<speech::TranscriptLine> lines =
      fn ? fn(count) : std::vector<speech::TranscriptLine>{};
  if (lines.size() > count) {
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
  }
  return lines;
}

OverlayService::Snapshot OverlayService::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return Snapshot{overlay_window_, overlay_visible_};
}

void OverlayService::forget(const std::shared_ptr<ui::Window>& window) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (overlay_window_ != window) return;
  overlay_window_.reset();
  overlay_visible_ = false;
}

// ---------------------------------------------------------------------------------------------
// Toggle

void OverlayService::queue_creation() {
  spdlog::info("Windows 平台：首次显示，排队创建悬浮窗...");
  QueueWindowFn queue;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue = queue_window_fn_;
  }
  if (!queue) {
    spdlog::warn("⚠️ 窗口创建队列不可用，无法创建悬浮窗");
    return;
  }
  queue("overlay", Json::object(), [this](bool ok, const std::string& error) {
    try {
      if (ok) {
        spdlog::info("✅ 悬浮窗已按需创建");
        ws_.broadcast("overlay_created", Json{{"visible", true}});
      } else {
        spdlog::error("❌ 悬浮窗创建失败: {}", error);
        ws_.broadcast("overlay_error", Json{{"error", error}});
      }
    } catch (const std::exception& e) {
      spdlog::error("❌ 悬浮窗创建结果通知失败: {}", e.what());
    }
  });
}

Json OverlayService::toggle_once(bool& start_over) {
  start_over = false;
  const Snapshot s = snapshot();
  if (!s.window) {
    if (platform::os() == platform::Os::windows) {
      queue_creation();
      return Json{{"visible", false}, {"message", "悬浮窗创建中..."}};
    }
    spdlog::warn("⚠️ 悬浮窗未初始化");
    return Json{{"visible", false}, {"error", "悬浮窗未初始化"}};
  }
  if (!s.window->exists()) {
    forget(s.window);
    // A shown window that vanished counts as hidden now; a hidden one is made anew.
    start_over = !s.visible;
    return Json{{"visible", false}};
  }
  if (s.visible) {
    s.window->hide();
    std::lock_guard<std::mutex> lock(mutex_);
    if (overlay_window_ == s.window) overlay_visible_ = false;
    return Json{{"visible", false}};
  }
  s.window->show();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (overlay_window_ == s.window) overlay_visible_ = true;
  }
  draw_if_shown(s.window);
  return Json{{"visible", true}};
}

Json OverlayService::toggle_overlay() {
  try {
    bool start_over = false;
    Json answer = toggle_once(start_over);
    if (start_over) answer = toggle_once(start_over);
    return answer;
  } catch (const std::exception& e) {
    spdlog::error("切换悬浮窗失败: {}", e.what());
    return Json{{"visible", false}, {"error", e.what()}};
  }
}

// ---------------------------------------------------------------------------------------------
// Windows

ui::WindowOptions OverlayService::window_options(bool hidden) const {
  ui::WindowOptions o;
  o.title = kOverlayTitle;
  o.html = get_overlay_html();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    o.width = style_.width.value_or(500);
    o.height = style_.height.value_or(300);
  }
  o.min_width = 400;
  o.min_height = 200;
  o.resizable = true;
  o.on_top = true;
  o.hidden = hidden;
  // The page's own background, so the window never flashes white while it loads.
  o.background_color = "#1a1a1a";
  return o;
}

void OverlayService::create_overlay_window_sync(const Json&) {
  if (!toolkit_) throw ui::ToolkitError("no toolkit to create the overlay window");
  std::shared_ptr<ui::Window> window = toolkit_->create_window(window_options(false));
  std::weak_ptr<ui::Window> weak = window;
  window->on_loaded([this, weak] {
    if (const auto self = weak.lock()) {
      draw_if_shown(self);
      restore_style(self);
    }
  });
  window->on_closing([this, weak] {
    const auto self = weak.lock();
    forget(self);
    try {
      ws_.broadcast("overlay_closed", Json{{"visible", false}});
    } catch (const std::exception& e) {
      spdlog::error("悬浮窗关闭通知失败: {}", e.what());
    }
    return true;
  });

  std::shared_ptr<ui::Window> replaced;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    replaced = std::exchange(overlay_window_, window);
    overlay_visible_ = true;
  }
  // Toggles made before the first window appeared each queue one; an older window would stay
  // on top of the screen and never be updated again.
  if (replaced && replaced != window && replaced->exists()) replaced->destroy();
  spdlog::info("✅ 悬浮窗创建完成");
}

void OverlayService::precreate_hidden_window(std::function<bool()> app_closing) {
  if (!toolkit_) throw ui::ToolkitError("no toolkit to create the overlay window");
  std::shared_ptr<ui::Window> window = toolkit_->create_window(window_options(true));
  std::weak_ptr<ui::Window> weak = window;
  window->on_loaded([this, weak] {
    if (const auto self = weak.lock()) {
      draw_if_shown(self);
      restore_style(self);
    }
  });
  window->on_closing([this, weak, app_closing = std::move(app_closing)] {
    if (app_closing && app_closing()) {
      spdlog::info("🔍 应用退出，销毁悬浮窗");
      return true;
    }
    spdlog::info("🔍 悬浮窗关闭事件触发，改为隐藏");
    common::spawn("overlay-hide", [this, weak] {
      try {
        common::StopSignal never;
        clock_.wait_for(never, kHideDelay);
        if (const auto self = weak.lock()) self->hide();
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (overlay_window_ == weak.lock()) overlay_visible_ = false;
        }
        ws_.broadcast("overlay_closed", Json{{"visible", false}});
        spdlog::info("🔍 悬浮窗已隐藏");
      } catch (const std::exception& e) {
        spdlog::error("🔍 隐藏悬浮窗失败: {}", e.what());
      }
    });
    return false;
  });
  {
    std::lock_guard<std::mutex> lock(mutex_);
    overlay_window_ = window;
    overlay_visible_ = false;
  }
  spdlog::info("✅ 悬浮窗窗口预创建完成");
}

// ---------------------------------------------------------------------------------------------
// Redraw

std::string OverlayService::redraw_script(const Json& subtitles) {
  // The lines travel as JSON data and reach the page only through textContent, so markup in a
  // speaker name or a transcript is shown as typed.
  return "(function (lines) {"
         "var c = document.getElementById('content');"
         "if (!c) return false;"
         "c.textContent = '';"
         "if (lines.length === 0) {"
         "var e = document.createElement('div');"
         "e.className = 'empty';"
         "e.textContent = '\\u7b49\\u5f85\\u8bed\\u97f3\\u8f93\\u5165...';"
         "c.appendChild(e);"
         "return true;"
         "}"
         "for (var i = 0; i < lines.length; i++) {"
         "var d = document.createElement('div');"
         "d.className = 'line';"
         "d.textContent = '[' + lines[i].speaker + ']: ' + lines[i].text;"
         "c.appendChild(d);"
         "}"
         "return true;"
         "})(" +
         common::json_text(subtitles, /*ascii_only=*/true) + ")";
}

void OverlayService::update_overlay_with_pending(
    const std::optional<speech::PendingLine>& pending) {
  try {
    Json data = Json::object();
    data["speaker"] = pending ? Json(pending->speaker) : Json();
    data["text"] = pending ? Json(pending->text) : Json();
    ws_.broadcast("transcript_pending", data);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      last_pending_ = pending;
    }
    const Snapshot s = snapshot();
    if (!s.window || !s.visible || !s.window->exists()) return;
    draw(s.window);
  } catch (const std::exception& e) {
    spdlog::error("更新悬浮窗失败: {}", e.what());
  }
}

void OverlayService::draw(const std::shared_ptr<ui::Window>& window) {
  std::lock_guard<std::mutex> order(draw_mutex_);
  std::optional<speech::PendingLine> pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending = last_pending_;
  }
  std::size_t shown = kShownLines;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (style_loaded_) shown = static_cast<std::size_t>(style_.lines);
  }
  Json subtitles = Json::array();
  for (const speech::TranscriptLine& line : last_lines(shown)) {
    subtitles.push_back(Json{{"speaker", line.speaker}, {"text", line.text}});
  }
  if (pending) {
    subtitles.push_back(
        Json{{"speaker", pending->speaker}, {"text", pending->text + "..."}, {"pending", true}});
  }
  window->evaluate_async(redraw_script(subtitles), [](ui::EvalResult result) {
    if (!result.ok) spdlog::error("更新悬浮窗内容失败: {}", result.error);
  });
}

void OverlayService::draw_if_shown(const std::shared_ptr<ui::Window>& window) {
  try {
    const Snapshot s = snapshot();
    if (s.window != window || !s.visible || !window->exists()) return;
    draw(window);
  } catch (const std::exception& e) {
    spdlog::error("更新悬浮窗失败: {}", e.what());
  }
}

}  // namespace tarnwick::presentation
