#include "install/swap.h"

#include <cerrno>

#include "install/guard.h"
#include "install/report.h"
#include "platform/error.h"
#include "platform/flush.h"
#include "platform/items.h"
#include "platform/leftovers.h"
#include "platform/process.h"
#include "platform/removal.h"
#include "platform/rename.h"

namespace qv::install {

namespace {

// Whether `name` in the held folder is the item with these numbers: the name itself, never what a
// link there points to.
bool namesItem(const SwapOperations& ops, const HeldFolder& folder, const std::string& name, uint64_t device,
               uint64_t inode) {
  Result<ItemStatus> now = ops.lstatItemIn(folder, name);
  return now && now->device == device && now->inode == inode;
}

}  // namespace

SwapOperations platformSwap(bool flushToDisk) {
  SwapOperations ops{
      .otherInstanceIsRunning = [](const std::string& identifier) { return otherInstanceIsRunning(identifier); },
      .lstatItemIn = [](const HeldFolder& folder, const std::string& name) { return lstatItemIn(folder, name); },
      .lstatAndHoldItemIn = [](const HeldFolder& folder,
                               const std::string& name) { return lstatAndHoldItemIn(folder, name); },
      .renamexNp = [](const HeldFolder& from, const std::string& fromName, const HeldFolder& to,
                      const std::string& toName, uint32_t flags) { return renamexNp(from, fromName, to, toName, flags); },
      .flushDirectory = [](const HeldFolder& folder) { return flushDirectory(folder); },
      .removeHeldFolder = [](const HeldFolder& parent, const std::string& name,
                             const HeldFolder& folder) { return removeHeldFolder(parent, name, folder); },
      .unmarkFolder = [](const FolderLock& lock) { return unmarkFolder(lock); },
      .writeLine = [](const char* bytes) { writeLine(bytes); },
  };
  if (!flushToDisk) ops.flushDirectory = [](const HeldFolder&) { return Result<void>(); };
  return ops;
}

Result<void, Failure> swapIntoPlace(const InstallPlan& plan, const StagedCopy& copy, const SwapOperations& ops) {
  const HeldFolder& folder = plan.record.folder;
  const HeldFolder& staging = copy.lock.folder();
  const Path& destination = plan.choice.destination;
  auto removeStaging = [&] { (void)ops.removeHeldFolder(folder, copy.stagingName, staging); };
  // An instance may have started during the copy: it must not have its bundle swapped away.
  if (ops.otherInstanceIsRunning(plan.identifier)) {
    removeStaging();
    return instanceRunning();
  }

  // The destination is the chosen folder and the application's name in it: one name for both ends.
  const std::string& name = plan.applicationName;
  uint32_t flag = kRenameExcl;
  ExaminedItem staged;
  if (plan.record.existed) {
    // The earlier copy must still be the very item that was inspected.
    if (!namesItem(ops, folder, name, plan.record.device, plan.record.inode)) {
      removeStaging();
      return failure(posixError(EBUSY).description);
    }
    // Should the exchange have to be undone, the staged copy is how the staging directory is known
    // to hold nothing but this run's own again; the hold keeps its numbers its own meanwhile.
    Result<ExaminedItem> held = ops.lstatAndHoldItemIn(staging, plan.applicationName);
    if (!held) {
      removeStaging();
      return failure(held.error().description);
    }
    staged = held.releaseValue();
    flag = kRenameSwap;
  }

  if (Result<void> renamed = ops.renamexNp(staging, plan.applicationName, folder, name, flag); !renamed) {
    removeStaging();
    return failure(renamed.error().description);
  }

  // Anybody who may write the destination folder can give the destination's name to another item
  // between the re-check and the exchange, which then pulls that item into the staging directory,
  // about to be removed with everything in it. It goes back at once, and nothing is removed unless
  // the staged copy is what came back.
  if (flag == kRenameSwap && !namesItem(ops, staging, plan.applicationName, plan.record.device, plan.record.inode)) {
    if (ops.renamexNp(staging, plan.applicationName, folder, name, kRenameSwap) &&
        namesItem(ops, staging, plan.applicationName, staged.status.device, staged.status.inode)) {
      removeStaging();
    } else {
      // Whatever it holds now is not this run's to remove, nor any later run's.
      (void)ops.unmarkFolder(copy.lock);
    }
    return failure(posixError(EBUSY).description);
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
