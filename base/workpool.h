// A small fixed pool of worker threads with a bounded job queue, and parallelFor, which runs a
// numbered set of jobs on several threads and hands the first failure back to its caller.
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

// One job of a parallelFor: job(index) returns true when it succeeded, false when it failed with
// nothing to carry (the caller knows why, say a file that ended early), or throws.
using IndexJob = std::function<bool(size_t index)>;

// Runs job(i) for every i in [0, count), the calling thread and the pool's workers claiming indices
// in increasing order, and returns once every claimed job has finished. The verdict is the one a
// plain loop would reach: once job(i) has failed no index after i is started, every index before i
// still runs, and the failure kept is the first in index order, whichever thread met it first.
// Returns false when that failure is a job's false, rethrows it when it is a job's exception (this
// is where a worker's exception crosses to its caller), true when nothing failed.
//
// The calling thread takes part, so a job of `pool` may itself call parallelFor on it. On a pool of
// one thread the jobs run on the calling thread, in order.
[[nodiscard]] bool parallelFor(WorkPool& pool, size_t count, const IndexJob& job);

// The same on up to `threads` threads started for the call (0: one per core), the calling thread
// one of them, never more threads than jobs. A thread that cannot be started leaves its share to
// the others.
[[nodiscard]] bool parallelFor(unsigned threads, size_t count, const IndexJob& job);

// The same, each thread first making its own job with makeJob (its buffers, its digests). The
// calling thread makes its own before any other thread starts, and a failure there is thrown
// before any job runs; another thread whose makeJob throws leaves its share to the others.
[[nodiscard]] bool parallelForEachThread(unsigned threads, size_t count, const std::function<IndexJob()>& makeJob);

}  // namespace qv::base
