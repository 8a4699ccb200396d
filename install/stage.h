// Staging: a complete copy of the host bundle in a hidden folder inside the destination folder, and
// the proof that the copy's code signature is valid.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "install/destination.h"
#include "install/report.h"
#include "platform/error.h"
#include "platform/items.h"
#include "platform/leftovers.h"
#include "platform/locks.h"
#include "platform/path.h"
#include "platform/security.h"

namespace qv::install {

// mkdtemp's template, appended to the destination folder.
inline constexpr const char* kStagingTemplate = ".quorvel-install.XXXXXX";
// What the template's name becomes: this prefix, then as many letters or digits as it has X.
inline constexpr const char* kStagingPrefix = ".quorvel-install.";
inline constexpr size_t kStagingSuffixLength = 6;
// Every architecture, all nested code, strictly.
inline constexpr uint32_t kVerificationFlags =
    kSecCSCheckAllArchitectures | kSecCSCheckNestedCode | kSecCSStrictValidate;

// What the phases after the destination inspection work from: made by `main` out of the host
// checks, the destination choice and the inspection, handed whole to the staging and the swap.
struct InstallPlan {
  Path hostBundle;
  std::string identifier;       // the host's bundle identifier, which the build expects
  std::string applicationName;  // the name the application is installed under
  DestinationChoice choice;
  DestinationRecord record;  // the staging holds the destination folder here when it has to make it
};

struct StagedCopy {
  std::string stagingName;  // the hidden folder's name in the destination folder
  // Paths that name the held staging folder itself, never through its name in the destination
  // folder, which anybody who may write there can give to something else.
  Path stagingDirectory;
  Path stagedBundle;  // stagingDirectory + application name
  // The staging directory, held and locked from its making until the run ends: every step on it
  // goes through this descriptor, and a staging directory nobody holds is a killed run's leftover,
  // which a later run removes.
  FolderLock lock;
};

// The platform operations the staging calls, as plain operations handed to it: the installer's
// come from platform/ (platformStaging), tests hand in their own to reach each failure in-process.
struct StagingOperations {
  std::function<Result<void>(const Path&)> createDirectory;
  std::function<Result<HeldFolder>(const Path&)> openFolder;
  std::function<FolderLock(const HeldFolder&, int)> lockFolder;
  std::function<std::vector<ClaimedFolder>(const FolderLock&, std::string_view, size_t)> claimAbandonedFolders;
  std::function<Result<void>(const HeldFolder&, const ClaimedFolder&)> removeClaimedFolder;
  std::function<char*(const char*)> duplicateString;
  std::function<char*(char*)> makeTemporaryDirectory;
  std::function<int(const char*)> removeEmptyDirectory;
  std::function<void(char*)> releaseBuffer;
  std::function<Result<FolderLock>(const HeldFolder&, const std::string&)> adoptNewFolder;
  std::function<Result<void>(const Path&, const HeldFolder&, const std::string&)> copyItem;
  // The bundle identifier of the bundle at the path; none when it has none.
  std::function<std::optional<std::string>(const Path&)> bundleIdentifier;
  std::function<Result<void>(const Path&)> verifyBundle;
  // Starts writing the folder's file system out while verification reads; what it gives finishes
  // that and returns its result.
  std::function<std::function<Result<void>()>(const HeldFolder&)> startFlush;
  std::function<Result<void>(const HeldFolder&)> flushFileSystem;
  std::function<Result<void>(const HeldFolder&, const std::string&, const HeldFolder&)> removeHeldFolder;
};

// The staging's operations from platform/. With `flushToDisk` off (a benchmark variant only) the
// flushes do nothing: the copy is then not written out before the swap.
StagingOperations platformStaging(bool flushToDisk);

// Creates the destination folder if it was not there to be held at inspection (and holds it in the
// plan's record), removes the staging directories killed runs left there, stages the copy, checks
// that it is the expected application (the host bundle's path may name something else by now),
// verifies it and writes it out to the disk, everything in the destination folder the record
// holds. Returns the staged copy, or how the run ends (status 20 and its line), the staging
// directory already removed.
Result<StagedCopy, Failure> stageAndVerify(InstallPlan& plan, const StagingOperations& operations);

// Whether the bundle's code signature is valid: complete, unaltered and validly signed across all
// architectures and all nested code, checked strictly, with no requirement on the signer. Nothing
// when valid, else the error that says why.
Result<void> verifyBundle(const Path& bundle);

}  // namespace qv::install
