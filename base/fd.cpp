#include "base/fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>

namespace qv::base {

void ScopedFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

SysResult<ScopedFd> openForInspectionAt(int dir, const char* path, int flags) {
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
      return ScopedFd(fd);
    }
    if (errno != EPERM) return SysError::fromErrno("openat");
    refusedInARow.fetch_add(1, std::memory_order_relaxed);
  }
  const int fd = retryOnEintr([&] { return ::openat(dir, path, flags); });
  if (fd < 0) return SysError::fromErrno("openat");
  return ScopedFd(fd);
}

namespace {

// How many descriptors this process has open; none when the kernel's list cannot be read. Counted
// here rather than through dir.h's listing, which opens its folders through this file.
std::optional<size_t> openDescriptorCount() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  size_t names = 0;
  errno = 0;
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++names;
  const bool complete = errno == 0;
  ::closedir(dir);
  // The listing's own descriptor is among those it lists.
  if (!complete || names == 0) return std::nullopt;
  return names - 1;
}

}  // namespace

size_t descriptorBudget() {
  constexpr size_t kReserve = 2, kEnough = 256;
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 8;
  if (limit.rlim_cur == RLIM_INFINITY) return kEnough;
  const size_t cap = static_cast<size_t>(limit.rlim_cur);
  const size_t used = openDescriptorCount().value_or(cap / 2);
  size_t left = cap > used + kReserve ? cap - used - kReserve : 0;
  return std::min(left, kEnough);
}

}  // namespace qv::base
