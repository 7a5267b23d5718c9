// The process's own end: termination requests from outside, ending at once, and knowing that
// another instance of the program already runs for this user.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace tarnwick::platform {

// Hands every termination request (SIGTERM, SIGINT, SIGHUP; nothing on Windows, where the
// program closes through its window) to `handler`, on a thread of its own, with the signal's
// name. Installed once; later calls replace the handler.
void on_termination_signals(std::function<void(const std::string& signal)> handler);

// Keeps the termination signals away from the calling thread, from the threads it starts later
// and from the processes they start (a blocked signal stays blocked across exec). Called on the
// GUI thread before the web engine starts its helper processes, so that Ctrl+C in a terminal,
// which reaches the whole process group, does not end the page before it could save; they end
// with the program instead. The handler of on_termination_signals still receives the signals.
void keep_termination_signals_from_children();

// This process's id.
unsigned long current_process_id();

// The main thread of a program that serves until it is asked to end (Ctrl+C, SIGTERM; on
// Windows the console's control events). Made before any other thread starts, so that none of
// them is interrupted by the request; wait() returns the request's name.
class TerminationWait {
 public:
  TerminationWait();
  ~TerminationWait();
  TerminationWait(const TerminationWait&) = delete;
  TerminationWait& operator=(const TerminationWait&) = delete;
  std::string wait();
};

// Ends the process with `status` at once: no other thread is waited for and no exit processing
// runs.
[[noreturn]] void end_process_now(int status);

// The first instance's claim on a lock file, held for the life of the process, and its door for
// later starts: a later start that cannot take the claim knocks, and the first instance's
// `on_knock` runs (on a thread of its own).
class InstanceClaim {
 public:
  virtual ~InstanceClaim() = default;
};

struct InstanceOutcome {
  // Set when this process is the first: keep it alive as long as the process.
  std::unique_ptr<InstanceClaim> claim;
  // Without a claim: whether the running instance answered the knock.
  bool answered = false;
};

// `dir` holds the lock and the door (created for this user only). Throws std::runtime_error when
// neither claiming nor knocking can be tried.
InstanceOutcome claim_instance(const std::filesystem::path& dir, std::function<void()> on_knock);

}  // namespace tarnwick::platform
