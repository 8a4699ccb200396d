// Running applications found in /proc, with real processes. The identifier is unique to this test
// process, so the end-to-end tests running beside it never see these instances.
#include "platform/runningapps.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/qvtest.h"

namespace qv {
namespace {

using qvtest::BackgroundProcess;
using qvtest::Command;
using qvtest::makeDirs;
using qvtest::plistString;
using qvtest::ScratchDir;
using qvtest::writeFile;
using qvtest::xmlPlist;

class RunningApps : public ::testing::Test {
 protected:
  RunningApps() : d(0755), id("com.quorvel.unit-test." + std::to_string(::getpid())) {}

  // A bundle whose main executable is a copy of the test host.
  std::string makeBundle(const std::string& name, const std::string& identifier, const std::string& executable,
                         const std::string& layout = "Contents/MacOS") {
    std::string bundle = d / name;
    std::string folder = layout.empty() ? bundle : bundle + "/" + layout;
    makeDirs(folder);
    std::string plistDir = layout == "Contents/MacOS" ? bundle + "/Contents" : bundle;
    writeFile(plistDir + "/Info.plist", xmlPlist({{"CFBundleIdentifier", plistString(identifier)},
                                                  {"CFBundleExecutable", plistString(executable)}}));
    qvtest::copyFileTo(QV_TEST_HOST, folder + "/" + executable, 0755);
    return folder + "/" + executable;
  }
  std::unique_ptr<BackgroundProcess> start(const std::string& exe, const std::string& mode = "sleep") {
    Command s;
    s.program = exe;
    s.argv = {exe, mode};
    s.env = qvtest::baseEnvironment(d.path());
    auto p = std::make_unique<BackgroundProcess>(s);
    if (mode == "sleep") {
      EXPECT_TRUE(p->waitForExe(exe));
    }
    return p;
  }
  // Signs the executable alone, its signature in the file's own attributes, as a Mach-O executable
  // carries its signature inside the file: the identifier stays with the file whatever happens to
  // its bundle.
  static void signExecutable(const std::string& exe, const std::string& identifier) {
    Command c;
    c.program = QV_CODESIGN_TOOL;
    c.argv = {c.program, "sign", "--xattr", "--identifier", identifier, exe};
    c.env = qvtest::baseEnvironment("/nonexistent");
    qvtest::ProcessResult r = qvtest::runProcess(c);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  std::vector<int> pids(const std::string& identifier) {
    std::vector<int> out;
    for (const auto& app : runningApplicationsWithBundleIdentifier(identifier)) out.push_back(app.processIdentifier);
    return out;
  }

  ScratchDir d;
  std::string id;
};

TEST_F(RunningApps, MainExecutablesOfBundlesWithTheIdentifierInAscendingOrder) {
  std::string exe = makeBundle("Sample.app", id, "Sample");
  std::string second = makeBundle("Second.app", id, "Other Name");
  EXPECT_TRUE(pids(id).empty());
  auto a = start(exe);
  auto b = start(second);
  auto c = start(exe);
  std::vector<int> expected = {a->pid(), b->pid(), c->pid()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(pids(id), expected);
  EXPECT_TRUE(pids(id + ".other").empty());
  std::string upper = id;
  upper[0] = 'C';
  EXPECT_TRUE(pids(upper).empty()) << "identifiers compare exactly";
  b.reset();  // killed and reaped: gone from the list
  expected = {a->pid(), c->pid()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(pids(id), expected);
}

TEST_F(RunningApps, OtherExecutablesOfTheBundleAreNotInstances) {
  std::string exe = makeBundle("Sample.app", id, "Sample");
  std::string bundle = d / "Sample.app";
  struct Case {
    const char* what;
    std::string path;
  };
  const Case cases[] = {
      {"a helper beside the main executable", bundle + "/Contents/MacOS/Helper"},
      {"the main executable's name in another folder", bundle + "/Contents/Helpers/Sample"},
      {"the main executable's name at the root", bundle + "/Sample"},
      {"a nested folder below MacOS", bundle + "/Contents/MacOS/Sub/Sample"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    makeDirs(c.path.substr(0, c.path.rfind('/')));
    qvtest::copyFileTo(QV_TEST_HOST, c.path, 0755);
    auto p = start(c.path);
    EXPECT_TRUE(pids(id).empty());
  }
  // A flat bundle has no Contents/MacOS, so its executable is never a main executable here.
  std::string flat = makeBundle("Flat.app", id, "Flat", "");
  auto p = start(flat);
  EXPECT_TRUE(pids(id).empty());
}

TEST_F(RunningApps, ProcessesThatCannotBeInspectedAreLeftOut) {
  std::string exe = makeBundle("Sample.app", id, "Sample");
  auto running = start(exe);  // root's process
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(qvtest::kNobody) != 0 || ::setuid(qvtest::kNobody) != 0) ::_exit(99);
    ::_exit(static_cast<int>(runningApplicationsWithBundleIdentifier(id).size()));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(pids(id).size(), 1u);
}

// The list is this user's session: a process of another user counts for nothing, whatever it runs
// and wherever from.
TEST_F(RunningApps, OnlyProcessesOfThisUserAreListed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  std::string exe = makeBundle("Sample.app", id, "Sample");
  Command s;
  s.program = exe;
  s.argv = {exe, "sleep"};
  s.env = qvtest::baseEnvironment(d.path());
  s.asUser = 4242;
  BackgroundProcess other(s);
  ASSERT_TRUE(other.waitForExe(exe));
  EXPECT_TRUE(pids(id).empty()) << "another user's process was listed";
  auto mine = start(exe);
  EXPECT_EQ(pids(id), std::vector<int>{mine->pid()});
}

// Once its executable is deleted or replaced, a process is judged by the file it runs, whose
// signature can still be read through the process: an earlier copy swapped away under a running
// instance still counts. Whatever bundle stands at the old path by now (the one that was there, or
// one anybody who may write the folder around it put there, naming the identifier) is not asked.
TEST_F(RunningApps, AProcessWhoseExecutableWasDeletedOrReplacedCountsByItsOwnSignatureAlone) {
  struct Change {
    const char* what;
    std::function<void(const std::string& bundle, const std::string& exe)> change;
  };
  const Change changes[] = {
      {"deleted", [](const std::string&, const std::string& exe) { ASSERT_EQ(::unlink(exe.c_str()), 0); }},
      {"replaced by a new copy",
       [](const std::string&, const std::string& exe) {
         qvtest::copyFileTo(QV_TEST_HOST, exe + ".new", 0755);
         ASSERT_EQ(::rename((exe + ".new").c_str(), exe.c_str()), 0);
       }},
      {"its bundle removed and another made at its path",
       [this](const std::string& bundle, const std::string&) {
         qvtest::removeTree(bundle);
         makeBundle(bundle.substr(bundle.rfind('/') + 1), id, "Sample");
       }},
  };
  struct Signature {
    const char* what;
    std::optional<std::string> identifier;  // none: unsigned
    bool listed;
  };
  const Signature signatures[] = {
      {"signed with the identifier", id, true},
      {"signed with another identifier", id + ".other", false},
      {"unsigned", std::nullopt, false},
  };
  int n = 0;
  for (const Change& c : changes) {
    for (const Signature& sig : signatures) {
      SCOPED_TRACE(std::string(c.what) + ", " + sig.what);
      const std::string name = "Sample" + std::to_string(n++) + ".app";
      std::string exe = makeBundle(name, id, "Sample");
      if (sig.identifier) signExecutable(exe, *sig.identifier);
      auto running = start(exe);
      c.change(d / name, exe);
      char now[4096];
      ssize_t got = ::readlink(("/proc/" + std::to_string(running->pid()) + "/exe").c_str(), now, sizeof now);
      EXPECT_EQ(std::string(now, got > 0 ? static_cast<size_t>(got) : 0), exe + " (deleted)");
      EXPECT_EQ(pids(id), sig.listed ? std::vector<int>{running->pid()} : std::vector<int>{});
    }
  }
}

TEST_F(RunningApps, TerminatedMeansGoneOrZombie) {
  // A name with ") Z (" inside, which a careless reading of /proc/PID/stat takes for a zombie.
  std::string exe = makeBundle("Odd.app", id, "a) Z (b");
  auto alive = start(exe);
  EXPECT_FALSE(isTerminated(alive->pid()));

  auto exited = start(exe, "exit");
  ASSERT_TRUE(exited->waitUntilZombie());
  EXPECT_TRUE(isTerminated(exited->pid()));
  int pid = exited->pid();
  exited->wait();
  EXPECT_TRUE(isTerminated(pid));
  EXPECT_FALSE(isTerminated(::getpid()));
}

}  // namespace
}  // namespace qv
