#include "install/swap.h"

#include <cerrno>

#include "install/guard.h"
#include "install/report.h"
#include "platform/error.h"
#include "platform/filemanager.h"
#include "platform/system.h"

namespace qv::install {

int swapIntoPlace(const std::string& hostIdentifier, const Path& destination, const DestinationRecord& record,
                  const StagedCopy& copy, bool flushToDisk) {
  const HeldFolder& folder = record.folder;
  auto removeStaging = [&] { (void)removeHeldFolder(folder, copy.stagingName, copy.lock.folder()); };
  // An instance may have started during the copy: it must not have its bundle swapped away.
  if (otherInstanceIsRunning(hostIdentifier)) {
    removeStaging();
    return kExitInstanceRunning;
  }

  const std::string name = destination.lastComponent();
  uint32_t flag = kRenameExcl;
  if (record.existed) {
    // The earlier copy must still be the very item that was inspected.
    ItemStatus now;
    if (lstatItemIn(folder, name, &now) != 0 || now.device != record.device || now.inode != record.inode) {
      removeStaging();
      failed(posixError(EBUSY).description);
      return kExitFailed;
    }
    flag = kRenameSwap;
  }

  if (renamexNp(copy.lock.folder(), copy.applicationName, folder, name, flag) != 0) {
    Error error = posixError(lastErrno());
    removeStaging();
    failed(error.description);
    return kExitFailed;
  }

  // The new name on disk before the earlier copy goes. Nothing is undone if this fails: the new
  // copy already stands at the destination, and saying otherwise would be a lie.
  if (flushToDisk) (void)flushDirectory(folder);
  // After an exchange this takes the earlier copy with it; after an exclusive rename it is empty.
  removeStaging();
  writeLine(destination.fileSystemRepresentation());
  return kExitInstalled;
}

}  // namespace qv::install
