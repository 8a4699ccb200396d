#include "base/workpool.h"

namespace qv::base {

unsigned WorkPool::resolveThreads(unsigned requested) {
  if (requested) return requested;
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

WorkPool::WorkPool(unsigned threads, size_t capacity) {
  unsigned n = resolveThreads(threads);
  capacity_ = capacity ? capacity : size_t{4} * n;
  if (n == 1) return;  // inline
  workers_.reserve(n);
  for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { run(); });
}

WorkPool::~WorkPool() {
  {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
    stopping_ = true;
  }
  jobReady_.notify_all();
  for (auto& t : workers_) t.join();
}

void WorkPool::submit(std::function<void()> job, bool first) {
  if (workers_.empty()) {
    job();
    return;
  }
  std::unique_lock lock(mutex_);
  if (queue_.size() >= capacity_) {
    // Waits until half the queue has drained rather than for every single free place: a
    // submitter that outpaces the workers then wakes once per several jobs, not once per job.
    ++blockedSubmitters_;
    spaceFree_.wait(lock, [this] { return queue_.size() <= capacity_ / 2; });
    --blockedSubmitters_;
  }
  if (first)
    queue_.push_front(std::move(job));
  else
    queue_.push_back(std::move(job));
  const bool wake = idleWorkers_ > 0;
  lock.unlock();
  if (wake) jobReady_.notify_one();
}

void WorkPool::wait() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

void WorkPool::run() {
  for (;;) {
    std::function<void()> job;
    bool wakeSubmitter = false;
    {
      std::unique_lock lock(mutex_);
      if (!stopping_ && queue_.empty()) {
        ++idleWorkers_;
        jobReady_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        --idleWorkers_;
      }
      if (queue_.empty()) return;  // stopping and drained
      job = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      wakeSubmitter = blockedSubmitters_ > 0 && queue_.size() <= capacity_ / 2;
    }
    if (wakeSubmitter) spaceFree_.notify_all();
    job();
    {
      std::lock_guard lock(mutex_);
      --running_;
      if (queue_.empty() && running_ == 0) idle_.notify_all();
    }
  }
}

}  // namespace qv::base
