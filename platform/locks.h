// Advisory locks on held folders: the mark of a folder some live run is using.
#pragma once

#include "base/fd.h"
#include "platform/items.h"

namespace qv {

// An exclusive advisory lock (flock(2)) on a folder, held through a descriptor of the folder until
// the object goes or release() is called. A process that ends, killed or not, lets go of it with
// its descriptors, so a lock nobody holds marks a folder no live process is using.
class FolderLock {
 public:
  FolderLock() = default;
  explicit FolderLock(base::ScopedFd fd) : folder_(std::move(fd)) {}
  bool held() const { return folder_.held(); }
  int descriptor() const { return folder_.descriptor(); }
  // The locked folder itself.
  const HeldFolder& folder() const { return folder_; }
  void release() { folder_.release(); }

 private:
  HeldFolder folder_;
};

// Takes the lock on the held folder, waiting at most `waitMilliseconds` for another holder to let
// go. Not held when the folder cannot be read or stayed locked all that time.
FolderLock lockFolder(const HeldFolder& folder, int waitMilliseconds);

}  // namespace qv
