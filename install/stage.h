// Staging: a complete copy of the host bundle in a hidden folder inside the destination folder, and
// the proof that the copy's code signature is valid.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "platform/error.h"
#include "platform/path.h"
#include "platform/system.h"

namespace qv::install {

// mkdtemp's template, appended to the destination folder.
inline constexpr const char* kStagingTemplate = ".quorvel-install.XXXXXX";
// What the template's name becomes: this prefix, then as many letters or digits as it has X.
inline constexpr const char* kStagingPrefix = ".quorvel-install.";
inline constexpr size_t kStagingSuffixLength = 6;
// kSecCSCheckAllArchitectures | kSecCSCheckNestedCode | kSecCSStrictValidate
inline constexpr uint32_t kVerificationFlags = 0x19;

struct StagedCopy {
  std::string stagingName;  // the hidden folder's name in the destination folder
  // Paths that name the held staging folder itself, never through its name in the destination
  // folder, which anybody who may write there can give to something else.
  Path stagingDirectory;
  Path stagedBundle;  // stagingDirectory + application name
  std::string applicationName;
  // The staging directory, held and locked from its making until the run ends: every step on it
  // goes through this descriptor, and a staging directory nobody holds is a killed run's leftover,
  // which a later run removes.
  FolderLock lock;
};

// Creates the destination folder if it was not there to be held at inspection, removes the staging
// directories killed runs left there, stages the copy, checks that it is the expected application
// (the host bundle's path may name something else by now), verifies it and writes it out to the
// disk. Everything happens in the folder `folder` holds; when it holds nothing, the folder is made
// and held here. Returns the staged copy, or the exit status of a run that ended here (the failure
// already printed, the staging directory removed).
// `flushToDisk` is off only in a benchmark variant: the copy is then not written out before the swap.
std::variant<StagedCopy, int> stageAndVerify(const Path& hostBundle, const Path& destinationFolder, HeldFolder& folder,
                                             const std::string& applicationName,
                                             const std::string& expectedIdentifier, bool flushToDisk = true);

// Whether the bundle's code signature is valid: complete, unaltered and validly signed across all
// architectures and all nested code, checked strictly, with no requirement on the signer. None when
// valid, else the error that says why.
std::optional<Error> verifyBundle(const Path& bundle);

}  // namespace qv::install
