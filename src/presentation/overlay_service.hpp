// The floating subtitle window: the last committed lines and what is being heard right now.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/tasks.hpp"
#include "presentation/overlay_style.hpp"
#include "speech/transcript_processor.hpp"
#include "ui/toolkit.hpp"

namespace tarnwick::channel {
class WSService;
}

namespace tarnwick::presentation {

using Json = nlohmann::ordered_json;

inline constexpr const char* kOverlayTitle = "实时字幕";

class OverlayService : public speech::PendingView {
 public:
  // Reports whether a queued window creation succeeded, with the error when it did not.
  using CreationCallback = std::function<void(bool ok, const std::string& error)>;
  // Queues a window creation for the GUI thread: (window_type, config, callback).
  using QueueWindowFn =
      std::function<void(const std::string& window_type, const Json& config, CreationCallback)>;
  // Answers the last `count` lines of the transcript, oldest first (or more: only the last
  // `count` are used). Called on every redraw, so it should not copy the whole transcript.
  using TranscriptFn = std::function<std::vector<speech::TranscriptLine>(std::size_t count)>;
  // How many committed lines the window shows unless its style says otherwise.
  static constexpr std::size_t kShownLines = 4;
  // Where the style is kept (the app setting `overlay_style` on the back-end): the stored
  // style, null when there is none; and a save answering whether it was stored.
  using StyleLoad = std::function<Json()>;
  using StyleSave = std::function<bool(const Json& style)>;

  // `toolkit` creates the window (may be null when windows only come from elsewhere).
  explicit OverlayService(channel::WSService& ws, ui::Toolkit* toolkit = nullptr,
                          const common::Clock& clock = common::real_clock());
  // Waits for style workers still running (their back-end call is bounded by its time-outs).
  ~OverlayService() override;

  // The page of the window; it has no script of its own, the redraws fill it.
  static const std::string& get_overlay_html();

  void set_window(std::shared_ptr<ui::Window> main_window);
  void set_queue_window_fn(QueueWindowFn fn);
  void set_transcript_fn(TranscriptFn fn);
  void set_style_store(StyleLoad load, StyleSave save);

  // Checks `style` (see overlay_style.hpp), applies it to the window at once, notes the
  // window's size and position with it and stores it. {success, style, saved} or {success:
  // false, error}; members left out keep their current values.
  Json set_overlay_style(const Json& style);
  // The current style (loaded from the store on first use).
  Json get_overlay_style();

  // {visible}, {visible: false, message} while a creation is queued, or {visible: false, error}.
  Json toggle_overlay();

  // Sends `transcript_pending` and redraws the window when it is shown. Never throws.
  void update_overlay_with_pending(const std::optional<speech::PendingLine>& pending) override;

  // On the GUI thread, from the window-creation queue: creates the window shown. `config` is not
  // used. Throws when the window cannot be created.
  void create_overlay_window_sync(const Json& config);

  // At start-up where windows may be made from any thread: the window created hidden. Closing
  // it hides it, unless `app_closing` answers true. Throws when the window cannot be created.
  void precreate_hidden_window(std::function<bool()> app_closing);

  // The window state the application's lifecycle reads and writes.
  std::shared_ptr<ui::Window> overlay_window() const;
  void set_overlay_window(std::shared_ptr<ui::Window> window);
  bool overlay_visible() const;
  void set_overlay_visible(bool visible);

  // The last `count` committed lines through the transcript function; empty without one.
  std::vector<speech::TranscriptLine> last_lines(std::size_t count) const;

  // The script that shows `subtitles` ({speaker, text[, pending]} each) in the page.
  static std::string redraw_script(const Json& subtitles);

 private:
  struct Snapshot {
    std::shared_ptr<ui::Window> window;
    bool visible = false;
  };
  Snapshot snapshot() const;
  // Forgets `window` unless another one has replaced it meanwhile.
  void forget(const std::shared_ptr<ui::Window>& window);
  void queue_creation();
  ui::WindowOptions window_options(bool hidden) const;
  Json toggle_once(bool& start_over);
  // Fills `window` with the last lines and the pending line of the latest redraw request.
  void draw(const std::shared_ptr<ui::Window>& window);
  // A window that shows up (made, shown again, or its page loaded) draws at once instead of
  // waiting for the next line.
  void draw_if_shown(const std::shared_ptr<ui::Window>& window);
  // The style, loaded from the store the first time (a back-end call: never on the GUI thread).
  OverlayStyle current_style();
  // Loads the style when needed and installs it in `window`'s page, on a thread of its own.
  void restore_style(const std::shared_ptr<ui::Window>& window);

  channel::WSService& ws_;
  ui::Toolkit* const toolkit_;
  const common::Clock& clock_;

  mutable std::mutex mutex_;
  std::shared_ptr<ui::Window> overlay_window_;
  bool overlay_visible_ = false;
  QueueWindowFn queue_window_fn_;
  TranscriptFn transcript_fn_;
  std::shared_ptr<ui::Window> main_window_;
  std::optional<speech::PendingLine> last_pending_;
  StyleLoad style_load_;
  StyleSave style_save_;
  OverlayStyle style_;
  bool style_loaded_ = false;
  // Keeps the scripts in the order their content was read, so an older picture never lands
  // after a newer one.
  std::mutex draw_mutex_;
  // Style workers still running; the destructor waits for them, since they use this service.
  std::mutex workers_mutex_;
  std::condition_variable workers_done_;
  int workers_ = 0;
};

}  // namespace tarnwick::presentation
