// Staging: a complete copy of the host bundle in a hidden folder inside the destination folder, and
// the proof that the copy's code signature is valid.
#pragma once

#include <string>
#include <variant>

#include "platform/path.h"

namespace qv::install {

struct StagedCopy {
  Path stagingDirectory;  // the hidden folder made inside the destination folder
  Path stagedBundle;      // stagingDirectory + application name
};

// Creates the destination folder if needed, stages and verifies the copy. Returns the staged copy,
// or the exit status of a run that ended here (the failure already printed, nothing left behind).
std::variant<StagedCopy, int> stageAndVerify(const Path& hostBundle, const Path& destinationFolder,
                                             const std::string& applicationName);

}  // namespace qv::install
