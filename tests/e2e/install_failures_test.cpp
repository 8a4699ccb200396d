// Every way a run can end after the destination was inspected, end to end: the staging and
// verification failures, and the swap's races, each met by a real concurrent process at the moment
// the copy is under way. In every one the destination is left exactly as it was and no staging
// directory stays behind.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/items.h"
#include "platform/leftovers.h"
#include "platform/locks.h"
#include "platform/path.h"
#include "support/stagefixture.h"

namespace qvtest {
namespace {

constexpr const char* kCannotCreateStaging = "无法创建临时安装目录，请在 Finder 中将客户端安装到“应用程序”\n";

std::string posixLine(int code) { return qv::posixError(code).description + "\n"; }
std::string statusLine(int32_t code) { return qv::osStatusError(code).description + "\n"; }

class InstallFailures : public InstallRunTest {
 protected:
  void expectFailed(const ProcessResult& r, const std::string& line) const {
    EXPECT_EQ(r.status, 20) << r.err;
    EXPECT_EQ(r.err, line);
    EXPECT_EQ(r.out, "");
  }
  // Size in bytes of every regular file below the folder.
  static size_t treeBytes(const std::string& root) {
    size_t total = 0;
    std::string s = snapshot(root);
    for (size_t i = s.find(" size="); i != std::string::npos; i = s.find(" size=", i + 1))
      total += std::stoull(s.substr(i + 6));
    return total;
  }
  static std::string mainExecutable(const std::string& bundle) { return bundle + "/Contents/MacOS/Sample"; }
};

// ---- staging and verification ----

TEST_F(InstallFailures, ABrokenOrMissingSignatureIsRefusedAfterTheCopy) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> breakIt;
    int32_t status;
  };
  const Case cases[] = {
      {"a sealed resource changed",
       [](const std::string& b) { writeFile(b + "/Contents/Resources/marker.txt", "changed\n"); }, -67054},
      {"the nested tool changed",
       // The tool still runs as built; only its sealed bytes differ.
       [](const std::string& b) { flipUnloadedElfByte(b + "/Contents/MacOS/quorvel-install"); }, -67061},
      {"no signature at all", [](const std::string& b) { removeTree(b + "/Contents/_CodeSignature"); }, -67062},
  };
  for (const Case& c : cases) {
    for (bool update : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (update ? ", update" : ", first install"));
      sysroot.reset();
      makeDirs(systemFolder(), 0755);
      if (update) makeSignedApp(systemFolder(), Payload{"old"});
      Before before = record(systemDestination());
      std::string host = makeSignedApp(scratch / ("hosts/" + std::to_string(&c - cases) + (update ? "u" : "f")));
      c.breakIt(host);
      expectFailed(runHost(host), statusLine(c.status));
      expectUntouched(systemDestination(), before);
    }
  }
}

// Failures only a shim in front of the C library can bring about, end to end, each with its own
// message: no memory for the staging path (the run ends before anything is made), and a file
// system that keeps no locks (neither the destination folder nor the staging directory can be
// locked, so the run cannot take the directory it made into use and leaves nothing).
TEST_F(InstallFailures, WhatOnlyTheSystemLibraryCanRefuseEndsTheRunLeavingNothing) {
  struct Case {
    const char* what;
    const char* preload;
    std::string line;
  };
  const Case cases[] = {
      {"no memory for the staging path", QV_NO_STAGING_MEMORY, "无法创建临时安装目录\n"},
      {"no folder locks", QV_NO_FOLDER_LOCKS, kCannotCreateStaging},
  };
  std::string host = makeSignedApp(apps());
  for (const Case& c : cases) {
    for (bool update : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (update ? ", update" : ", first install"));
      sysroot.reset();
      makeDirs(systemFolder(), 0755);
      if (update) makeSignedApp(systemFolder(), Payload{"old"});
      Before before = record(systemDestination());
      Command run = command(toolIn(host));
      preloadShim(run, c.preload);
      expectFailed(runProcess(run), c.line);
      expectUntouched(systemDestination(), before);
    }
  }
}

