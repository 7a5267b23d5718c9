// What the two page-hooked monitors (Douyin and WeChat Channels) share: the small bridge object a
// monitor window exposes to its pages, the memory of message ids already handled, the guard
// that keeps their background threads from outliving them, the watch that notices a page gone
// quiet, and the page reads both make.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/tasks.hpp"
#include "net/feed_status.hpp"
#include "ui/toolkit.hpp"

namespace tarnwick::comments {

using Json = nlohmann::ordered_json;

// Waits both monitors make on their pages. Each script evaluated in a page must answer within
// `eval_timeout`; after a page has loaded, the bridge object is awaited every `bridge_poll` for at
// most `bridge_wait`; a window closed by the user is hidden after `hide_delay`. A live page that
// hands over nothing for `silence_limit` is worked on (SilenceWatch), and once that has not
// helped, tried again every `slow_retry`.
struct MonitorTimings {
  std::chrono::milliseconds bridge_wait{5000};
  std::chrono::milliseconds bridge_poll{100};
  std::chrono::milliseconds hide_delay{100};
  std::chrono::milliseconds eval_timeout{5000};
  std::chrono::milliseconds silence_limit{net::kCommentSilenceLimit};
  std::chrono::milliseconds slow_retry{net::kSlowRetryInterval};
};

// {success, message}
Json monitor_result(bool success, std::string message);

// Hands an event on; a failing broadcast is logged under `tag` and ends nothing.
void broadcast_event(const std::function<void(const std::string&, const Json&)>& broadcast,
                     const char* tag, const std::string& type, const Json& data);

// A monitor window's bridge: only the monitor's own page callbacks, each taking the page's one
// argument (null when left out). Calls after detach() are refused; detach() waits for calls in
// flight, so a monitor can go away while its window still answers pages.
class CallbackBridge : public ui::BridgeObject {
 public:
  using Callback = std::function<Json(const Json& data)>;

  explicit CallbackBridge(std::vector<std::pair<std::string, Callback>> callbacks);
  std::vector<std::string> method_names() const override;
  Json call(const std::string& method, const Json& args) override;
  void detach();

 private:
  std::vector<std::string> names_;
  std::shared_mutex mutex_;
  std::map<std::string, Callback, std::less<>> callbacks_;  // empty once detached
};

// Message ids already handled, in arrival order. When an id makes it hold more than `limit`,
// the `drop` oldest go at once. Safe from any thread. `Id` is the id's own type: the numbers of
// the live site's messages are kept as numbers (a text of theirs would cost an allocation per
// comment), the console's id texts as texts.
template <class Id>
class ProcessedIds {
 public:
  static constexpr std::size_t kLimit = 10000;
  static constexpr std::size_t kDrop = 5000;
  using Key = std::conditional_t<std::is_same_v<Id, std::string>, std::string_view, Id>;

  explicit ProcessedIds(std::size_t limit = kLimit, std::size_t drop = kDrop)
      : limit_(limit), drop_(drop) {}

  // True when `id` was new (and is now remembered); the test and the add are one step.
  bool add_if_new(Key id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ids_.contains(id)) return false;
    order_.emplace_back(id);
    ids_.insert(Key(order_.back()));
    if (order_.size() > limit_) {
      for (std::size_t i = 0; i < drop_ && !order_.empty(); ++i) {
        ids_.erase(Key(order_.front()));
        order_.pop_front();
      }
    }
    return true;
  }
  bool contains(Key id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_.contains(id);
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return order_.size();
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    ids_.clear();
    order_.clear();
  }

 private:
  const std::size_t limit_;
  const std::size_t drop_;
  mutable std::mutex mutex_;
  std::deque<Id> order_;
  // Texts are viewed in `order_`, whose elements stay in place as it grows and shrinks at its
  // ends.
  std::unordered_set<Key> ids_;
};

// Background work of one monitor: threads started through it do nothing once the monitor is
// going away, their pauses end at once then, and close() waits (bounded) for what has begun.
class MonitorTasks {
 public:
  struct Gate;
  // Held while work of the monitor runs; false when the monitor is going away.
  class Pass {
   public:
    explicit Pass(std::shared_ptr<Gate> gate);
    ~Pass();
    Pass(Pass&& other) noexcept = default;
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    std::shared_ptr<Gate> gate_;
  };

  explicit MonitorTasks(const common::Clock& clock);
  ~MonitorTasks();

  const common::Clock& clock() const { return clock_; }
  // Starts a detached, named thread running `work` unless closed; false when it did not start.
  bool spawn(std::string name, std::function<void()> work);
  // For handlers the toolkit calls (window events): hold the pass while touching the monitor.
  std::shared_ptr<Gate> gate() const { return gate_; }
  static Pass enter(const std::shared_ptr<Gate>& gate);
  // Pauses on the clock; false when the monitor is going away (the caller then stops).
  bool pause(common::Clock::duration d) const;
  bool closing() const;
  // Ends every pause, refuses new work and waits up to `limit` for running work.
  void close(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  const common::Clock& clock_;
  std::shared_ptr<Gate> gate_;
};

// A monitor's periodic check: at most one thread runs `pass` every `interval` while the check
// is on. stop() turns it off; its thread ends at its next wake-up, and a start() after a stop
// runs a check of its own at once instead of waiting for that thread to go.
class PeriodicCheck {
 public:
  // `pass` returns false to end the check.
  void start(MonitorTasks& tasks, std::string name, std::chrono::milliseconds interval,
             std::function<bool()> pass);
  void stop();
  bool running() const;

