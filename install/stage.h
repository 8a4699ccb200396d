// Staging: a complete copy of the host bundle in a hidden folder inside the destination folder, and
// the proof that the copy's code signature is valid.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "platform/error.h"
#include "platform/path.h"
#include "platform/security.h"
#include "platform/system.h"

namespace qv::install {

// mkdtemp's template, appended to the destination folder.
inline constexpr const char* kStagingTemplate = ".quorvel-install.XXXXXX";
// What the template's name becomes: this prefix, then as many letters or digits as it has X.
inline constexpr const char* kStagingPrefix = ".quorvel-install.";
inline constexpr size_t kStagingSuffixLength = 6;
// Every architecture, all nested code, strictly.
inline constexpr uint32_t kVerificationFlags = kSecCSCheckAllArchitectures | kSecCSCheckNestedCode | kSecCSStrictValidate;

struct StagedCopy {
  Path stagingDirectory;  // the hidden folder made inside the destination folder
  Path stagedBundle;      // stagingDirectory + application name
  // Held from the staging directory's making until the run ends: a staging directory nobody holds
  // is a killed run's leftover, which a later run removes.
  FolderLock lock;
};

// Creates the destination folder if needed, removes the staging directories killed runs left there,
// stages the copy, checks that it is the expected application (the host bundle's path may name
// something else by now), verifies it and writes it out to the disk. Returns the staged copy, or the
// exit status of a run that ended here (the failure already printed, the staging directory removed).
// `flushToDisk` is off only in a benchmark variant: the copy is then not written out before the swap.
std::variant<StagedCopy, int> stageAndVerify(const Path& hostBundle, const Path& destinationFolder,
                                             const std::string& applicationName,
                                             const std::string& expectedIdentifier, bool flushToDisk = true);

// Whether the bundle's code signature is valid: complete, unaltered and validly signed across all
// architectures and all nested code, checked strictly, with no requirement on the signer. None when
// valid, else the error that says why.
std::optional<Error> verifyBundle(const Path& bundle);

}  // namespace qv::install
