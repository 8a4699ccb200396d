#include "platform/locks.h"

#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/fd.h"
#include "platform/internal.h"

namespace qv {

using internal::reopenFolder;

FolderLock lockFolder(const HeldFolder& folder, int waitMilliseconds) {
  // A description of its own: the lock goes with it, and the held folder stays held.
  base::ScopedFd fd = reopenFolder(folder);
  if (!fd) return FolderLock();
  // Polled rather than waited for in the kernel, so that a holder that never lets go costs a run
  // its clean-up, never the run itself.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMilliseconds);
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return FolderLock(std::move(fd));
    if (errno != EWOULDBLOCK && errno != EINTR) return FolderLock();
    if (std::chrono::steady_clock::now() >= giveUp) return FolderLock();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace qv
