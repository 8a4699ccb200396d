// Runs that overlap, and runs killed part way: the destination holds one complete copy at every
// moment, never a half-made one.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "platform/error.h"
#include "support/stagefixture.h"

namespace qvtest {
namespace {

class InstallConcurrency : public InstallRunTest {};

TEST_F(InstallConcurrency, RunsAtOnceEachEndWithTheirOwnOutcomeAndLeaveOneCompleteCopy) {
  const std::string busy = qv::posixError(EBUSY).description + "\n";
  const std::string taken = qv::posixError(EEXIST).description + "\n";
  struct Case {
    int runs;
    bool update;
    bool viaHost;  // each run started by its own host program, which the others see as an instance
  };
  const Case cases[] = {{2, false, false}, {2, true, false}, {8, false, false}, {8, true, false}, {8, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.runs) + " runs, " + (c.update ? "update" : "first install") +
                 (c.viaHost ? ", each started by its host" : ", started directly"));
    sysroot.reset();
    makeDirs(systemFolder(), 0755);
    std::string earlierDigest = "absent";
    if (c.update) earlierDigest = treeDigest(makeSignedApp(systemFolder(), Payload{"old"}));
    removeTree(scratch / "hosts");
    std::vector<std::string> hosts, digests;
    for (int i = 0; i < c.runs; ++i) {
      hosts.push_back(makeSignedApp(scratch / ("hosts/" + std::to_string(i)), Payload{std::to_string(i)}));
      digests.push_back(treeDigest(hosts.back()));
    }

    std::vector<ProcessResult> results(static_cast<size_t>(c.runs));
    {
      std::vector<std::thread> threads;
      for (int i = 0; i < c.runs; ++i)
        threads.emplace_back([&, i] {
          results[static_cast<size_t>(i)] =
              c.viaHost ? runHost(hosts[static_cast<size_t>(i)]) : runTool(toolIn(hosts[static_cast<size_t>(i)]));
        });
      for (auto& t : threads) t.join();
    }

    std::set<std::string> installed;
    int succeeded = 0;
    for (int i = 0; i < c.runs; ++i) {
      const ProcessResult& r = results[static_cast<size_t>(i)];
      SCOPED_TRACE("run " + std::to_string(i));
      if (r.status == 0) {
        ++succeeded;
        EXPECT_EQ(r.out, systemDestination() + "\n");
        EXPECT_EQ(r.err, "");
        installed.insert(digests[static_cast<size_t>(i)]);
      } else if (r.status == 10) {
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
      } else {
        EXPECT_EQ(r.status, 20);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err == busy || r.err == taken) << r.err;
      }
    }
    std::string now = treeDigest(systemDestination());
    if (succeeded == 0) {
      EXPECT_EQ(now, earlierDigest) << "nothing was installed, yet the destination changed";
    } else {
      EXPECT_TRUE(installed.count(now)) << "the destination is not the copy of a run that reported success";
    }
    if (!c.viaHost) {
      EXPECT_GE(succeeded, 1) << "with nobody else running, some run must install";
    }
    EXPECT_EQ(stagingLeftovers(systemFolder()), std::vector<std::string>{});
  }
}

