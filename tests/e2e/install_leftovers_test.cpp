// Staging directories of killed runs: a later run removes them, and never the staging directory of
// a run that is still alive.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <thread>

#include "platform/error.h"
#include "support/stagefixture.h"

namespace qvtest {
namespace {

class InstallLeftovers : public InstallRunTest {};

// Rounds of runs at once, some of them killed at random moments of their run; the others must end
// as runs that overlap do (installed, or refused because another run changed the destination
// first), which a run whose staging directory was taken away could not. Leftovers that are not
// a killed run's of this user stay: another user's, and names the template never makes.
TEST_F(InstallLeftovers, KilledRunsLeaveNothingOnceAnotherRunHasRunAndLiveRunsAreNeverHarmed) {
  makeDirs(systemFolder(), 0755);
  const std::string busy = qv::posixError(EBUSY).description + "\n";
  const std::string taken = qv::posixError(EEXIST).description + "\n";
  const std::string hostA = makeSignedApp(scratch / "a", Payload{"A", 40, 64 * 1024});
  const std::string hostB = makeSignedApp(scratch / "b", Payload{"B", 40, 64 * 1024});
  const std::string digestA = treeDigest(hostA), digestB = treeDigest(hostB);
  const std::vector<std::string> strangers = {".quorvel-install.Others", ".quorvel-install.abc"};
  for (const auto& name : strangers) makeDirs(systemFolder() + "/" + name + "/inside", 0755);
  chownTree(systemFolder() + "/" + strangers[0], kNobody, kNobody);

  // 10: an instance of the application was running meanwhile (another test's, on a shared
  // machine); such a run stopped before staging and is simply run again.
  auto runToTheEnd = [&](const std::string& host) {
    ProcessResult r;
    for (int attempt = 0; attempt < 20; ++attempt) {
      r = runTool(toolIn(host));
      if (r.status != 10) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return r;
  };

  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(runToTheEnd(hostA).status, 0);
  const auto whole = std::chrono::steady_clock::now() - started;

  std::mt19937 random(20261213);
  constexpr int kRounds = 10;
  int killed = 0, leftBehind = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round % 4 == 3) removeTree(systemDestination());  // now and then a first install
    // Two runs killed at random moments, two left to run to the end beside them.
    constexpr int kKilled = 2, kLive = 2;
    std::vector<std::unique_ptr<BackgroundProcess>> doomed;
    std::vector<std::thread> threads;
    std::vector<ProcessResult> live(kLive);
    for (int i = 0; i < kKilled; ++i)
      doomed.push_back(std::make_unique<BackgroundProcess>(command(toolIn(i % 2 ? hostB : hostA))));
    for (int i = 0; i < kLive; ++i)
      threads.emplace_back([&, i] { live[static_cast<size_t>(i)] = runTool(toolIn(i % 2 ? hostA : hostB)); });
    for (auto& run : doomed) {
      auto delay = std::chrono::duration_cast<std::chrono::microseconds>(
          whole * std::uniform_real_distribution<double>(0.0, 1.5)(random));
      pid_t pid = run->pid();
      threads.emplace_back([pid, delay] {
        std::this_thread::sleep_for(delay);
        ::kill(pid, SIGKILL);
      });
    }
    for (auto& t : threads) t.join();
    for (auto& run : doomed)
      if (run->wait() == 128 + SIGKILL) ++killed;
    for (const ProcessResult& r : live) {
      // A run whose staging directory was taken away would fail with some other error. 10: an
      // instance of the application was running meanwhile (another test's, on a shared machine).
      if (r.status == 0 || r.status == 10) {
        EXPECT_EQ(r.err, "");
      } else {
        EXPECT_TRUE(r.status == 20 && (r.err == busy || r.err == taken)) << r.status << ": " << r.err;
      }
    }
    std::string now = treeDigest(systemDestination());
    EXPECT_TRUE(now == "absent" || now == digestA || now == digestB) << "the destination is no complete copy";
    leftBehind += static_cast<int>(stagingLeftovers(systemFolder()).size()) - static_cast<int>(strangers.size());
  }

