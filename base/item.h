// What makes a walk safe against someone renaming things under it: the identity of an item, the
// parent of a held folder found again, and removal that happens only while a name still names the
// item the caller means. Each is written here once; platform/, tools/ and the tree walks use these.
#pragma once

#include <sys/stat.h>

#include <string>

#include "base/fd.h"
#include "base/sys_error.h"

namespace qv::base {

// The same file-system object: device and inode, whatever its name now.
inline bool sameItem(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// lstat of `name` inside the open folder `dir` (or fstat of `dir` itself for ""): never follows a link.
SysResult<struct stat> statItemIn(int dir, const std::string& name);

// The parent of the open folder `child`, reached through its "..", accepted only when it is the
// folder `expected` describes (EBUSY otherwise: the child was moved away meanwhile). `flags` as for
// openat; O_DIRECTORY and O_CLOEXEC are always added.
SysResult<ScopedFd> reopenParent(int child, const struct stat& expected, int flags);

// Unlinks `name` in the open folder `dir` (a folder with AT_REMOVEDIR when `folder`) only while it
// still names the item `expected` describes; EBUSY when the name now names another item, the
// errno of the call otherwise. The window between the check and the unlink is as small as the
// system allows; callers that own the parent (0700, their own) have no such window at all.
SysResult<void> removeIfStill(int dir, const std::string& name, const struct stat& expected, bool folder);

}  // namespace qv::base
