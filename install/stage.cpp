#include "install/stage.h"

#include <cerrno>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "install/report.h"
#include "platform/bundle.h"
#include "platform/copy.h"
#include "platform/flush.h"
#include "platform/items.h"
#include "platform/leftovers.h"
#include "platform/locks.h"
#include "platform/removal.h"
#include "platform/security.h"
#include "platform/tempfolder.h"

namespace qv::install {

namespace {

// How long a run waits for other runs to finish making their staging directories before it goes
// on without removing leftovers: they hold the destination folder for a moment only, and anybody
// else who holds it must not be able to stop an install.
constexpr int kFolderLockWaitMilliseconds = 5000;

// Ends the run from the moment the staging directory is held: it goes, with all that is in it,
// before the failure is handed back.
Failure failStaged(const StagingOperations& ops, const HeldFolder& folder, const std::string& name,
                   const FolderLock& staging, std::string_view message) {
  (void)ops.removeHeldFolder(folder, name, staging.folder());
  return failure(message);
}

}  // namespace

Result<void> verifyBundle(const Path& bundle) {
  StaticCode* code = nullptr;
  if (int32_t status = secStaticCodeCreateWithPath(bundle, kSecCSDefaultFlags, &code); status != 0)
    return osStatusError(status);
  std::optional<Error> error;
  int32_t status = secStaticCodeCheckValidityWithErrors(code, kVerificationFlags, nullptr, &error);
  cfRelease(code);
  if (error) return std::move(*error);
  if (status != 0) return osStatusError(status);
  return {};
}

StagingOperations platformStaging(bool flushToDisk) {
  StagingOperations ops{
      .createDirectory = [](const Path& path) { return createDirectory(path); },
      .openFolder = [](const Path& path) { return openFolder(path); },
      .lockFolder = [](const HeldFolder& folder, int wait) { return lockFolder(folder, wait); },
      .claimAbandonedFolders = [](const FolderLock& lock, std::string_view prefix,
                                  size_t suffix) { return claimAbandonedFolders(lock, prefix, suffix); },
      .removeClaimedFolder = [](const HeldFolder& folder,
                                const ClaimedFolder& claimed) { return removeClaimedFolder(folder, claimed); },
      .duplicateString = [](const char* text) { return duplicateString(text); },
      .makeTemporaryDirectory = [](char* buffer) { return makeTemporaryDirectory(buffer); },
      .removeEmptyDirectory = [](const char* path) { return removeEmptyDirectory(path); },
      .releaseBuffer = [](char* buffer) { releaseBuffer(buffer); },
      .adoptNewFolder = [](const HeldFolder& parent, const std::string& name) { return adoptNewFolder(parent, name); },
      .copyItem = [](const Path& from, const HeldFolder& into,
                     const std::string& name) { return copyItem(from, into, name); },
      .bundleIdentifier = [](const Path& bundle) -> std::optional<std::string> {
        auto opened = Bundle::bundleWithURL(bundle);
        return opened ? opened->bundleIdentifier() : std::nullopt;
      },
      .verifyBundle = [](const Path& bundle) { return verifyBundle(bundle); },
      .startFlush = [](const HeldFolder& folder) -> std::function<Result<void>()> {
        auto flush = std::make_shared<BackgroundFlush>(folder);
        return [flush] { return flush->finish(); };
      },
      .flushFileSystem = [](const HeldFolder& folder) { return flushFileSystem(folder); },
      .removeHeldFolder = [](const HeldFolder& parent, const std::string& name,
                             const HeldFolder& folder) { return removeHeldFolder(parent, name, folder); },
  };
  if (!flushToDisk) {
    ops.startFlush = [](const HeldFolder&) -> std::function<Result<void>()> { return [] { return Result<void>(); }; };
    ops.flushFileSystem = [](const HeldFolder&) { return Result<void>(); };
  }
  return ops;
}

namespace {

// The destination folder, made and held when the run does not hold it yet. A folder made here
// stays, whatever happens later; only the staging directory is ever removed.
Result<void, Failure> holdDestinationFolder(InstallPlan& plan, const StagingOperations& ops) {
  HeldFolder& folder = plan.record.folder;
  if (folder.held()) return {};
  if (Result<void> made = ops.createDirectory(plan.choice.folder); !made) return failure(made.error().description);
  Result<HeldFolder> opened = ops.openFolder(plan.choice.folder);
  if (!opened) return failure(opened.error().description);
  folder = opened.releaseValue();
  return {};
}

// Makes the staging directory from its template and gives its name. The template names the held
// folder itself, so the directory is made in the folder inspected, whatever the destination
// folder's path names by now.
Result<std::string, Failure> makeStagingDirectory(const HeldFolder& folder, const StagingOperations& ops) {
  Path stagingTemplate = folder.path().appending(kStagingTemplate);
  char* buffer = ops.duplicateString(stagingTemplate.fileSystemRepresentation());
  if (!buffer) return failure(kMessageNoStagingMemory);
  if (!ops.makeTemporaryDirectory(buffer)) {
    ops.releaseBuffer(buffer);
    return failure(kMessageCannotCreateStaging);
  }
  std::optional<Path> staging = Path::fromFileSystemRepresentation(buffer);
  if (!staging) {
    // Nothing of ours is in it yet, and nobody else would know to clean it up.
    (void)ops.removeEmptyDirectory(buffer);
    ops.releaseBuffer(buffer);
    return failure(kMessageCannotCreateStaging);
  }
  ops.releaseBuffer(buffer);
  return staging->lastComponent();
}

// The copy into the staging directory, proven to be this application and valid, and on the disk.
// The message of the first step that fails.
Result<void, std::string> copyAndProve(const InstallPlan& plan, const StagingOperations& ops,
                                       const HeldFolder& staging, const Path& stagedBundle) {
  if (Result<void> copied = ops.copyItem(plan.hostBundle, staging, plan.applicationName); !copied) {
    // A failure that comes without an error of its own still has to say something.
    const std::string& said = copied.error().description;
    return said.empty() ? posixError(EIO).description : said;
  }
  // The host bundle was checked by its path, and the path may name another application by now:
  // what was copied must be the application this tool installs.
  if (ops.bundleIdentifier(stagedBundle) != plan.identifier) return std::string(kMessageIdentityCheckFailed);
  // Verification only reads, and reads what the copy left in memory, so the disk can take the copy
  // in the meantime.
  std::function<Result<void>()> earlyFlush = ops.startFlush(staging);
  // The copy is what gets installed, so the copy is what must prove itself, never the host.
  if (Result<void> verified = ops.verifyBundle(stagedBundle); !verified) {
    (void)earlyFlush();
    return verified.error().description;
  }
  // The rename must not reach the disk before the bundle it names does, or a power cut could leave
  // a half-written bundle at the destination. Both flushes count: an error the early one reported
  // is not reported again.
  Result<void> early = earlyFlush();
  if (Result<void> flushed = ops.flushFileSystem(staging); !flushed || !early)
    return (flushed ? early : flushed).error().description;
  return {};
}

}  // namespace

Result<StagedCopy, Failure> stageAndVerify(InstallPlan& plan, const StagingOperations& ops) {
  if (Result<void, Failure> held = holdDestinationFolder(plan, ops); !held) return held.releaseError();
  const HeldFolder& folder = plan.record.folder;

  // A killed run leaves its staging directory behind, up to a whole copy of the application. Every
  // run holds a lock on its own from making it to removing it, and makes, locks and marks it while
  // holding the destination folder, so that a marked staging directory found unlocked while
  // holding the folder belongs to no live run.
  FolderLock folderLock = ops.lockFolder(folder, kFolderLockWaitMilliseconds);
  std::vector<ClaimedFolder> leftovers = ops.claimAbandonedFolders(folderLock, kStagingPrefix, kStagingSuffixLength);
  Result<std::string, Failure> made = makeStagingDirectory(folder, ops);
  if (!made) return made.releaseError();
  const std::string stagingName = made.releaseValue();
  // From here on every way out removes the staging directory; adoptNewFolder does so itself when it
  // cannot take the directory into use (locked, marked, held), whether or not the destination
  // folder's lock is held.
  Result<FolderLock> adopted = ops.adoptNewFolder(folder, stagingName);
  if (!adopted) return failure(kMessageCannotCreateStaging);
  FolderLock stagingLock = adopted.releaseValue();
  folderLock.release();
  for (const ClaimedFolder& leftover : leftovers) (void)ops.removeClaimedFolder(folder, leftover);
  leftovers.clear();

  // Every step below reaches the staging directory through the descriptor held, never by its name.
  const Path stagingDirectory = stagingLock.folder().path();
  const Path stagedBundle = stagingDirectory.appending(plan.applicationName);
  if (Result<void, std::string> proven = copyAndProve(plan, ops, stagingLock.folder(), stagedBundle); !proven)
    return failStaged(ops, folder, stagingName, stagingLock, proven.error());
  return StagedCopy{stagingName, stagingDirectory, stagedBundle, std::move(stagingLock)};
}

}  // namespace qv::install
