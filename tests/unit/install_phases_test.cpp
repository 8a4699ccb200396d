// The staging and the swap called in-process with operations of the test's own, one failing at a
// time: the failure each way out returns (the line `main` prints for it, its status), that the
// phase itself prints nothing, and whether the staging directory goes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "install/report.h"
#include "install/stage.h"
#include "install/swap.h"
#include "platform/error.h"
#include "platform/rename.h"
#include "support/install_fakes.h"
#include "support/qvtest.h"

namespace qv::install {
namespace {

using qvtest::InstallLog;

// The recording fakes report this identifier for the staged copy unless a case replaces
// bundleIdentifier.
constexpr const char* kIdentifier = "com.example.sample";

Path P(const std::string& s) { return *Path::fileURLWithPath(s); }

// A plan for a scratch destination folder, held as inspection holds it.
InstallPlan planIn(const qvtest::ScratchDir& dir, bool existed) {
  // The plan's destination is Sample.app inside the scratch folder; the record starts empty and is
  // filled in below.
  InstallPlan plan{P("/host/Sample.app"), kIdentifier, "Sample.app",
                   DestinationChoice{P(dir.path()), P(dir / "Sample.app")}, DestinationRecord{}};
  // The scratch folder is really opened; if that fails, the expectation fails and the plan keeps
  // an unheld folder.
  Result<HeldFolder> folder = openFolder(P(dir.path()));
  EXPECT_TRUE(folder.ok());
  if (folder) plan.record.folder = folder.releaseValue();
  plan.record.existed = existed;
  plan.record.device = 7;
  // A fixed identity for the earlier copy; the swap case that logs inode 43 instead expects EBUSY,
  // so the swap compares the item it finds against these values.
  plan.record.inode = 42;
  return plan;
}

// The expected printed form of a POSIX error: its description and a newline.
std::string line(int code) { return posixError(code).description + "\n"; }

// What `main` prints for the outcome: the failure's line and a newline, or nothing.
template <typename T>
std::string printedFor(const Result<T, Failure>& outcome) {
  // A failure with no message prints nothing, the same as a success.
  if (outcome.ok() || !outcome.error().message) return "";
  return *outcome.error().message + "\n";
}

TEST(StageAndVerify, EachFailurePrintsItsLineAndRemovesTheStagingDirectoryOnceItExists) {
  const std::string longLine = std::string(kMessageCannotCreateStaging) + "\n";
  struct Case {
    const char* what;
    std::function<void(StagingOperations&)> fault;
    std::string printed;
    bool removed;     // the staging directory was made and goes again
    bool folderHeld;  // the destination folder was there to be held at inspection
  };
  // With nothing failing, nothing is printed and the staging directory is kept for the swap.
  const Case cases[] = {
      {"nothing fails", [](StagingOperations&) {}, "", false, true},
      {"the destination folder cannot be made",
       [](StagingOperations& o) { o.createDirectory = [](const Path&) { return Result<void>(posixError(EACCES)); }; },
       line(EACCES), false, false},
      {"the folder made cannot be held",
       [](StagingOperations& o) { o.openFolder = [](const Path&) { return Result<HeldFolder>(posixError(ENOENT)); }; },
       line(ENOENT), false, false},
      {"no memory for the template",
       [](StagingOperations& o) { o.duplicateString = [](const char*) -> char* { return nullptr; }; },
       std::string(kMessageNoStagingMemory) + "\n", false, true},
      {"mkdtemp fails", [](StagingOperations& o) { o.makeTemporaryDirectory = [](char*) -> char* { return nullptr; }; },
       longLine, false, true},
      // Taking the folder into use removes it itself when it cannot.
      {"the staging directory cannot be taken into use",
       [](StagingOperations& o) {
         o.adoptNewFolder = [](const HeldFolder&, const std::string&) {
           return Result<FolderLock>(posixError(ENOLCK));
         };
       },
       longLine, false, true},
      {"the copy fails",
       [](StagingOperations& o) {
         o.copyItem = [](const Path&, const HeldFolder&, const std::string&) {
           return Result<void>(posixError(ENOSPC));
         };
       },
       line(ENOSPC), true, true},
      {"the copy fails without saying why",
       [](StagingOperations& o) {
         // An error that carries no code is expected to be reported as EIO's line.
         o.copyItem = [](const Path&, const HeldFolder&, const std::string&) { return Result<void>(Error{}); };
       },
       line(EIO), true, true},
      {"the copy is another application",
       [](StagingOperations& o) {
         o.bundleIdentifier = [](const Path&) { return std::optional<std::string>("com.other"); };
       },
       std::string(kMessageIdentityCheckFailed) + "\n", true, true},
      {"the copy has no identifier",
       [](StagingOperations& o) { o.bundleIdentifier = [](const Path&) { return std::optional<std::string>(); }; },
       std::string(kMessageIdentityCheckFailed) + "\n", true, true},
      {"the copy's signature is invalid",
       [](StagingOperations& o) { o.verifyBundle = [](const Path&) { return Result<void>(osStatusError(-67054)); }; },
       osStatusError(-67054).description + "\n", true, true},
      {"the early flush fails",
       [](StagingOperations& o) {
         // startFlush returns a function that is called later; the failure shows up only when the
         // staging waits on it.
         o.startFlush = [](const HeldFolder&) -> std::function<Result<void>()> {
           return [] { return Result<void>(posixError(EIO)); };
         };
       },
       line(EIO), true, true},
      {"the last flush fails",
       [](StagingOperations& o) {
         o.flushFileSystem = [](const HeldFolder&) { return Result<void>(posixError(ENOSPC)); };
       },
       line(ENOSPC), true, true},
      {"both flushes fail: the last one's error",
       [](StagingOperations& o) {
         o.startFlush = [](const HeldFolder&) -> std::function<Result<void>()> {
           return [] { return Result<void>(posixError(EIO)); };
         };
         o.flushFileSystem = [](const HeldFolder&) { return Result<void>(posixError(ENOSPC)); };
       },
       line(ENOSPC), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qvtest::ScratchDir dir;
    InstallPlan plan = planIn(dir, false);
    // Drops the held folder, as inspection leaves it when the destination folder did not exist.
    if (!c.folderHeld) plan.record.folder = HeldFolder();
    InstallLog log;
    StagingOperations ops = qvtest::recordingStaging(&log, kIdentifier);
    // The recording operations first, then the case's single fault on top of them.
    c.fault(ops);
    ::testing::internal::CaptureStderr();
    auto result = stageAndVerify(plan, ops);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "only main reports";
    EXPECT_EQ(printedFor(result), c.printed);
    // A removal is expected only once the staging directory exists; failures before the copy
    // create none.
    EXPECT_EQ(log.stagingRemovals, c.removed ? 1 : 0);
    if (c.printed.empty()) {
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(result->stagedBundle.lastComponent(), "Sample.app");
    } else {
      ASSERT_FALSE(result.ok());
      // Every staging failure carries the same status, kExitFailed.
      EXPECT_EQ(result.error().status, kExitFailed);
    }
  }
}

using SwapLog = qvtest::InstallLog;

// Right before each of the first `times` exchanges, somebody gives the destination's name to an
// item of their choosing.
void raceBeforeExchanges(SwapOperations& o, SwapLog& log, int times) {
  // Wraps the current rename. Only exchanges with kRenameSwap count toward times, and each race
  // gives the logged destination a new inode (100, 101, ...), none equal to the planned 42.
  o.renamexNp = [inner = o.renamexNp, &log, times, raced = 0](const HeldFolder& from, const std::string& fromName,
                                                              const HeldFolder& to, const std::string& toName,
                                                              uint32_t flags) mutable {
    if (flags == kRenameSwap && raced < times) log.destination.inode = 100 + static_cast<uint64_t>(raced++);
    return inner(from, fromName, to, toName, flags);
  };
}

TEST(SwapIntoPlace, EveryOutcomeSaysWhatItShouldAndRemovesTheStagingDirectoryUnlessItHoldsAnotherItem) {
  qvtest::ScratchDir dir;
  // Expected text of log.written on an installed outcome: the destination path followed by a
  // newline; on every other outcome nothing is written.
  const std::string installed = dir / "Sample.app\n";
  struct Case {
    const char* what;
    bool existed;
    std::function<void(SwapOperations&, SwapLog&)> change;
    int status;
    std::string printed, written;
    std::vector<uint32_t> renames;
    bool stagingKept;  // unmarked and left, never removed
  };
  const Case cases[] = {
      {"an update", true, [](SwapOperations&, SwapLog&) {}, kExitInstalled, "", installed, {kRenameSwap}, false},
      {"a first install", false, [](SwapOperations&, SwapLog&) {}, kExitInstalled, "", installed, {kRenameExcl}, false},
      {"an instance started meanwhile",
       true,
       [](SwapOperations& o, SwapLog&) { o.otherInstanceIsRunning = [](const std::string&) { return true; }; },
       kExitInstanceRunning,
       "",
       "",
       {},
       false},
      {"the earlier copy is gone",
       true,
       [](SwapOperations& o, SwapLog&) {
         // The earlier copy vanishing and being replaced both come back as EBUSY, not as the lstat
         // error.
         o.lstatItemIn = [](const HeldFolder&, const std::string&) { return Result<ItemStatus>(posixError(ENOENT)); };
       },
       kExitFailed,
       line(EBUSY),
       "",
       {},
       false},
      {"the earlier copy was replaced",
       true,
       [](SwapOperations&, SwapLog& log) { log.destination.inode = 43; },
       kExitFailed,
       line(EBUSY),
       "",
       {},
       false},
      {"the staged copy cannot be held",
       true,
       [](SwapOperations& o, SwapLog&) {
         o.lstatAndHoldItemIn = [](const HeldFolder&, const std::string&) {
           return Result<ExaminedItem>(posixError(ENOENT));
         };
       },
       kExitFailed,
       line(ENOENT),
       "",
       {},
       false},
      {"the rename fails",
       false,
       [](SwapOperations& o, SwapLog&) {
         o.renamexNp = [](const HeldFolder&, const std::string&, const HeldFolder&, const std::string&, uint32_t) {
           return Result<void>(posixError(EEXIST));
         };
       },
       kExitFailed,
       line(EEXIST),
       "",
       {},
       false},
      // The new copy already stands at the destination: saying otherwise would be a lie.
      {"the folder cannot be flushed",
       true,
       [](SwapOperations& o, SwapLog&) {
         o.flushDirectory = [](const HeldFolder&) { return Result<void>(posixError(EIO)); };
       },
       kExitInstalled,
       "",
       installed,
       {kRenameSwap},
       false},
      // What came back is the staged copy: the staging directory holds nothing but the run's own.
      {"another item took the earlier copy's name just before the exchange, which is undone",
       true,
       [](SwapOperations& o, SwapLog& log) { raceBeforeExchanges(o, log, 1); },
       kExitFailed,
       line(EBUSY),
       "",
       {kRenameSwap, kRenameSwap},
       false},
      {"and yet another item took it just before the exchange back",
       true,
       [](SwapOperations& o, SwapLog& log) { raceBeforeExchanges(o, log, 2); },
       kExitFailed,
       line(EBUSY),
       "",
       {kRenameSwap, kRenameSwap},
       true},
      {"and the exchange back fails",
       true,
       [](SwapOperations& o, SwapLog& log) {
         raceBeforeExchanges(o, log, 1);
         // The second rename, the exchange back, fails without calling through, so only the first
         // swap reaches the log.
         o.renamexNp = [inner = o.renamexNp, calls = 0](const HeldFolder& from, const std::string& fromName,
                                                        const HeldFolder& to, const std::string& toName,
                                                        uint32_t flags) mutable {
           return ++calls == 2 ? Result<void>(posixError(ENOENT)) : inner(from, fromName, to, toName, flags);
         };
       },
       kExitFailed,
       line(EBUSY),
       "",
       {kRenameSwap},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh plan and log, but all of them share the one scratch folder.
    InstallPlan plan = planIn(dir, c.existed);
    SwapLog log;
    SwapOperations ops = qvtest::recordingSwap(&log);
    c.change(ops, log);
    ::testing::internal::CaptureStderr();
    auto outcome =
        swapIntoPlace(plan, StagedCopy{".quorvel-install.Ab12Cd", P("/x"), P("/x/Sample.app"), FolderLock()}, ops);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "only main reports";
    EXPECT_EQ(printedFor(outcome), c.printed);
    // A success is mapped to kExitInstalled, so one column checks both successes and failure
    // statuses; a failed flush still counts as installed.
    EXPECT_EQ(outcome.ok() ? kExitInstalled : outcome.error().status, c.status);
    EXPECT_EQ(log.written, c.written);
    EXPECT_EQ(log.renames, c.renames);
    // Removing and unmarking the staging directory are mutually exclusive: a kept staging
    // directory is unmarked once and never removed.
    EXPECT_EQ(log.removals, c.stagingKept ? 0 : 1) << "the staging directory goes on every other path";
    EXPECT_EQ(log.unmarks, c.stagingKept ? 1 : 0);
  }
}

}  // namespace
}  // namespace qv::install
