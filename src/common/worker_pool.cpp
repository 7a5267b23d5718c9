#include "common/worker_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "common/tasks.hpp"

namespace tarnwick::common {

struct WorkerPool::Shared {
  Shared(std::string n, Limits l) : name(std::move(n)), limits(l) {}
  const std::string name;
  const Limits limits;

  // An idle worker, waiting on its own signal.
  struct Waiter {
    std::condition_variable wake;
    bool called = false;  // handed a job by submit()
  };

  // Invariant: while `jobs` holds anything, `workers` is not 0, so every queued job has a
  // worker that will come to it.
  mutable std::mutex mutex;
  std::deque<std::function<void()>> jobs;
  std::size_t workers = 0;
  // The most recently idle worker is called first. Handing work to any idle worker would keep
  // every worker of a past burst busy now and then, so that none ever stays idle long enough to
  // end: the pool would keep its largest size for good.
  std::vector<Waiter*> idle;
  std::size_t called = 0;  // workers called and not yet back at the queue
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
      Waiter me;
      self->idle.push_back(&me);
      const bool woken = me.wake.wait_for(lock, self->limits.keep_idle,
                                          [&] { return me.called || self->closing; });
      if (me.called) {
        --self->called;
      } else {
        self->idle.erase(std::find(self->idle.begin(), self->idle.end(), &me));
      }
      // Leaves without letting go of the lock: a submit that comes now no longer finds this
      // worker idle and starts another.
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
  for (auto* waiter : shared_->idle) waiter->wake.notify_one();
}

bool WorkerPool::submit(std::function<void()> job) {
  std::function<void()> refused;
  {
    auto& s = *shared_;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.jobs.size() >= s.limits.max_queued) return false;
    s.jobs.push_back(std::move(job));
    if (!s.idle.empty()) {
      Shared::Waiter* next = s.idle.back();
      s.idle.pop_back();
      next->called = true;
      ++s.called;
      next->wake.notify_one();
    }
    if (s.jobs.size() <= s.called || s.workers >= s.limits.max_workers) return true;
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
  return shared_->idle.size();
}

std::size_t WorkerPool::queued() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->jobs.size();
}

}  // namespace tarnwick::common
