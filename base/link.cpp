#include "base/link.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qv::base {

int readSymbolicLinkAt(int dir, const std::string& path, std::string* target) {
  // The size lstat gives is only a hint (zero for links in /proc, stale when the link is replaced
  // meanwhile): the text is known whole once it leaves part of the buffer unused.
  constexpr size_t kFirst = 256, kMost = size_t(1) << 20;
  std::string buffer(kFirst, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir < 0 ? AT_FDCWD : dir, path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return errno;
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      *target = std::move(buffer);
      return 0;
    }
    if (buffer.size() >= kMost) return ENAMETOOLONG;
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace qv::base
