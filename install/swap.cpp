#include "install/swap.h"

#include <cerrno>

#include "install/guard.h"
#include "install/report.h"
#include "platform/error.h"
#include "platform/flush.h"
#include "platform/items.h"
#include "platform/process.h"
#include "platform/removal.h"
#include "platform/rename.h"

namespace qv::install {

SwapOperations platformSwap(bool flushToDisk) {
  SwapOperations ops{
      [](const std::string& identifier) { return otherInstanceIsRunning(identifier); },
      [](const HeldFolder& folder, const std::string& name, ItemStatus* out) { return lstatItemIn(folder, name, out); },
      [](const HeldFolder& from, const std::string& fromName, const HeldFolder& to, const std::string& toName,
         uint32_t flags) { return renamexNp(from, fromName, to, toName, flags); },
      [](const HeldFolder& folder) { return flushDirectory(folder); },
      [](const HeldFolder& parent, const std::string& name, const HeldFolder& folder) {
        return removeHeldFolder(parent, name, folder);
      },
      [](const char* bytes) { writeLine(bytes); },
  };
  if (!flushToDisk) ops.flushDirectory = [](const HeldFolder&) { return 0; };
  return ops;
}

Result<void, Failure> swapIntoPlace(const InstallPlan& plan, const StagedCopy& copy, const SwapOperations& ops) {
  const HeldFolder& folder = plan.record.folder;
  const Path& destination = plan.choice.destination;
  auto removeStaging = [&] { (void)ops.removeHeldFolder(folder, copy.stagingName, copy.lock.folder()); };
  // An instance may have started during the copy: it must not have its bundle swapped away.
  if (ops.otherInstanceIsRunning(plan.identifier)) {
    removeStaging();
    return instanceRunning();
  }

  const std::string name = destination.lastComponent();
  uint32_t flag = kRenameExcl;
  if (plan.record.existed) {
    // The earlier copy must still be the very item that was inspected.
    ItemStatus now;
    if (ops.lstatItemIn(folder, name, &now) != 0 || now.device != plan.record.device ||
        now.inode != plan.record.inode) {
      removeStaging();
      return failure(posixError(EBUSY).description);
    }
    flag = kRenameSwap;
  }

  if (int e = ops.renamexNp(copy.lock.folder(), plan.applicationName, folder, name, flag); e != 0) {
    removeStaging();
    return failure(posixError(e).description);
  }

  // The new name on disk before the earlier copy goes. Nothing is undone if this fails: the new
  // copy already stands at the destination, and saying otherwise would be a lie.
  (void)ops.flushDirectory(folder);
  // After an exchange this takes the earlier copy with it; after an exclusive rename it is empty.
  removeStaging();
  ops.writeLine(destination.fileSystemRepresentation());
  return {};
}

}  // namespace qv::install
