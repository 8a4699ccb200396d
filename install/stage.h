// Staging: a complete copy of the host bundle in a hidden folder inside the destination folder, and
// the proof that the copy's code signature is valid.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "platform/error.h"
#include "platform/path.h"

namespace qv::install {

// mkdtemp's template, appended to the destination folder.
inline constexpr const char* kStagingTemplate = ".quorvel-install.XXXXXX";
// kSecCSCheckAllArchitectures | kSecCSCheckNestedCode | kSecCSStrictValidate
inline constexpr uint32_t kVerificationFlags = 0x19;

struct StagedCopy {
  Path stagingDirectory;  // the hidden folder made inside the destination folder
  Path stagedBundle;      // stagingDirectory + application name
};

// Creates the destination folder if needed, stages the copy, verifies it and writes it out to the
// disk. Returns the staged copy, or the exit status of a run that ended here (the failure already
// printed, the staging directory removed).
// `flushToDisk` is off only in a benchmark variant: the copy is then not written out before the swap.
std::variant<StagedCopy, int> stageAndVerify(const Path& hostBundle, const Path& destinationFolder,
                                             const std::string& applicationName, bool flushToDisk = true);

// Whether the bundle's code signature is valid: complete, unaltered and validly signed across all
// architectures and all nested code, checked strictly, with no requirement on the signer. None when
// valid, else the error that says why.
std::optional<Error> verifyBundle(const Path& bundle);

}  // namespace qv::install
