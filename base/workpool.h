// A small fixed pool of worker threads with a bounded job queue.
//
// Resource validation walks a tree on one thread and hands the hashing to the pool; the bound on the
// queue keeps memory flat however large the tree is, because the walker waits while the workers catch up.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::base {

class WorkPool {
 public:
  // threads == 0 means one per core; threads == 1 runs every job on the submitting thread, at once.
  // capacity == 0 means four jobs per thread.
  explicit WorkPool(unsigned threads, size_t capacity = 0);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues a job, waiting while the queue is full. Jobs must not throw; an escaping exception
  // terminates the process, so callers catch inside the job and record the outcome themselves.
  // A job submitted `first` goes ahead of every job still queued.
  void submit(std::function<void()> job, bool first = false);
  // Waits until every queued job has finished; the pool stays usable.
  void wait();
  unsigned threads() const { return workers_.empty() ? 1 : static_cast<unsigned>(workers_.size()); }

  static unsigned resolveThreads(unsigned requested);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable jobReady_;
  std::condition_variable spaceFree_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  size_t capacity_;
  size_t running_ = 0;
  size_t idleWorkers_ = 0;        // workers waiting for a job
  size_t blockedSubmitters_ = 0;  // submitters waiting for room
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace qv::base
