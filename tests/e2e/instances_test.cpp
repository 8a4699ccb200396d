// The running-instance guard, end to end, with real processes: copies of the test host program
// running as the application's main executable.
#include <stdio.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "support/installfixture.h"

namespace qvtest {
namespace {

class Instances : public InstallTest {
 protected:
  // A second copy of the application elsewhere, as an installed copy would be.
  std::string installedCopy() const {
    makeDirs(systemFolder());
    SampleApp app = sampleApp();
    return makeSampleApp(systemFolder(), app);
  }
  static std::string mainExecutable(const std::string& bundle) { return bundle + "/Contents/MacOS/Sample"; }
  // The executable signed ad hoc on its own, its signature in the file's own attributes, as a
  // Mach-O executable carries its signature inside the file: the identifier stays with the file
  // when its bundle goes.
  static void signExecutable(const std::string& exe, const std::string& identifier = QV_BUNDLE_ID) {
    Command c;
    c.program = QV_CODESIGN_TOOL;
    c.argv = {c.program, "sign", "--xattr", "--identifier", identifier, exe};
    c.env = baseEnvironment("/nonexistent");
    ProcessResult r = runProcess(c);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  // Status 10 with nothing at all on either stream, and nothing made on disk.
  void expectBlocked(const std::function<ProcessResult()>& run) const {
    std::string before = snapshot(scratch.path()) + snapshot(sysroot.root());
    ProcessResult r = run();
    EXPECT_EQ(r.status, 10) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(snapshot(scratch.path()) + snapshot(sysroot.root()), before) << "the run changed the disk";
  }
};

TEST_F(Instances, TheHostThatStartedTheToolDoesNotCount) {
  std::string bundle = makeApp();
  EXPECT_TRUE(passedInspection(runHost(bundle)));
}

TEST_F(Instances, ACopyRunningFromTheDestinationCounts) {
  std::string bundle = makeApp();
  auto running = startInstance(mainExecutable(installedCopy()));
  expectBlocked([&] { return runHost(bundle); });
}

TEST_F(Instances, TwoCopiesRunningOneTheParentTheOtherCounts) {
  std::string bundle = makeApp();
  SampleApp second = sampleApp();
  second.bundleName = "Second.app";
  auto running = startInstance(mainExecutable(makeApp(second)));
  expectBlocked([&] { return runHost(bundle); });
}

TEST_F(Instances, StartedFromAShellEveryInstanceCounts) {
  std::string bundle = makeApp();
  auto running = startInstance(mainExecutable(bundle));
  // The test process is the parent here.
  expectBlocked([&] { return runTool(toolIn(bundle)); });
  // The host alive but with a shell between it and the tool: the host itself counts.
  running.reset();
  expectBlocked([&] { return runHost(bundle, "shell"); });
}

TEST_F(Instances, AnExitedInstanceLeftAsAZombieDoesNotCount) {
  std::string bundle = makeApp();
  std::string copy = installedCopy();
  Command s = command(mainExecutable(copy));
  s.argv = {s.program, "exit"};
  BackgroundProcess zombie(s);
  ASSERT_TRUE(zombie.waitUntilZombie());
  EXPECT_TRUE(passedInspection(runTool(toolIn(bundle))));
  EXPECT_EQ(zombie.wait(), 0);
}

TEST_F(Instances, ProcessesThatAreNotTheMainExecutableOfThisApplicationDoNotCount) {
  std::string bundle = makeApp();
  struct Case {
    const char* what;
    std::string relative;  // where a copy of the host program runs from, inside a copy of the app
  };
  const Case cases[] = {
      {"a helper beside the main executable", "Contents/MacOS/Helper"},
      {"the main executable's name in another folder", "Contents/Helpers/Sample"},
      {"the main executable's name at the bundle root", "Sample"},
  };
  std::string copy = installedCopy();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string exe = copy + "/" + c.relative;
    makeDirs(exe.substr(0, exe.rfind('/')));
    copyFileTo(QV_TEST_HOST, exe, 0755);
    auto running = startInstance(exe);
    EXPECT_TRUE(passedInspection(runTool(toolIn(bundle))));
  }

  // The main executable of an application with another identifier.
  SampleApp other = sampleApp();
  other.bundleName = "Other.app";
  other.identifier = "com.example.other";
  auto running = startInstance(mainExecutable(makeApp(other)));
  EXPECT_TRUE(passedInspection(runTool(toolIn(bundle))));
}

// Run as root, the tool counts root's instances only: another user's process posing as one (its
// own copy of the application, in a place anyone may read) stops nothing.
TEST_F(Instances, AnotherUsersProcessIsNoInstance) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  std::string bundle = makeApp();
  std::string exe = mainExecutable(installedCopy());
  Command s = command(exe);
  s.argv = {exe, "sleep"};
  s.asUser = 4242;
  BackgroundProcess other(s);
  ASSERT_TRUE(other.waitForExe(exe));
  EXPECT_TRUE(passedInspection(runTool(toolIn(bundle))));
}

// An instance still running after its executable was replaced, or after its whole copy was
// swapped away and removed (as an install of a newer copy by the instance itself leaves it), is
// still running, and still counts.
TEST_F(Instances, AnInstanceWhoseExecutableWasReplacedOrRemovedStillCounts) {
  std::string bundle = makeApp();
  struct Case {
    const char* what;
    std::function<void(const std::string& copy)> change;
  };
  const Case cases[] = {
      {"its executable replaced",
       [](const std::string& copy) {
         std::string exe = mainExecutable(copy);
         copyFileTo(QV_TEST_HOST, exe + ".new", 0755);
         ASSERT_EQ(::rename((exe + ".new").c_str(), exe.c_str()), 0);
       }},
      {"its copy swapped away and removed",
       [this](const std::string& copy) {
         std::string away = systemFolder() + "/.away";
         makeDirs(away);
         ASSERT_EQ(::rename(copy.c_str(), (away + "/Sample.app").c_str()), 0);
         installedCopy();
         removeTree(away);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sysroot.reset();
    std::string copy = installedCopy();
    signExecutable(mainExecutable(copy));
    auto running = startInstance(mainExecutable(copy));
    c.change(copy);
    expectBlocked([&] { return runTool(toolIn(bundle)); });
  }
}

// A process whose executable was deleted, its copy removed and another copy made at the same path
// since (by anybody who may write the folder), is judged by the file it runs alone: that file,
// unsigned or signed as another application, makes no instance, whatever the new copy's
// Info.plist says.
TEST_F(Instances, ACopyMadeAtADeletedExecutablesPathDoesNotMakeItsProcessAnInstance) {
  std::string bundle = makeApp();
  struct Case {
    const char* what;
    std::optional<std::string> signedAs;  // none: unsigned
  };
  const Case cases[] = {{"unsigned", std::nullopt}, {"signed as another application", "com.example.other"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sysroot.reset();
    std::string copy = installedCopy();
    if (c.signedAs) signExecutable(mainExecutable(copy), *c.signedAs);
    auto running = startInstance(mainExecutable(copy));
    removeTree(copy);
    installedCopy();
    EXPECT_TRUE(passedInspection(runTool(toolIn(bundle))));
  }
}

}  // namespace
}  // namespace qvtest
