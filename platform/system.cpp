#include "platform/system.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qv {

static_assert(sizeof(dev_t) <= sizeof(uint64_t) && sizeof(ino_t) <= sizeof(uint64_t),
              "device and inode numbers must fit without narrowing");
static_assert(S_IFMT == kFileTypeMask && S_IFDIR == kFileTypeDirectory);

int lstatItem(const Path& path, ItemStatus* out) {
  struct stat st;
  if (::lstat(path.fileSystemRepresentation(), &st) != 0) return errno;
  out->device = static_cast<uint64_t>(st.st_dev);
  out->inode = static_cast<uint64_t>(st.st_ino);
  out->mode = static_cast<uint32_t>(st.st_mode);
  return 0;
}

int lastErrno() { return errno; }

int parentProcessIdentifier() { return static_cast<int>(::getppid()); }

std::optional<std::string> readSymbolicLink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (buf.size() >= (1u << 20)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

}  // namespace qv
