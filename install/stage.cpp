#include "install/stage.h"

#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "install/report.h"
#include "platform/bundle.h"
#include "platform/filemanager.h"
#include "platform/security.h"
#include "platform/system.h"

namespace qv::install {

namespace {

// How long a run waits for other runs to finish making their staging directories before it goes
// on without removing leftovers: they hold the destination folder for a moment only, and anybody
// else who holds it must not be able to stop an install.
constexpr int kFolderLockWaitMilliseconds = 5000;

// Ends the run from the moment the staging directory is held: it goes, with all that is in it.
int failStaged(const HeldFolder& folder, const std::string& name, const FolderLock& staging,
               std::string_view message) {
  (void)removeHeldFolder(folder, name, staging.folder());
  failed(message);
  return kExitFailed;
}
int failStaged(const HeldFolder& folder, const std::string& name, const FolderLock& staging, const Error& error) {
  return failStaged(folder, name, staging, error.description);
}

}  // namespace

std::optional<Error> verifyBundle(const Path& bundle) {
  StaticCode* code = nullptr;
  if (int32_t status = secStaticCodeCreateWithPath(bundle, kSecCSDefaultFlags, &code); status != 0)
    return osStatusError(status);
  std::optional<Error> error;
  int32_t status = secStaticCodeCheckValidityWithErrors(code, kVerificationFlags, nullptr, &error);
  cfRelease(code);
  if (error) return error;
  if (status != 0) return osStatusError(status);
  return std::nullopt;
}

std::variant<StagedCopy, int> stageAndVerify(const Path& hostBundle, const Path& destinationFolder, HeldFolder& folder,
                                             const std::string& applicationName,
                                             const std::string& expectedIdentifier, bool flushToDisk) {
  // A folder made here stays, whatever happens later; only the staging directory is ever removed.
  if (!folder.held()) {
    if (auto error = createDirectory(destinationFolder)) {
      failed(error->description);
      return kExitFailed;
    }
    if (int e = openFolder(destinationFolder, &folder)) {
      failed(posixError(e).description);
      return kExitFailed;
    }
  }

  // A killed run leaves its staging directory behind, up to a whole copy of the application. Every
  // run holds a lock on its own from making it to removing it, and makes, locks and marks it while
  // holding the destination folder, so that a marked staging directory found unlocked while
  // holding the folder belongs to no live run.
  FolderLock folderLock = lockFolder(folder, kFolderLockWaitMilliseconds);
  std::vector<ClaimedFolder> leftovers = claimAbandonedFolders(folderLock, kStagingPrefix, kStagingSuffixLength);

  // The template names the held folder itself, so the staging directory is made in the folder
  // inspected, whatever the destination folder's path names by now.
  Path stagingTemplate = folder.path().appending(kStagingTemplate);
  char* buffer = duplicateString(stagingTemplate.fileSystemRepresentation());
  if (!buffer) {
    failed(kMessageNoStagingMemory);
    return kExitFailed;
  }
  if (!makeTemporaryDirectory(buffer)) {
    releaseBuffer(buffer);
    failed(kMessageCannotCreateStaging);
    return kExitFailed;
  }
  std::optional<Path> staging = Path::fromFileSystemRepresentation(buffer);
  if (!staging) {
    // Nothing of ours is in it yet, and nobody else would know to clean it up.
    (void)removeEmptyDirectory(buffer);
    releaseBuffer(buffer);
    failed(kMessageCannotCreateStaging);
    return kExitFailed;
  }
  releaseBuffer(buffer);
  // From here on every way out removes the staging directory; adoptNewFolder does so itself when it
  // cannot take the directory into use (locked, marked, held), whether or not the destination
  // folder's lock is held.
  const std::string stagingName = staging->lastComponent();
  FolderLock stagingLock;
  if (adoptNewFolder(folder, stagingName, &stagingLock) != 0) {
    failed(kMessageCannotCreateStaging);
    return kExitFailed;
  }
  folderLock.release();
  for (const ClaimedFolder& leftover : leftovers) (void)removeClaimedFolder(folder, leftover);
  leftovers.clear();

  // Every step below reaches the staging directory through the descriptor held, never by its name.
  const Path stagingDirectory = stagingLock.folder().path();
  const Path stagedBundle = stagingDirectory.appending(applicationName);
  if (std::optional<Error> error = copyItem(hostBundle, stagingLock.folder(), applicationName)) {
    // A failure that comes without an error of its own still has to say something.
    return failStaged(folder, stagingName, stagingLock, error->description.empty() ? posixError(EIO) : *error);
  }
  // The host bundle was checked by its path, and the path may name another application by now:
  // what was copied must be the application this tool installs.
  {
    auto copied = Bundle::bundleWithURL(stagedBundle);
    auto identifier = copied ? copied->bundleIdentifier() : std::nullopt;
    if (!identifier || *identifier != expectedIdentifier)
      return failStaged(folder, stagingName, stagingLock, kMessageIdentityCheckFailed);
  }
  // Verification only reads, and reads what the copy left in memory, so the disk can take the copy
  // in the meantime.
  std::optional<BackgroundFlush> earlyFlush;
  if (flushToDisk) earlyFlush.emplace(stagingLock.folder());
  // The copy is what gets installed, so the copy is what must prove itself, never the host.
  if (std::optional<Error> error = verifyBundle(stagedBundle)) return failStaged(folder, stagingName, stagingLock, *error);

  if (flushToDisk) {
    // The rename must not reach the disk before the bundle it names does, or a power cut could
    // leave a half-written bundle at the destination. Both flushes count: an error the early one
    // reported is not reported again.
    int earlyError = earlyFlush->finish();
    if (int e = flushFileSystem(stagingLock.folder()); e || earlyError)
      return failStaged(folder, stagingName, stagingLock, posixError(e ? e : earlyError));
  }

  return StagedCopy{stagingName, stagingDirectory, stagedBundle, applicationName, std::move(stagingLock)};
}

}  // namespace qv::install
