// The swap into place: the verified staged copy takes the destination's name in one step.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "install/report.h"
#include "install/stage.h"
#include "platform/items.h"
#include "platform/locks.h"
#include "platform/path.h"

namespace qv::install {

// The operations the swap calls, as plain operations handed to it: the installer's come from
// platform/ and the guard (platformSwap), tests hand in their own to reach each outcome in-process.
struct SwapOperations {
  std::function<bool(const std::string&)> otherInstanceIsRunning;
  std::function<Result<ItemStatus>(const HeldFolder&, const std::string&)> lstatItemIn;
  std::function<Result<ExaminedItem>(const HeldFolder&, const std::string&)> lstatAndHoldItemIn;
  std::function<Result<void>(const HeldFolder&, const std::string&, const HeldFolder&, const std::string&, uint32_t)>
      renamexNp;
  std::function<Result<void>(const HeldFolder&)> flushDirectory;
  std::function<Result<void>(const HeldFolder&, const std::string&, const HeldFolder&)> removeHeldFolder;
  std::function<Result<void>(const FolderLock&)> unmarkFolder;
  std::function<void(const char*)> writeLine;
};

// The swap's operations from platform/. With `flushToDisk` off (a benchmark variant only) the
// destination folder is not flushed.
SwapOperations platformSwap(bool flushToDisk);

// Second instance check, identity re-check, exchange or exclusive rename, clean-up and the success
// line. The re-check and the rename happen in the destination folder the plan's record holds, and
// the rename takes the staged bundle from the staging directory the copy holds. What an exchange
// brings into the staging directory must be the earlier copy inspected; anything else is exchanged
// back at once and the run fails as for a replaced destination. Returns nothing once the success
// line is written, or how the run ends (status 10 without a line when an instance is running, else
// 20 and its line). The staging directory is gone afterwards on every path but one: when what the
// exchange back returned is not the staged copy, it stays with what it holds, unmarked, so that no
// later run removes it as a leftover.
Result<void, Failure> swapIntoPlace(const InstallPlan& plan, const StagedCopy& copy, const SwapOperations& operations);

}  // namespace qv::install
