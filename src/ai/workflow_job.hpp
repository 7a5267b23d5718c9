// The machinery every AI job shares: where its events go, the live transcript and recording
// state it reads, how its workflow runs are cancelled, and for a job that also runs by itself,
// the auto-extraction timer. Each AI service holds one job per kind of work it does; a new AI
// feature is one more job, not one more copy of these pieces.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/dify_client.hpp"
#include "ai/transcript_source.hpp"
#include "common/tasks.hpp"
#include "net/event_sink.hpp"

namespace tarnwick::ai {

// Sends an event and keeps the operation going when the channel cannot encode it.
void emit_event(const net::BroadcastFn& broadcast, const std::string& type, const Json& data);

// Seconds as the clock's duration; 0 for anything not positive.
common::Clock::duration interval_duration(double seconds);

// A stop flag and the workflow responses running under it. Every run's stop check reads the
// flag; cancel() also closes the open responses, so a run ends at once whether it is still
// connecting, waiting for its first line or reading. The flag stays set until reset(), which
// the next operation of the kind calls when it begins.
class Cancellation {
 public:
  // One operation's workflow call under a cancellation. Its response is open to cancel() from
  // the moment the request goes out until the Run goes (after the operation's final events);
  // it is closed then in every case.
  class Run {
   public:
    explicit Run(Cancellation& owner) : owner_(owner) {}
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // Gives the call its stop check (the flag, then `also_stop` when given) and registers its
    // response. Once per Run; the Run must outlive the call.
    void watch(StreamOptions& options, std::function<bool()> also_stop = {});

   private:
    Cancellation& owner_;
    WorkflowResponsePtr response_;
  };

  // Clears the flag (and an outside signal that is followed).
  void reset();
  // Sets the flag only: open runs give up at their next stop check.
  void halt();
  // Sets the flag and closes every open response; the number of responses closed.
  std::size_t cancel();
  // The flag, or an outside signal that is followed and set.
  bool cancelled() const;
  // Makes an outside signal (not owned; nullptr for none) count as the flag: reset() clears it
  // too, and its holder stops the runs by setting it.
  void follow(common::StopSignal* outside);

 private:
  void open(const WorkflowResponsePtr& response);
  void forget(const WorkflowResponsePtr& response);

  std::atomic<bool> flag_{false};
  std::mutex mutex_;
  std::set<WorkflowResponsePtr> open_;
  // Read at every stop check, so without a lock.
  std::atomic<common::StopSignal*> outside_{nullptr};
};

// The auto-extraction timer: wait the interval on its stop signal, then run the work, until
// stopped. Each start has a stop signal of its own, so a replaced timer never starts another run,
// even when it did not end in time (work it has in flight may finish).
class AutoExtractTimer {
 public:
  // `stop_log`: the line logged when a timer ends on its signal.
  AutoExtractTimer(std::string thread_name, std::string stop_log, const common::Clock& clock);
  // Stops the timer and waits a bounded real time for it, since its work refers to its owner.
  ~AutoExtractTimer();
  AutoExtractTimer(const AutoExtractTimer&) = delete;
  AutoExtractTimer& operator=(const AutoExtractTimer&) = delete;

  // True while a started timer's thread has not ended.
  bool alive() const;
  // Sets the current timer's stop signal and waits up to `wait` on the clock for its thread to
  // end; true when it ended. The timer counts as replaced either way.
  bool stop_and_wait(common::Clock::duration wait);
  // Sets the current timer's stop signal without waiting.
  void signal_stop();
  // Starts a new timer that runs `work` after every wait of `interval`. The work's errors are
  // the caller's to catch.
  void start(common::Clock::duration interval, std::function<void()> work);
  // Stops the current timer and waits for it up to `real_wait` of real time (owner going away).
  void shutdown(std::chrono::milliseconds real_wait);
  // Sets a new interval: a running timer is halted (`runs` halted, so work in flight gives up)
  // and waited for up to 1 s on the clock; a positive interval then starts a new timer with
  // `runs` reset, 0 or less leaves it stopped. Calls are taken one at a time.
  void restart(double interval_seconds, Cancellation& runs, std::function<void()> work);

 private:
  struct Run;
  std::mutex restart_mutex_;
  std::string thread_name_;
  std::string stop_log_;
  const common::Clock& clock_;
  mutable std::mutex mutex_;
  std::shared_ptr<Run> current_;
};

// What makes a job run by itself: its timer thread's name, the lines it logs when the timer
// ends and when a run fails, and the run. A timed run happens only while recording runs and the
// live transcript is not empty.
struct AutoExtraction {
  std::string thread_name;
  std::string stop_log;
  std::string failure_log;  // followed by the error's text
  std::function<void()> run;
};

class WorkflowJob {
 public:
  // A job that runs only when asked.
  explicit WorkflowJob(net::BroadcastFn broadcast);
  // A job that also runs by itself; `clock` times its timer and the restart's wait. `run` may
  // refer to the owner: it is only called once set_auto_extract_interval has started the timer.
  WorkflowJob(net::BroadcastFn broadcast, const common::Clock& clock,
              AutoExtraction auto_extraction);
  ~WorkflowJob();
  WorkflowJob(const WorkflowJob&) = delete;
  WorkflowJob& operator=(const WorkflowJob&) = delete;

  void emit(const std::string& type, const Json& data) const;

  // Not owned; the processor outlives the job.
  void set_transcript_processor(const TranscriptSource* processor);
  void set_is_running_fn(std::function<bool()> fn);
  // A copy of the live transcript; empty without a processor.
  std::vector<TranscriptLine> live_transcript() const;
  // Whether recording runs; false without a function.
  bool is_running() const;

  Cancellation& cancellation() { return runs_; }
  // Puts one call of this job under its cancellation. A call of a job that runs by itself also
  // gives up when recording stops.
  void watch(Cancellation::Run& run, StreamOptions& options);

  // Seconds; restarts the timer (a running one is halted and waited for up to 1 s), 0 or less
  // leaves it stopped. Nothing for a job that runs only when asked.
  void set_auto_extract_interval(double interval);
  bool auto_extract_alive() const;
  // Cancels the runs in flight and stops the timer without waiting for it.
  void stop();
  // stop(), then a bounded wait for the timer's thread: for the owner going away, since the
  // timer's run refers to it.
  void shutdown();

 private:
  void tick();

  net::BroadcastFn broadcast_;
  mutable std::mutex wiring_mutex_;
  const TranscriptSource* transcript_processor_ = nullptr;
  std::function<bool()> is_running_fn_;
  Cancellation runs_;
  std::optional<AutoExtraction> auto_extraction_;
  std::optional<AutoExtractTimer> timer_;
};

}  // namespace tarnwick::ai
