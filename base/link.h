// The text of a symbolic link: what it says, not what it leads to.
#pragma once

#include <string>

namespace qv::base {

// readlink(2) of the link at `path` (relative to the folder descriptor `dir`, or to the current
// folder for -1), whatever the text's length. 0 with the text in *target, or the errno value
// (EINVAL: not a link; ENAMETOOLONG: a text over 1 MiB, which no file system writes).
int readSymbolicLinkAt(int dir, const std::string& path, std::string* target);
inline int readSymbolicLink(const std::string& path, std::string* target) {
  return readSymbolicLinkAt(-1, path, target);
}

}  // namespace qv::base
