#include "install/stage.h"

#include <cerrno>

#include "install/report.h"
#include "platform/filemanager.h"
#include "platform/security.h"
#include "platform/system.h"

namespace qv::install {

namespace {

// Ends the run from the moment the staging directory is held: it goes, with all that is in it.
int failStaged(const Path& stagingDirectory, const Error& error) {
  removeItem(stagingDirectory);
  reportFailure(error.description);
  return kExitFailed;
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

std::variant<StagedCopy, int> stageAndVerify(const Path& hostBundle, const Path& destinationFolder,
                                             const std::string& applicationName, bool flushToDisk) {
  // A folder made here stays, whatever happens later; only the staging directory is ever removed.
  if (auto error = createDirectory(destinationFolder)) {
    reportFailure(error->description);
    return kExitFailed;
  }

  Path stagingTemplate = destinationFolder.appending(kStagingTemplate);
  char* buffer = duplicateString(stagingTemplate.fileSystemRepresentation());
  if (!buffer) {
    reportFailure(kMessageNoStagingMemory);
    return kExitFailed;
  }
  if (!makeTemporaryDirectory(buffer)) {
    releaseBuffer(buffer);
    reportFailure(kMessageCannotCreateStaging);
    return kExitFailed;
  }
  std::optional<Path> staging = Path::fromFileSystemRepresentation(buffer);
  if (!staging) {
    // Nothing of ours is in it yet, and nobody else would know to clean it up.
    (void)removeEmptyDirectory(buffer);
    releaseBuffer(buffer);
    reportFailure(kMessageCannotCreateStaging);
    return kExitFailed;
  }
  releaseBuffer(buffer);

  // From here on every way out removes the staging directory.
  Path stagedBundle = staging->appending(applicationName);
  if (std::optional<Error> error = copyItem(hostBundle, stagedBundle)) {
    // A failure that comes without an error of its own still has to say something.
    return failStaged(*staging, error->description.empty() ? posixError(EIO) : *error);
  }
  // Verification only reads, and reads what the copy left in memory, so the disk can take the copy
  // in the meantime.
  std::optional<BackgroundFlush> earlyFlush;
  if (flushToDisk) earlyFlush.emplace(*staging);
  // The copy is what gets installed, so the copy is what must prove itself, never the host.
  if (std::optional<Error> error = verifyBundle(stagedBundle)) return failStaged(*staging, *error);

  if (flushToDisk) {
    // The rename must not reach the disk before the bundle it names does, or a power cut could
    // leave a half-written bundle at the destination. Both flushes count: an error the early one
    // reported is not reported again.
    int earlyError = earlyFlush->finish();
    if (int e = flushFileSystem(*staging); e || earlyError) return failStaged(*staging, posixError(e ? e : earlyError));
  }

  return StagedCopy{*staging, stagedBundle};
}

}  // namespace qv::install
