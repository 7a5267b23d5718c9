// A pool of background threads that grows with the work and shrinks when it is idle.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace tarnwick::common {

// Runs submitted functions on threads named `name`, so that a steady stream of short jobs reuses
// a few threads instead of starting one per job. A job never waits for another job to end while
// fewer than `max_workers` run: an idle worker takes it, or a new worker starts. Past that bound
// jobs wait in arrival order and start as soon as a worker frees up. A worker left idle for
// `keep_idle` ends. Workers are background threads like those of spawn(): they never keep the
// process alive, and an exception escaping a job is logged as an error without ending the
// worker or the process.
class WorkerPool {
 public:
  struct Limits {
    std::size_t max_workers = 64;
    std::size_t max_queued = 10000;  // jobs waiting for a worker, past which submit refuses
    std::chrono::steady_clock::duration keep_idle = std::chrono::seconds(30);
  };

  explicit WorkerPool(std::string name, Limits limits);
  // Jobs already submitted still run; workers end once nothing is left for them.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Returns at once. False (and `job` is not run) when the queue is full, or when no worker
  // exists and none could be started.
  bool submit(std::function<void()> job);

  std::size_t workers() const;  // threads alive, idle or busy
  std::size_t idle() const;     // workers waiting for a job
  std::size_t queued() const;   // jobs waiting for a worker

 private:
  struct Shared;
  // Shared with the workers, which may outlive the pool.
  std::shared_ptr<Shared> shared_;
};

}  // namespace tarnwick::common