// SIGKILL at moments spread over the whole run: as the staging directory is made, part way through
// the copy, as the copy is complete and its check begins, at moments spread over the copy, the
// check and the flush, and right after the rename while the earlier copy is being removed. A killed run cannot clean
// up, so its staging directory staying behind is expected; the destination must still be either the complete earlier
// copy or the complete new one.
TEST_F(InstallConcurrency, ARunKilledAtAnyMomentLeavesTheEarlierOrTheNewCopyWhole) {
  makeDirs(systemFolder(), 0755);
  Payload a{"A", 60, 64 * 1024}, b{"B", 60, 64 * 1024};
  const std::string hostA = makeSignedApp(scratch / "a", a), hostB = makeSignedApp(scratch / "b", b);
  const std::string digestA = treeDigest(hostA), digestB = treeDigest(hostB);

  // How long one whole run takes here, only to spread the timed moments over it.
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(runTool(toolIn(hostA)).status, 0);
  const auto whole = std::chrono::steady_clock::now() - started;

  enum class Moment { timed, stagingMade, duringCopy, copied, renamed };
  // What a killed run had got to, told by what it left.
  enum Reached { copying, copied, swapped, reachedCount };
  int reached[reachedCount] = {};
  std::mt19937 random(20261213);
  int killed = 0;
  for (int i = 0; i < 80 && killed < 24; ++i) {
    SCOPED_TRACE("moment " + std::to_string(i));
    std::string was = treeDigest(systemDestination());
    if (i % 7 == 3) {  // now and then a first install
      removeTree(systemDestination());
      was = "absent";
    }
    const std::string host = was == digestA ? hostB : hostA;
    const std::string willBe = host == hostA ? digestA : digestB;
    const Moment moment = i % 6 == 1   ? Moment::stagingMade
                          : i % 6 == 2 ? Moment::duringCopy
                          : i % 6 == 4 ? Moment::copied
                          : i % 6 == 5 ? Moment::renamed
                                       : Moment::timed;

    int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, systemFolder().c_str(), IN_CREATE | IN_MOVED_TO), 0);
    std::unique_ptr<BackgroundProcess> run;
    std::atomic<pid_t> pid{0};
    std::unique_ptr<OpenGate> gate;
    if (moment == Moment::duringCopy) {
      gate = std::make_unique<OpenGate>(gateFile(host), [&] {
        while (pid == 0) std::this_thread::yield();
        ::kill(pid, SIGKILL);
      });
      if (!gate->unavailable().empty()) GTEST_SKIP() << gate->unavailable();
    }
    run = std::make_unique<BackgroundProcess>(command(toolIn(host)));
    pid = run->pid();
    if (moment == Moment::timed) {
      std::uniform_real_distribution<double> fraction(0.0, 1.0);
      std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(whole * fraction(random)));
    } else if (moment != Moment::duringCopy) {
      // Kill as soon as the event is seen; give up when the run ends without it. The copy sets the
      // staged bundle's own mode and times last, so an attribute change of it in the staging
      // directory means the copy is complete.
      alignas(inotify_event) char buf[4096];
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      for (bool seen = false; !seen;) {
        if (std::chrono::steady_clock::now() > giveUp) {
          ADD_FAILURE() << "the run neither got there nor ended within a minute";
          break;
        }
        struct pollfd p = {watch, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) {
          // An unreaped run still answers kill(pid, 0); ask whether it has exited instead.
          if (run->hasExited()) break;
          continue;
        }
        ssize_t n = ::read(watch, buf, sizeof buf);
        for (ssize_t off = 0; n > 0 && off < n;) {
          auto* ev = reinterpret_cast<inotify_event*>(buf + off);
          std::string name = ev->len ? ev->name : "";
          bool staging = name.rfind(".quorvel-install.", 0) == 0;
          if (moment == Moment::stagingMade && (ev->mask & IN_CREATE) && staging) seen = true;
          if (moment == Moment::renamed && (ev->mask & IN_MOVED_TO)) seen = true;
          if (moment == Moment::copied && (ev->mask & IN_CREATE) && staging)
            ::inotify_add_watch(watch, (systemFolder() + "/" + name).c_str(), IN_ATTRIB);
          if (moment == Moment::copied && (ev->mask & IN_ATTRIB) && name == "Sample.app") seen = true;
          off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
      }
    }
    ::kill(run->pid(), SIGKILL);
    int status = run->wait();
    gate.reset();
    ::close(watch);

    std::string now = treeDigest(systemDestination());
    EXPECT_TRUE(now == was || now == willBe) << "the destination is neither the earlier nor the new copy";
    auto leftovers = stagingLeftovers(systemFolder());
    if (status == 128 + SIGKILL) {
      ++killed;
      std::string staged =
          leftovers.empty() ? "absent" : treeDigest(systemFolder() + "/" + leftovers[0] + "/Sample.app");
      if (now == willBe && was != willBe)
        ++reached[swapped];
      else if (staged == willBe)
        ++reached[copied];
      else
        ++reached[copying];
    } else {
      EXPECT_EQ(status, 0) << "a run that was not killed must have installed";
      EXPECT_EQ(now, willBe);
    }
    for (const auto& name : leftovers) removeTree(systemFolder() + "/" + name);
  }
  EXPECT_GE(killed, 20) << "too few runs were killed part way to tell anything";
  EXPECT_GE(reached[copying], 1) << "no run was killed during its copy";
  EXPECT_GE(reached[copied], 1) << "no run was killed between its copy and its rename";
  EXPECT_GE(reached[swapped], 1) << "no run was killed after its rename";
  std::printf("killed runs: %d during the copy, %d between copy and rename, %d after the rename\n", reached[copying],
              reached[copied], reached[swapped]);
}

}  // namespace
}  // namespace qvtest
