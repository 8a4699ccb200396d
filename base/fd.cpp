#include "base/fd.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "base/dir.h"

namespace qv::base {

void ScopedFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

int openForInspectionAt(int dir, const char* path, int flags) {
  // O_NOATIME is refused (EPERM) on items of other owners. After a run of refusals (a tree that is
  // someone else's) only every so many opens try it, so that such a tree costs few wasted opens
  // and a tree of the caller's own met later still gets it.
  constexpr uint32_t kRefusalsBeforeProbing = 8, kProbeEvery = 64;
  static std::atomic<uint32_t> refusedInARow{0}, opensSince{0};
  const bool tryIt = refusedInARow.load(std::memory_order_relaxed) < kRefusalsBeforeProbing ||
                     opensSince.fetch_add(1, std::memory_order_relaxed) % kProbeEvery == 0;
  if (tryIt) {
    const int fd = retryOnEintr([&] { return ::openat(dir, path, flags | O_NOATIME); });
    if (fd >= 0) {
      refusedInARow.store(0, std::memory_order_relaxed);
      return fd;
    }
    if (errno != EPERM) return -1;
    refusedInARow.fetch_add(1, std::memory_order_relaxed);
  }
  return retryOnEintr([&] { return ::openat(dir, path, flags); });
}

size_t descriptorBudget() {
  constexpr size_t kReserve = 2, kEnough = 256;
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 8;
  if (limit.rlim_cur == RLIM_INFINITY) return kEnough;
  const size_t cap = static_cast<size_t>(limit.rlim_cur);
  std::vector<DirectoryEntry> open;
  // The listing's own descriptor is among those it lists.
  size_t used = listDirectory("/proc/self/fd", &open, {true, false}) == 0 && !open.empty() ? open.size() - 1 : cap / 2;
  size_t left = cap > used + kReserve ? cap - used - kReserve : 0;
  return std::min(left, kEnough);
}

}  // namespace qv::base