  // Live runs report what stopped them; a stolen staging directory would show as another error.
  for (int i = 0; i < 4; ++i) {
    ProcessResult r = runToTheEnd(i % 2 ? hostB : hostA);
    EXPECT_TRUE(r.status == 0 || r.err == busy || r.err == taken) << r.status << ": " << r.err;
  }
  ProcessResult last = runToTheEnd(hostA);
  EXPECT_EQ(last.status, 0) << last.err;
  EXPECT_EQ(stagingLeftovers(systemFolder()), strangers) << "a killed run's staging directory is still there";
  EXPECT_EQ(treeDigest(systemDestination()), digestA);
  EXPECT_GE(killed, kRounds) << "too few runs were killed part way to tell anything";
  std::printf("%d runs killed; staging directories found after the rounds, summed: %d\n", killed, leftBehind);
}

// Runs at once, none killed, each of whose staging directory would be a "leftover" to the others
// if locks were not honoured: every one ends as overlapping runs do, and nothing is left.
TEST_F(InstallLeftovers, RunsAtOnceNeverTakeEachOthersStagingDirectory) {
  const std::string busy = qv::posixError(EBUSY).description + "\n";
  const std::string taken = qv::posixError(EEXIST).description + "\n";
  makeDirs(systemFolder(), 0755);
  std::vector<std::string> hosts;
  for (int i = 0; i < 6; ++i)
    hosts.push_back(makeSignedApp(scratch / ("h" + std::to_string(i)), Payload{std::to_string(i), 30, 32 * 1024}));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<ProcessResult> results(hosts.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < hosts.size(); ++i) threads.emplace_back([&, i] { results[i] = runTool(toolIn(hosts[i])); });
    for (auto& t : threads) t.join();
    int installed = 0;
    for (const auto& r : results) {
      if (r.status == 0) {
        ++installed;
        EXPECT_EQ(r.err, "");
      } else if (r.status == 10) {  // another test's instance of the application was running
        EXPECT_EQ(r.err, "");
      } else {
        EXPECT_TRUE(r.status == 20 && (r.err == busy || r.err == taken)) << r.status << ": " << r.err;
      }
    }
    EXPECT_EQ(stagingLeftovers(systemFolder()), std::vector<std::string>{});
  }
}

// Folders of the run's own user and named as the template names, which no run of this tool made:
// an application renamed to a staging name by somebody who may rename items in the destination
// folder (but not delete what is in them), and a killed run's folder copied elsewhere and back.
// Neither carries the mark a run writes into its own when it makes it, and neither loses anything.
TEST_F(InstallLeftovers, FoldersThisToolDidNotMakeAreNeverRemoved) {
  makeDirs(systemFolder(), 0755);
  const std::string host = makeSignedApp(scratch / "host");
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> make;
  };
  const Case cases[] = {
      {"an application renamed to a staging name",
       [&](const std::string& path) {
         std::string app = makeSignedApp(scratch / "renamed", Payload{"other app"});
         ASSERT_EQ(::rename(app.c_str(), path.c_str()), 0);
       }},
      {"a folder with a mark that names another folder",
       [&](const std::string& path) {
         makeDirs(path + "/Sample.app/Contents", 0700);
         writeFile(path + "/.origin", "1:2\n", 0600);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string stranger = systemFolder() + "/.quorvel-install.Strang";
    c.make(stranger);
    const std::string before = treeDigest(stranger);
    ProcessResult r = runTool(toolIn(host));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(treeDigest(stranger), before) << "a folder the tool did not make was removed or changed";
    removeTree(stranger);
    removeTree(systemDestination());
  }
}

// A folder mounted on a staging name (here a bind mount of a folder elsewhere) is another file
// system's, or another place's: the sweep never enters it, whatever it holds.
TEST_F(InstallLeftovers, TheSweepNeverEntersAnotherMount) {
  makeDirs(systemFolder(), 0755);
  const std::string host = makeSignedApp(scratch / "host");
  const std::string elsewhere = scratch / "elsewhere";
  makeDirs(elsewhere + "/inside/deeper", 0700);
  writeFile(elsewhere + "/inside/deeper/keep.txt", "keep\n", 0600);
  ::chmod(elsewhere.c_str(), 0700);
  const std::string before = treeDigest(elsewhere);
  const std::string mountPoint = systemFolder() + "/.quorvel-install.Mount1";
  makeDirs(mountPoint, 0700);
  std::string unavailable;
  const int status = inPrivateMountNamespace(
      [&] {
        if (::mount(elsewhere.c_str(), mountPoint.c_str(), nullptr, MS_BIND, nullptr) != 0) {
          std::fprintf(stderr, "bind mount: %s\n", std::strerror(errno));
          return 2;
        }
        ProcessResult r = runTool(toolIn(host));
        if (r.status != 0) std::fprintf(stderr, "the install ended with %d: %s\n", r.status, r.err.c_str());
        return r.status == 0 ? 0 : 1;
      },
      &unavailable);
  if (status < 0) GTEST_SKIP() << unavailable;
  EXPECT_EQ(status, 0) << "the install failed";
  EXPECT_EQ(treeDigest(elsewhere), before) << "the sweep removed what a mount on a staging name held";
}

}  // namespace
}  // namespace qvtest