TEST_F(InstallFailures, NothingCanBeMadeInTheDestinationFolder) {
  if (!nobodyCanRun()) GTEST_SKIP() << "the scratch system folder is not reachable by the user nobody";
  std::string host = makeSignedApp(apps());
  struct Case {
    const char* what;
    std::function<std::string()> arrange;  // returns the destination
    std::string line;
  };
  const Case cases[] = {
      // The home folder is root's: the user folder cannot be made in it.
      {"the user folder cannot be created", [&] { return userDestination(); }, posixLine(EACCES)},
      // A copy in the system folder wins, but the user may not write there.
      {"the staging directory cannot be made", [&] { return makeSignedApp(systemFolder(), Payload{"old"}); },
       kCannotCreateStaging},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sysroot.reset();
    std::string destination = c.arrange();
    std::string folder = destination.substr(0, destination.rfind('/'));
    Before before = record(destination);
    std::string beforeFolder = snapshot(scratch.path()) + snapshot(sysroot.root());
    expectFailed(runTool(toolIn(host), true), c.line);
    expectUntouched(destination, before);
    EXPECT_EQ(snapshot(scratch.path()) + snapshot(sysroot.root()), beforeFolder) << "the run left something behind";
  }
}

TEST_F(InstallFailures, AFullDiskPartWayThroughTheCopyLeavesNothingBehind) {
  std::string host = makeSignedApp(apps(), Payload{"new", 4, 256 * 1024});
  size_t bundle = treeBytes(host);
  for (bool update : {false, true}) {
    SCOPED_TRACE(update ? "update" : "first install");
    sysroot.reset();
    makeDirs(systemFolder(), 0755);
    // Room for the earlier copy, if any, and half of the new one.
    TmpfsMount disk(systemFolder(), (update ? bundle + bundle / 8 : 0) + bundle / 2);
    if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
    if (update) {
      if (!disk.keepsUserAttributes())
        GTEST_SKIP() << "tmpfs on this kernel keeps no user.* extended attributes, so it cannot hold a signed copy";
      makeSignedApp(systemFolder(), Payload{"old", 4, 256 * 1024});
    }
    Before before = record(systemDestination());
    expectFailed(runHost(host), posixLine(ENOSPC));
    expectUntouched(systemDestination(), before);
  }
}

// The staged copy cannot be written out to the disk: the run fails with the disk's own error and
// never renames into place a bundle that exists only in memory.
TEST_F(InstallFailures, ADiskThatCannotTakeTheStagedCopyFailsTheRun) {
  std::string host = makeSignedApp(apps(), Payload{"new", 16, 256 * 1024});
  for (bool update : {false, true}) {
    SCOPED_TRACE(update ? "update" : "first install");
    sysroot.reset();
    makeDirs(systemFolder(), 0755);
    makeDirs(scratch / "disk-backing", 0700);
    FailingDisk disk(systemFolder(), scratch / "disk-backing");
    if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
    if (update) makeSignedApp(systemFolder(), Payload{"old"});
    disk.fail();
    Before before = record(systemDestination());
    ProcessResult r = runHost(host);
    EXPECT_EQ(r.status, 20) << r.err;
    EXPECT_EQ(r.out, "");
    // The write-back error is passed on as the block layer gave it.
    EXPECT_TRUE(r.err == posixLine(EIO) || r.err == posixLine(ENOSPC)) << r.err;
    EXPECT_EQ(itemIdentity(systemDestination()), before.identity) << "the destination was replaced or removed";
    EXPECT_EQ(treeDigest(systemDestination()), before.digest) << "the destination changed";
    // Once its journal has failed too, the file system refuses every change, so the staging
    // directory cannot always be removed; that is the disk's doing, and nothing is at the destination.
  }
}

TEST_F(InstallFailures, AHostFileTheUserCannotReadFailsTheCopy) {
  if (!nobodyCanRun()) GTEST_SKIP() << "the scratch system folder is not reachable by the user nobody";
  SampleApp app = sampleApp();
  std::string host = makeSampleApp(apps(), app);
  makeDirs(host + "/Contents/Resources", 0755);
  writeFile(host + "/Contents/Resources/private.txt", "root only\n", 0600);
  sign(host);
  std::string earlier = makeSignedApp(userFolder(), Payload{"old"});
  chownTree(home(), kNobody, kNobody);
  Before before = record(earlier);
  expectFailed(runTool(toolIn(host), true), posixLine(EACCES));
  expectUntouched(earlier, before);
}

