#include "platform/system.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <type_traits>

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

}  // namespace qv
