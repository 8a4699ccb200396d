// The swap into place: the verified staged copy takes the destination's name in one step.
#pragma once

#include <string>

#include "install/destination.h"
#include "platform/path.h"

namespace qv::install {

// Second instance check, identity re-check, exchange or exclusive rename, clean-up and the success
// line. Returns the run's exit status; the staging directory is gone afterwards on every path.
// `flushToDisk` is off only in a benchmark variant: the destination folder is then not flushed.
int swapIntoPlace(const std::string& hostIdentifier, const Path& destination, const DestinationRecord& record,
                  const Path& stagingDirectory, const Path& stagedBundle, bool flushToDisk = true);

}  // namespace qv::install
