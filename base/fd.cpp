#include "base/fd.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/dir.h"

namespace qv::base {

void ScopedFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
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
