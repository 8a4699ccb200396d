// The swap into place: the verified staged copy takes the destination's name in one step.
#pragma once

#include <string>

#include "install/destination.h"
#include "install/stage.h"
#include "platform/path.h"

namespace qv::install {

// Second instance check, identity re-check, exchange or exclusive rename, clean-up and the success
// line. The re-check and the rename happen in the destination folder the record holds, and the
// rename takes the staged bundle from the staging directory the copy holds. Returns the run's exit
// status; the staging directory is gone afterwards on every path.
// `flushToDisk` is off only in a benchmark variant: the destination folder is then not flushed.
int swapIntoPlace(const std::string& hostIdentifier, const Path& destination, const DestinationRecord& record,
                  const StagedCopy& copy, bool flushToDisk = true);

}  // namespace qv::install
