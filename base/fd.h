// The one owner of a file descriptor, and the one retry loop for calls interrupted by a signal.
//
// Guarantees: a ScopedFd closes what it holds exactly once, when it is destroyed or reset, and never
// closes a descriptor it has released. It does not report close errors: callers that need to know
// whether written data reached the disk flush it themselves before letting go.
#pragma once

#include <cerrno>
#include <cstddef>
#include <utility>

#include "base/sys_error.h"

namespace qv::base {

class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(ScopedFd&& other) noexcept : fd_(other.release()) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes what is held (if anything) and takes `fd`.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Calls `call` again for as long as it fails with EINTR; gives its last result. For calls that
// report failure as -1 with errno (read, write, open, waitpid, ...). Never for close(2): on Linux a
// close interrupted by a signal has still released the descriptor.
template <typename Call>
auto retryOnEintr(Call&& call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// openat for reading something that is only inspected, such as code being verified: where the
// caller may (it owns the item, or has the right), the item's access time stays as it was. Reading
// a freshly copied file otherwise stamps it (its access time is older than its change time), which
// costs a journal transaction per file and, during a flush, waits for the one being committed.
SysResult<ScopedFd> openForInspectionAt(int dir, const char* path, int flags);

// How many more descriptors this process may open, less a few left for whatever else it does. A
// new descriptor takes the lowest free number, so the count of open ones against the soft limit is
// what decides. Work that opens files side by side sizes itself by this, however low the limit;
// the answer is capped at 256, more than any such work needs.
size_t descriptorBudget();

}  // namespace qv::base
