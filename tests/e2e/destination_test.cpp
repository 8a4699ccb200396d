// Destination choice and inspection, end to end. Which folder was chosen is observed through what
// the run does next: a foreign item put at a candidate destination is refused only when that
// candidate was chosen, and a user folder that did not exist appears only when it was chosen. The
// inspection's whole table of items runs in-process (tests/unit/install_checks_test.cpp); here a
// few show the real tool refusing them.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "platform/error.h"
#include "support/installfixture.h"

namespace qvtest {
namespace {

constexpr const char* kOccupied = "安装位置已有其他应用，请在 Finder 中确认后重试\n";
constexpr const char* kCannotExamine = "无法检查原安装位置\n";

class Destination : public InstallTest {
 protected:
  std::string systemDestination() const { return systemFolder() + "/Sample.app"; }
  std::string userDestination() const { return userFolder() + "/Sample.app"; }

  // An earlier copy of this application (same identifier) at the given folder.
  void placeCopy(const std::string& folder) const {
    makeDirs(folder);
    SampleApp app = sampleApp();
    app.toolRelativePath.clear();
    makeSampleApp(folder, app);
  }
  // A folder there that is another application.
  void placeForeign(const std::string& folder) const {
    makeDirs(folder);
    SampleApp app = sampleApp();
    app.identifier = "com.example.other";
    app.toolRelativePath.clear();
    makeSampleApp(folder, app);
  }
  void expectRefused(const ProcessResult& r, const char* message) const {
    EXPECT_EQ(r.status, 20);
    EXPECT_EQ(r.err, message);
    EXPECT_EQ(r.out, "");
  }
  // Runs and checks the run changed nothing on disk.
  ProcessResult runUnchanged(const std::string& tool, bool asNobody = false) const {
    std::string before = snapshot(scratch.path()) + snapshot(sysroot.root());
    ProcessResult r = runTool(tool, asNobody);
    EXPECT_EQ(snapshot(scratch.path()) + snapshot(sysroot.root()), before) << "the run changed the disk";
    return r;
  }
};

// Which folder a run takes when nothing stands in its way. The user folder does not exist
// beforehand, so it exists afterwards exactly when it was chosen.
TEST_F(Destination, TheFolderChosenWhenNothingIsRefused) {
  const std::string tool = toolIn(makeApp());
  struct Case {
    const char* what;
    std::function<std::string()> arrange;  // lays out the folders; returns the tool to run
    bool userFolderChosen;
  };
  const Case cases[] = {
      {"an earlier copy in the system folder is updated where it is",
       [&] {
         placeCopy(systemFolder());
         return tool;
       },
       false},
      {"no copy anywhere and a writable system folder gives the system folder",
       [&] {
         makeDirs(systemFolder());
         return tool;
       },
       false},
      // A system folder that does not exist is not writable either.
      {"no copy anywhere and no writable system folder gives the user folder, made when missing", [&] { return tool; },
       true},
      {"the host bundle itself at the system destination counts as an earlier copy",
       [&] {
         makeDirs(systemFolder());
         return toolIn(makeSampleApp(systemFolder(), sampleApp()));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sysroot.reset();
    removeTree(userFolder());
    ProcessResult r = runTool(c.arrange());
    EXPECT_TRUE(passedInspection(r));
    EXPECT_EQ(exists(userFolder()), c.userFolderChosen) << "the other folder was chosen";
    if (c.userFolderChosen) {
      EXPECT_FALSE(exists(systemFolder()));
    }
  }
}

TEST_F(Destination, CopyOnlyInTheUserFolderIsUpdatedThereEvenWhenTheSystemFolderIsWritable) {
  std::string tool = toolIn(makeApp());
  makeDirs(systemFolder());
  ASSERT_EQ(::access(systemFolder().c_str(), W_OK), 0);
  placeForeign(userFolder());
  expectRefused(runUnchanged(tool), kOccupied);

  removeTree(userDestination());
  placeCopy(userFolder());
  EXPECT_TRUE(passedInspection(runTool(tool)));
}

TEST_F(Destination, WithCopiesInBothFoldersTheSystemFolderWins) {
  std::string tool = toolIn(makeApp());
  placeCopy(systemFolder());
  placeForeign(userFolder());
  EXPECT_TRUE(passedInspection(runTool(tool)));

  removeTree(systemDestination());
  removeTree(userDestination());
  placeForeign(systemFolder());
  placeCopy(userFolder());
  expectRefused(runUnchanged(tool), kOccupied);
}

TEST_F(Destination, SystemFolderNotWritableForARealUnprivilegedUser) {
  if (!nobodyCanRun()) GTEST_SKIP() << "the scratch system folder is not reachable by the user nobody";
  std::string tool = toolIn(makeApp());
  makeDirs(systemFolder(), 0755);  // root's, so nobody may not write there
  chownTree(home(), kNobody, kNobody);
  ProcessResult r = runTool(tool, true);
  EXPECT_TRUE(passedInspection(r));
  EXPECT_TRUE(exists(userFolder())) << "the user folder was not chosen (or not created)";
  EXPECT_EQ(snapshot(systemFolder()), "");

  // The same run as root, who may write there, takes the system folder.
  removeTree(userFolder());
  EXPECT_TRUE(passedInspection(runTool(tool)));
  EXPECT_FALSE(exists(userFolder()));
}

TEST_F(Destination, ItemsAtTheDestinationThatAreNotThisApplicationAreRefused) {
  std::string bundle = makeApp();
  std::string tool = toolIn(bundle);
  struct Case {
    const char* what;
    std::function<void(const std::string& destination)> place;
  };
  const Case cases[] = {
      {"a plain file", [](const std::string& d) { writeFile(d, "x"); }},
      {"a symbolic link to a copy of this app", [&](const std::string& d) { makeSymlink(bundle, d); }},
      {"a folder of another application",
       [this](const std::string& d) {
         SampleApp app = sampleApp();
         app.identifier = "com.example.other";
         app.toolRelativePath.clear();
         makeSampleApp(d.substr(0, d.rfind('/')), app);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sysroot.reset();
    makeDirs(systemFolder());
    c.place(systemDestination());
    expectRefused(runUnchanged(tool), kOccupied);
  }
}

TEST_F(Destination, SystemDestinationThatCannotBeExaminedStopsTheRun) {
  std::string tool = toolIn(makeApp());
  // Even an earlier copy in the user folder does not help: anything at the system destination, or an error that keeps
  // us from knowing, takes the system folder.
  placeCopy(userFolder());
  struct Case {
    const char* what;
    std::function<void()> place;
  };
  const Case cases[] = {
      {"the system folder is a plain file (ENOTDIR)", [this] { writeFile(systemFolder(), "x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sysroot.reset();
    c.place();
    expectRefused(runUnchanged(tool), kCannotExamine);
  }

  // A name too long for the file system (ENAMETOOLONG).
  sysroot.reset();
  SampleApp app = sampleApp();
  app.bundleName = "Long.app";
  app.bundleNameXml = plistString(std::string(300, 'n'));
  expectRefused(runUnchanged(toolIn(makeApp(app))), kCannotExamine);
}

TEST_F(Destination, PermissionErrorOnTheSystemDestinationStopsTheRun) {
  if (!nobodyCanRun()) GTEST_SKIP() << "the scratch system folder is not reachable by the user nobody";
  std::string tool = toolIn(makeApp());
  makeDirs(systemFolder(), 0700);  // root's: nobody gets EACCES from lstat inside it
  placeCopy(systemFolder());
  ::chmod(systemFolder().c_str(), 0700);
  chownTree(home(), kNobody, kNobody);
  placeCopy(userFolder());
  chownTree(userFolder(), kNobody, kNobody);
  expectRefused(runUnchanged(tool, true), kCannotExamine);
}

TEST_F(Destination, AUserDestinationThatCannotBeExaminedStopsTheRun) {
  std::string tool = toolIn(makeApp());
  // No system folder, so the user folder is chosen; but the home folder is a plain file.
  removeTree(home());
  writeFile(home(), "not a folder");
  expectRefused(runUnchanged(tool), kCannotExamine);
}

TEST_F(Destination, AUserFolderThatCannotBeCreatedEndsTheRunWithItsError) {
  if (!nobodyCanRun()) GTEST_SKIP() << "the scratch system folder is not reachable by the user nobody";
  std::string tool = toolIn(makeApp());
  // The home folder is root's: nobody may look inside but not create Applications there.
  ProcessResult r = runTool(tool, true);
  EXPECT_EQ(r.status, 20);
  EXPECT_EQ(r.err, qv::posixError(EACCES).description + "\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(exists(userFolder()));
}

TEST_F(Destination, NoHomeFolderAtAllWhenTheUserFolderIsNeeded) {
  if (!nobodyCanRun()) GTEST_SKIP() << "the scratch system folder is not reachable by other users";
  constexpr uid_t kNoSuchUser = 54321;
  ASSERT_EQ(::getpwuid(kNoSuchUser), nullptr) << "the test needs a user id without a password entry";
  std::string tool = toolIn(makeApp());
  makeDirs(systemFolder(), 0755);  // there, but not writable for that user
  Command c = command(tool);
  c.env.erase("HOME");
  c.asUser = kNoSuchUser;
  std::string before = snapshot(scratch.path()) + snapshot(sysroot.root());
  ProcessResult r = runProcess(c);
  EXPECT_EQ(r.status, 20);
  EXPECT_EQ(r.err, qv::posixError(ENOENT).description + "\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(snapshot(scratch.path()) + snapshot(sysroot.root()), before);
}

}  // namespace
}  // namespace qvtest
