#include "platform/removal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/tree.h"
#include "platform/internal.h"

namespace qv {

using base::ScopedFd;
using internal::openFolderPath;
using internal::sameItem;
using internal::splitParent;

bool removeItem(const Path& path) {
  auto parent = splitParent(path);
  if (!parent) return false;
  ScopedFd dir = openFolderPath(parent->folder);
  if (!dir) return errno == ENOENT;
  return base::removeTree(dir.get(), parent->name);
}

bool removeHeldFolder(const HeldFolder& parent, const std::string& name, const HeldFolder& folder) {
  if (!parent.held() || !folder.held()) return false;
  bool ok = base::removeContents(folder.descriptor());
  struct stat named, held;
  if (::fstatat(parent.descriptor(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fstat(folder.descriptor(), &held) != 0 || !sameItem(named, held))
    return false;
  return ::unlinkat(parent.descriptor(), name.c_str(), AT_REMOVEDIR) == 0 && ok;
}

}  // namespace qv
