#include "base/workpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using qv::base::WorkPool;

namespace {

// Every job runs exactly once, whatever the pace of the submitter against the workers: one that
// outruns them (it waits for the queue to drain), one that submits into idle workers, and the
// inline pool of one thread.
TEST(WorkPool, EveryJobRunsOnceWhetherTheSubmitterOrTheWorkersAreAhead) {
  struct Case {
    const char* name;
    unsigned threads;
    size_t capacity;
    int jobs;
    std::chrono::microseconds jobTime, submitGap;
  };
  const Case cases[] = {
      {"submitter ahead, queue of one", 2, 1, 200, std::chrono::microseconds(50), std::chrono::microseconds(0)},
      {"submitter ahead, default queue", 3, 0, 500, std::chrono::microseconds(20), std::chrono::microseconds(0)},
      {"workers ahead, idle between jobs", 2, 0, 50, std::chrono::microseconds(0), std::chrono::microseconds(500)},
      {"inline", 1, 0, 100, std::chrono::microseconds(0), std::chrono::microseconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::atomic<int>> runs(static_cast<size_t>(c.jobs));
    {
      WorkPool pool(c.threads, c.capacity);
      for (int i = 0; i < c.jobs; ++i) {
        pool.submit([&runs, i, &c] {
          if (c.jobTime.count()) std::this_thread::sleep_for(c.jobTime);
          runs[static_cast<size_t>(i)].fetch_add(1);
        });
        if (c.submitGap.count()) std::this_thread::sleep_for(c.submitGap);
      }
      pool.wait();
      for (int i = 0; i < c.jobs; ++i) ASSERT_EQ(runs[static_cast<size_t>(i)].load(), 1) << "job " << i;

      // Still usable after a wait, and the destructor drains what is left.
      for (int i = 0; i < c.jobs; ++i) pool.submit([&runs, i] { runs[static_cast<size_t>(i)].fetch_add(1); });
    }
    for (int i = 0; i < c.jobs; ++i) ASSERT_EQ(runs[static_cast<size_t>(i)].load(), 2) << "job " << i;
  }
}

}  // namespace