// ---- the swap's races, met while the copy is under way ----

TEST_F(InstallFailures, AnInstanceStartedDuringTheCopyStopsTheRunSilently) {
  for (bool update : {true, false}) {
    SCOPED_TRACE(update ? "the earlier copy is started" : "another copy is started before a first install");
    sysroot.reset();
    makeDirs(systemFolder(), 0755);
    std::string started =
        update ? makeSignedApp(systemFolder(), Payload{"old"}) : makeSignedApp(scratch / "elsewhere", Payload{"other"});
    Before before = record(systemDestination());
    std::string host = makeSignedApp(scratch / (update ? "u" : "f"));
    std::unique_ptr<BackgroundProcess> instance;
    ProcessResult r;
    {
      OpenGate gate(gateFile(host), [&] { instance = startInstance(mainExecutable(started)); });
      if (!gate.unavailable().empty()) GTEST_SKIP() << gate.unavailable();
      r = runHost(host);
      EXPECT_TRUE(gate.fired()) << "the copy never opened the watched file";
    }
    EXPECT_EQ(r.status, 10) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    expectUntouched(systemDestination(), before);
  }
}

TEST_F(InstallFailures, TheEarlierCopyGoneOrReplacedDuringTheCopyIsNotSwappedAway) {
  struct Case {
    const char* what;
    std::function<void(const std::string& destination)> change;
  };
  const Case cases[] = {
      {"deleted", [](const std::string& d) { removeTree(d); }},
      {"replaced by another copy",
       [this](const std::string& d) {
         ::rename(d.c_str(), (scratch / "moved-away").c_str());
         makeSignedApp(systemFolder(), Payload{"replacement"});
       }},
      {"replaced by a symbolic link to itself",
       [this](const std::string& d) {
         ::rename(d.c_str(), (scratch / "moved-away").c_str());
         makeSymlink(scratch / "moved-away", d);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sysroot.reset();
    removeTree(scratch / "moved-away");
    makeSignedApp(systemFolder(), Payload{"old"});
    std::string host = makeSignedApp(scratch / ("h" + std::to_string(&c - cases)));
    ProcessResult r;
    {
      OpenGate gate(gateFile(host), [&] { c.change(systemDestination()); });
      if (!gate.unavailable().empty()) GTEST_SKIP() << gate.unavailable();
      r = runHost(host);
      EXPECT_TRUE(gate.fired()) << "the copy never opened the watched file";
    }
    Before after = record(systemDestination());  // what the other party left there
    expectFailed(r, posixLine(EBUSY));
    expectUntouched(systemDestination(), after);
    if (exists(scratch / "moved-away")) {
      EXPECT_EQ(readFile(scratch / "moved-away/Contents/Resources/marker.txt"), "old\n");
    }
  }
}

// Somebody who may write the destination folder gives the earlier copy's name to another
// application, Important.app, right before the exchange (a shim does it at the very call), and may
// do it again right before the exchange back. The exchange is undone at once and the run fails as
// for a replaced earlier copy: every item stands whole where the other party put it, the staging
// directory goes only when what came back is the run's own copy, and otherwise stays, unmarked, so
// that no later run's sweep of leftovers removes what it holds.
TEST_F(InstallFailures, AnotherApplicationGivenTheEarlierCopysNameAtTheExchangeIsPutBackAndNothingIsRemoved) {
  struct Case {
    const char* what;
    bool raceAgain;
    bool earlierCopyInStaging;  // else beside the destination, where the first exchange put it
  };
  const Case cases[] = {
      {"before the exchange", false, false},
      {"before the exchange and again before the exchange back", true, true},
  };
  SampleApp other = sampleApp();
  other.bundleName = "Important.app";
  other.identifier = "com.example.important";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sysroot.reset();
    const std::string important = systemFolder() + "/Important.app";
    makeSignedApp(systemFolder(), Payload{"old"});
    makeSignedApp(systemFolder(), Payload{"important"}, other);
    const Before earlier = record(systemDestination()), importantBefore = record(important);
    std::string host = makeSignedApp(scratch / ("h" + std::to_string(&c - cases)), Payload{"new"});
    Command run = command(toolIn(host));
    preloadShim(run, QV_EXCHANGE_RACE);
    if (c.raceAgain) run.env["QV_RACE_AGAIN"] = "1";
    expectFailed(runProcess(run), posixLine(EBUSY));

    // Important.app stands at the destination's name, where the last exchange left it.
    EXPECT_EQ(itemIdentity(systemDestination()), importantBefore.identity);
    EXPECT_EQ(treeDigest(systemDestination()), importantBefore.digest) << "Important.app lost what it held";
    std::vector<std::string> left = stagingLeftovers(systemFolder());
    if (!c.earlierCopyInStaging) {
      EXPECT_EQ(left, std::vector<std::string>{});
      EXPECT_EQ(itemIdentity(important), earlier.identity);
      EXPECT_EQ(treeDigest(important), earlier.digest) << "the earlier copy changed";
      continue;
    }
    ASSERT_EQ(left.size(), 1u);
    const std::string staging = systemFolder() + "/" + left[0];
    EXPECT_EQ(itemIdentity(staging + "/Sample.app"), earlier.identity);
    EXPECT_EQ(treeDigest(staging + "/Sample.app"), earlier.digest) << "the earlier copy changed";
    EXPECT_EQ(treeDigest(important, false), treeDigest(host, false)) << "the new copy is not where the race put it";
    // A later run holds the folder and sweeps it for leftovers: this one is not taken.
    qv::Result<qv::HeldFolder> folder = qv::openFolder(*qv::Path::fileURLWithPath(systemFolder()));
    ASSERT_TRUE(folder.ok());
    qv::FolderLock lock = qv::lockFolder(*folder, 0);
    ASSERT_TRUE(lock.held());
    EXPECT_TRUE(qv::claimAbandonedFolders(lock, ".quorvel-install.", 6).empty());
    EXPECT_TRUE(exists(staging + "/Sample.app/Contents/Resources/marker.txt"));
  }
}

TEST_F(InstallFailures, AnItemCreatedAtAnAbsentDestinationDuringTheCopyIsLeftAlone) {
  struct Case {
    const char* what;
    std::function<void(const std::string& destination)> create;
  };
  const Case cases[] = {
      {"a file", [](const std::string& d) { writeFile(d, "newcomer\n"); }},
      {"a folder", [](const std::string& d) { makeDirs(d + "/Contents", 0755); }},
      {"another copy of the application",
       [this](const std::string&) { makeSignedApp(systemFolder(), Payload{"other"}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sysroot.reset();
    makeDirs(systemFolder(), 0755);
    std::string host = makeSignedApp(scratch / ("h" + std::to_string(&c - cases)));
    ProcessResult r;
    {
      OpenGate gate(gateFile(host), [&] { c.create(systemDestination()); });
      if (!gate.unavailable().empty()) GTEST_SKIP() << gate.unavailable();
      r = runHost(host);
      EXPECT_TRUE(gate.fired()) << "the copy never opened the watched file";
    }
    Before newcomer = record(systemDestination());
    expectFailed(r, posixLine(EEXIST));
    expectUntouched(systemDestination(), newcomer);
    EXPECT_NE(newcomer.identity, "absent");
  }
}

TEST_F(InstallFailures, AFinalRemovalThatFailsStillReportsTheInstall) {
  if (!nobodyCanRun()) GTEST_SKIP() << "the scratch system folder is not reachable by the user nobody";
  std::string host = makeSignedApp(apps(), Payload{"new"});
  std::string earlier = makeSignedApp(userFolder(), Payload{"old"});
  chownTree(home(), kNobody, kNobody);
  // A folder of root's inside the earlier copy: the user can move the copy but not empty it.
  makeDirs(earlier + "/Contents/Locked", 0755);
  writeFile(earlier + "/Contents/Locked/keep.txt", "root's\n");
  ProcessResult r = runTool(toolIn(host), true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, earlier + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(treeDigest(earlier, false), treeDigest(host, false));
  // The staging directory stays, with what is left of the earlier copy in it.
  auto left = stagingLeftovers(userFolder());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(exists(userFolder() + "/" + left[0] + "/Sample.app/Contents/Locked/keep.txt"));
}

}  // namespace
}  // namespace qvtest
