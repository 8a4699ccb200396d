/*
 * Guards each step by comparing device and inode. statItemIn supplies a stat without following
 * links, and reopenParent and removeIfStill compare it against the stat the caller expects,
 * refusing with EBUSY when the two differ.
 */
#include "base/item.h"

#include <fcntl.h>
#include <unistd.h>

namespace qv::base {

SysResult<struct stat> statItemIn(int dir, const std::string& name) {
  struct stat st {};
  const int rc = name.empty() ? ::fstat(dir, &st) : ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  if (rc != 0) return SysError::fromErrno(name.empty() ? "fstat" : "fstatat");
  return st;
}

SysResult<ScopedFd> reopenParent(int child, const struct stat& expected, int flags) {
  // ".." is looked up through the child's descriptor, so it finds the parent the child has now,
  // whatever path the caller first used.
  ScopedFd parent(retryOnEintr([&] { return ::openat(child, "..", flags | O_DIRECTORY | O_CLOEXEC); }));
  if (!parent) return SysError::fromErrno("openat");
  const struct stat st = QV_TRY(statItemIn(parent.get(), ""));
  if (!sameItem(st, expected)) return SysError::fromErrno("openat", EBUSY);
  return parent;
}

SysResult<void> removeIfStill(int dir, const std::string& name, const struct stat& expected, bool folder) {
  const struct stat now = QV_TRY(statItemIn(dir, name));
  if (!sameItem(now, expected)) return SysError::fromErrno("fstatat", EBUSY);
  if (::unlinkat(dir, name.c_str(), folder ? AT_REMOVEDIR : 0) != 0) return SysError::fromErrno("unlinkat");
  return {};
}

}  // namespace qv::base
