#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/workpool.h"

using qv::base::IndexJob;
using qv::base::WorkPool;

namespace {

using namespace std::chrono_literals;

// Every way of running a parallelFor, so that each case below holds for all of them.
struct Runner {
  const char* name;
  std::function<bool(size_t count, const IndexJob& job)> run;
  bool serial;  // one thread: jobs run in index order on the calling thread
};

std::vector<Runner> runners() {
  return {
      {"pool of three",
       [](size_t n, const IndexJob& job) {
         WorkPool pool(3);
         return qv::base::parallelFor(pool, n, job);
       },
       false},
      {"pool of one",
       [](size_t n, const IndexJob& job) {
         WorkPool pool(1);
         return qv::base::parallelFor(pool, n, job);
       },
       true},
      {"four threads", [](size_t n, const IndexJob& job) { return qv::base::parallelFor(4, n, job); }, false},
      {"one thread", [](size_t n, const IndexJob& job) { return qv::base::parallelFor(1, n, job); }, true},
      {"four threads, a job each",
       [](size_t n, const IndexJob& job) { return qv::base::parallelForEachThread(4, n, [&] { return job; }); }, false},
  };
}

// How job 5 and job 12 of 20 fail; job 5 fails late (after a sleep) and job 12 at once, so with
// several threads job 12's failure is seen first; job 5's must still be the one reported.
enum class Fails { throws, returnsFalse };
struct Case {
  const char* name;
  Fails early, late;  // job 5, job 12
};

TEST(ParallelFor, TheFirstFailureInIndexOrderWinsWhateverFinishesFirst) {
  const Case cases[] = {
      {"both throw", Fails::throws, Fails::throws},
      {"the earlier returns false", Fails::returnsFalse, Fails::throws},
      {"the later returns false", Fails::throws, Fails::returnsFalse},
      {"both return false", Fails::returnsFalse, Fails::returnsFalse},
  };
  constexpr size_t kJobs = 20, kEarly = 5, kLate = 12;
  for (const Runner& r : runners()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(r.name) + ", " + c.name);
      std::vector<std::atomic<int>> runs(kJobs);
      auto fail = [](Fails how, size_t i) {
        if (how == Fails::throws) throw std::runtime_error("job " + std::to_string(i));
        return false;
      };
      const IndexJob job = [&](size_t i) {
        runs[i].fetch_add(1);
        if (i == kEarly) {
          std::this_thread::sleep_for(20ms);
          return fail(c.early, i);
        }
        if (i == kLate) return fail(c.late, i);
        return true;
      };
      std::string got;
      try {
        got = r.run(kJobs, job) ? "(no failure)" : "false";
      } catch (const std::runtime_error& e) {
        got = e.what();
      }
      EXPECT_EQ(got, c.early == Fails::throws ? "job 5" : "false");
      // Every job before the failure ran, once; none ran twice; on one thread none after it started.
      for (size_t i = 0; i < kJobs; ++i) {
        if (i <= kEarly) {
          EXPECT_EQ(runs[i].load(), 1) << "job " << i;
        } else if (r.serial) {
          EXPECT_EQ(runs[i].load(), 0) << "job " << i;
        } else {
          EXPECT_LE(runs[i].load(), 1) << "job " << i;
        }
      }
    }
  }
}

TEST(ParallelFor, EveryJobRunsOnceWhenNothingFailsAndNoneWhenThereAreNone) {
  for (const Runner& r : runners()) {
    SCOPED_TRACE(r.name);
    for (size_t jobs : {size_t{0}, size_t{1}, size_t{3}, size_t{1000}}) {
      std::vector<std::atomic<int>> runs(jobs);
      std::atomic<size_t> order{0};
      std::atomic<bool> inOrder{true};
      EXPECT_TRUE(r.run(jobs,
                        [&](size_t i) {
                          runs[i].fetch_add(1);
                          if (order.fetch_add(1) != i) inOrder = false;
                          return true;
                        }))
          << jobs << " jobs";
      for (size_t i = 0; i < jobs; ++i) EXPECT_EQ(runs[i].load(), 1) << "job " << i << " of " << jobs;
      if (r.serial) {
        EXPECT_TRUE(inOrder.load()) << jobs << " jobs";
      }
    }
  }
}

// A thread's own job is made on that thread; the calling thread's first, its failure thrown before
// anything runs; a helper whose job cannot be made leaves its share to the others.
TEST(ParallelFor, EachThreadMakesItsOwnJob) {
  const std::thread::id caller = std::this_thread::get_id();
  struct Case {
    const char* name;
    bool callerFails, helpersFail;
  };
  const Case cases[] = {
      {"every thread makes its job", false, false},
      {"the helpers cannot", false, true},
      {"the calling thread cannot", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::atomic<int>> runs(200);
    std::atomic<int> made{0};
    auto makeJob = [&]() -> IndexJob {
      const bool onCaller = std::this_thread::get_id() == caller;
      if (onCaller ? c.callerFails : c.helpersFail) throw std::runtime_error("no job");
      made.fetch_add(1);
      // Each thread's own state: a job that ran on another thread would see the wrong id.
      return [&runs, mine = std::this_thread::get_id()](size_t i) {
        EXPECT_EQ(std::this_thread::get_id(), mine);
        runs[i].fetch_add(1);
        std::this_thread::sleep_for(10us);
        return true;
      };
    };
    if (c.callerFails) {
      EXPECT_THROW((void)qv::base::parallelForEachThread(4, runs.size(), makeJob), std::runtime_error);
      EXPECT_EQ(made.load(), 0);
      for (auto& n : runs) EXPECT_EQ(n.load(), 0);
      continue;
    }
    EXPECT_TRUE(qv::base::parallelForEachThread(4, runs.size(), makeJob));
    if (c.helpersFail) {
      EXPECT_EQ(made.load(), 1);
    }
    for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << "job " << i;
  }
  int made = 0;
  EXPECT_TRUE(qv::base::parallelForEachThread(4, 0, [&]() -> IndexJob {
    ++made;
    return [](size_t) { return true; };
  }));
  EXPECT_EQ(made, 0) << "no job, no thread state";
}

// The calling thread takes part, so jobs of a pool may run a parallelFor on that same pool even
// when every worker is busy doing so.
TEST(ParallelFor, JobsOfAPoolMayUseItsOwnPool) {
  WorkPool pool(2);
  std::atomic<int> total{0};
  std::atomic<int> outer{0};
  for (int k = 0; k < 4; ++k) {
    pool.submit([&] {
      EXPECT_TRUE(qv::base::parallelFor(pool, 50, [&](size_t) {
        total.fetch_add(1);
        return true;
      }));
      outer.fetch_add(1);
    });
  }
  pool.wait();
  EXPECT_EQ(outer.load(), 4);
  EXPECT_EQ(total.load(), 200);
}

}  // namespace
