#include "common/worker_pool.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include <spdlog/spdlog.h>

#include "common/tasks.hpp"

namespace tarnwick::common {

struct WorkerPool::Shared {
  Shared(std::string n, Limits l) : name(std::move(n)), limits(l) {}
  const std::string name;
  const Limits limits;

  // Invariant: while `jobs` holds anything, `workers` is not 0, so every queued job has a
  // worker that will come to it.
  mutable std::mutex mutex;
  std::condition_variable work;
  std::deque<std::function<void()>> jobs;
  std::size_t workers = 0;
  std::size_t idle = 0;  // workers waiting for a job
  bool closing = false;

  void run(std::function<void()>& job) const {
    try {
      job();
    } catch (const std::exception& e) {
      spdlog::error("后台线程 {} 异常退出: {}", name, e.what());
    } catch (...) {
      spdlog::error("后台线程 {} 异常退出", name);
    }
  }

  static void serve(const std::shared_ptr<Shared>& self) {
    std::unique_lock<std::mutex> lock(self->mutex);
    for (;;) {
      if (!self->jobs.empty()) {
        auto job = std::move(self->jobs.front());
        self->jobs.pop_front();
        lock.unlock();
        self->run(job);
        // What the job holds is let go of outside the lock.
        job = nullptr;
        lock.lock();
        continue;
      }
      if (self->closing) break;
      ++self->idle;
      const bool woken = self->work.wait_for(lock, self->limits.keep_idle,
                                             [&] { return !self->jobs.empty() || self->closing; });
      --self->idle;
      // Leaves without letting go of the lock: a submit that comes now no longer counts this
      // worker as idle and starts another.
      if (!woken) break;
    }
    --self->workers;
  }
};

WorkerPool::WorkerPool(std::string name, Limits limits)
    : shared_(std::make_shared<Shared>(std::move(name), limits)) {}

WorkerPool::~WorkerPool() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->closing = true;
  shared_->work.notify_all();
}

bool WorkerPool::submit(std::function<void()> job) {
  std::function<void()> refused;
  {
    auto& s = *shared_;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.jobs.size() >= s.limits.max_queued) return false;
    s.jobs.push_back(std::move(job));
    if (s.idle > 0) s.work.notify_one();
    if (s.jobs.size() <= s.idle || s.workers >= s.limits.max_workers) return true;
    ++s.workers;
    try {
      spawn(s.name, [shared = shared_] { Shared::serve(shared); });
      return true;
    } catch (const std::exception& e) {
      --s.workers;
      spdlog::error("后台线程 {} 无法启动: {}", s.name, e.what());
    }
    // The workers that run take the job in turn; with none, nothing ever would.
    if (s.workers > 0) return true;
    refused = std::move(s.jobs.back());
    s.jobs.pop_back();
  }
  return false;
}

std::size_t WorkerPool::workers() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->workers;
}

std::size_t WorkerPool::idle() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->idle;
}

std::size_t WorkerPool::queued() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->jobs.size();
}

}  // namespace tarnwick::common