 private:
  mutable std::mutex mutex_;
  bool running_ = false;
  bool alive_ = false;
  std::uint64_t generation_ = 0;
};

// Keeps a page-hooked monitor from going quiet unnoticed. A page that shows a live broadcast hands
// its hook's reports over all the time (a room's push traffic, a console's comment polls), so a
// live page that hands over nothing for the silence limit has lost its hook or its channel: it
// is reported "silent" and the hook is installed again; still nothing one limit later, the page is
// loaded again ("reconnecting"); still nothing, "failed", and from then on the hook and the page
// are renewed every slow retry until a report comes ("connected") or the watch stops
// ("stopped"). A page that says it is not live (the broadcast ended, a login is awaited, another
// page) is not silent: its quiet spell counts afresh. The states go to the monitor's feed sink;
// the steps run on the watch's own thread, on the monitor's clock.
class SilenceWatch {
 public:
  struct Steps {
    // Whether the page now says it shows a live broadcast.
    std::function<bool()> page_live;
    std::function<void()> reinstall_hook;
    std::function<void()> reload_page;
  };

  // `name` names the watch's thread, `tag` opens its log lines ("[抖音]"). `tasks` (the
  // monitor's) must outlive the watch; the sink may be empty.
  SilenceWatch(std::string name, std::string tag, MonitorTasks& tasks, net::FeedStatusSink sink,
               Steps steps, std::chrono::milliseconds limit, std::chrono::milliseconds slow_retry);
  // halt()
  ~SilenceWatch();
  SilenceWatch(const SilenceWatch&) = delete;
  SilenceWatch& operator=(const SilenceWatch&) = delete;

  // Watches from now on, the quiet spell and the attempts counted afresh. Any thread.
  void start();
  // start() unless the watch runs already.
  void start_if_idle();
  // A report of the page's hook. Cheap: any thread, many at once.
  void report();
  // Ends the watch; "stopped" goes out when the watch has reported anything since it last
  // stopped.
  void stop();
  // Ends the watch without a word (the monitor is going away).
  void halt();
  bool running() const;

 private:
  enum class Stage { watching, reinstalled, reloaded, failed };

  void run(std::uint64_t generation, std::shared_ptr<common::StopSignal> wake);
  // False when the watch has moved on meanwhile (then nothing went out).
  bool emit(std::uint64_t generation, net::FeedState state, const std::string& detail);
  void end(bool quietly);

  const std::string name_;
  const std::string tag_;
  MonitorTasks& tasks_;
  const net::FeedStatusSink sink_;
  const Steps steps_;
  const common::Clock::duration limit_;
  const common::Clock::duration slow_retry_;

  // Reports counted, and the time of the latest (clock ticks): written by report() without a lock.
  std::atomic<std::uint64_t> reports_{0};
  std::atomic<common::Clock::duration::rep> last_report_{0};
  // Set while the watch runs and its last word was not "connected": only then does a report wake
  // it, so that the page's steady stream of reports costs no lock.
  std::atomic<bool> wake_on_report_{false};

  // Keeps the states in the order they were decided: a stop never overtakes a state under way.
  std::mutex emit_mutex_;
  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  bool running_ = false;
  // What the watch said last since it started, if anything.
  std::optional<net::FeedState> said_;
  // Whether it has said anything since it last stopped (a restart does not take back a failure).
  bool spoken_ = false;
  std::shared_ptr<common::StopSignal> wake_;
  Stage stage_ = Stage::watching;
  common::Clock::time_point quiet_since_{};
  std::uint64_t seen_reports_ = 0;
};

// The UTF-8 text of a file; nullopt when it cannot be read.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

// A text result of a script, empty when it failed or gave no text.
std::string eval_text(ui::Window& window, const std::string& script,
                      std::chrono::milliseconds timeout);

// Loads the page again by evaluating `script` in it; a page that does not answer is loaded again
// by the engine itself.
void reload_page(ui::Window& window, const std::string& script, std::chrono::milliseconds timeout);

// Waits until the page reports the bridge object (`typeof window.tarnwick`) as "object",
// asking every `poll` for at most `limit`. True when it did.
bool wait_for_page_bridge(ui::Window& window, const MonitorTasks& tasks,
                          std::chrono::milliseconds limit, std::chrono::milliseconds poll,
                          std::chrono::milliseconds eval_timeout);

// Whether `text` contains `part`, ignoring ASCII letter case.
bool contains_ignoring_case(std::string_view text, std::string_view part);

// Milliseconds since the Unix epoch on `clock`.
std::int64_t now_ms(const common::Clock& clock);

// The member `key` of `data` when it is text; `fallback` when absent or null. Throws
// std::invalid_argument when it is there but not text.
std::string text_member(const Json& data, std::string_view key, std::string fallback = {});

}  // namespace tarnwick::comments
