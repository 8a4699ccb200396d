// The text of a symbolic link: what it says, not what it leads to. The one reader of link texts:
// whatever the length, however the link changes while it is read.
#pragma once

#include <string>

#include "base/sys_error.h"

namespace qv::base {

// readlink(2) of the link at `path` (relative to the folder descriptor `dir`, or to the current
// folder for -1). EINVAL: not a link; ENAMETOOLONG: a text over 1 MiB, which no file system writes.
SysResult<std::string> readSymbolicLinkAt(int dir, const std::string& path);
inline SysResult<std::string> readSymbolicLink(const std::string& path) { return readSymbolicLinkAt(-1, path); }

}  // namespace qv::base
