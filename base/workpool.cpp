#include "base/workpool.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>

#include "base/first_error.h"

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

// ---------------------------------------------------------------------------------------------
// parallelFor

namespace {

// The indices of one parallelFor still to claim, and the first failure among those claimed: a
// failure with nothing to carry is kept as a null exception_ptr.
class Claims {
 public:
  explicit Claims(size_t count) : count_(count) {}

  // Claims indices in increasing order and runs job on each, until none is left or an index before
  // the one claimed has failed: whatever a later job finds, it cannot be the failure reported.
  void run(const IndexJob& job) {
    for (;;) {
      const size_t i = next_.fetch_add(1, std::memory_order_relaxed);
      if (i >= count_ || failures_.failedBefore(i)) return;
      try {
        if (!job(i)) failures_.offer(i, nullptr);
      } catch (...) {
        failures_.offer(i, std::current_exception());
      }
    }
  }

  // Once every thread has stopped: true, false, or the first failure rethrown.
  bool verdict() {
    const std::optional<std::exception_ptr> first = failures_.take();
    if (!first) return true;
    if (*first) std::rethrow_exception(*first);
    return false;
  }

 private:
  const size_t count_;
  std::atomic<size_t> next_{0};
  FirstErrorInOrder<std::exception_ptr> failures_;
};

// Runs helper on up to `extra` threads started here and own on the calling thread, then joins them.
// A thread the system will not start is done without.
void runBeside(size_t extra, const std::function<void()>& helper, const std::function<void()>& own) {
  std::vector<std::thread> helpers;
  helpers.reserve(extra);
  for (size_t i = 0; i < extra; ++i) {
    try {
      helpers.emplace_back(helper);
    } catch (const std::system_error&) {
      break;
    }
  }
  own();
  for (std::thread& t : helpers) t.join();
}

size_t threadsFor(unsigned threads, size_t count) { return std::min<size_t>(WorkPool::resolveThreads(threads), count); }

}  // namespace

bool parallelFor(WorkPool& pool, size_t count, const IndexJob& job) {
  if (count == 0) return true;
  // The pool's workers may start a helper long after the calling thread has finished everything:
  // the state outlives the call, and a helper that finds the call closed leaves `job` alone.
  struct Shared {
    explicit Shared(size_t count, const IndexJob& job) : claims(count), job(&job) {}
    Claims claims;
    const IndexJob* job;
    std::mutex mutex;
    std::condition_variable idle;
    size_t active = 0;
    bool closed = false;
  };
  auto shared = std::make_shared<Shared>(count, job);
  const size_t helpers = pool.threads() == 1 ? 0 : std::min<size_t>(pool.threads(), count - 1);
  try {
    for (size_t i = 0; i < helpers; ++i) {
      pool.submit([shared] {
        {
          std::lock_guard lock(shared->mutex);
          if (shared->closed) return;
          ++shared->active;
        }
        shared->claims.run(*shared->job);
        std::lock_guard lock(shared->mutex);
        if (--shared->active == 0) shared->idle.notify_all();
      });
    }
  } catch (const std::bad_alloc&) {
    // Fewer helpers: the calling thread does their share.
  }
  shared->claims.run(job);
  {
    std::unique_lock lock(shared->mutex);
    shared->closed = true;
    shared->idle.wait(lock, [&] { return shared->active == 0; });
  }
  return shared->claims.verdict();
}

bool parallelFor(unsigned threads, size_t count, const IndexJob& job) {
  if (count == 0) return true;
  Claims claims(count);
  const auto run = [&] { claims.run(job); };
  runBeside(threadsFor(threads, count) - 1, run, run);
  return claims.verdict();
}

bool parallelForEachThread(unsigned threads, size_t count, const std::function<IndexJob()>& makeJob) {
  if (count == 0) return true;
  Claims claims(count);
  const IndexJob own = makeJob();
  runBeside(
      threadsFor(threads, count) - 1,
      [&] {
        IndexJob mine;
        try {
          mine = makeJob();
        } catch (...) {
          return;  // the threads that could start take its share
        }
        claims.run(mine);
      },
      [&] { claims.run(own); });
  return claims.verdict();
}

}  // namespace qv::base
