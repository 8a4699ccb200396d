#include "base/link.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qv::base {

SysResult<std::string> readSymbolicLinkAt(int dir, const std::string& path) {
  // The size lstat gives is only a hint (zero for links in /proc, stale when the link is replaced
  // meanwhile): the text is known whole once it leaves part of the buffer unused.
  constexpr size_t kFirst = 256, kMost = size_t(1) << 20;
  std::string buffer(kFirst, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir < 0 ? AT_FDCWD : dir, path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return SysError::fromErrno("readlinkat");
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      return buffer;
    }
    if (buffer.size() >= kMost) return SysError::fromErrno("readlinkat", ENAMETOOLONG);
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace qv::base
