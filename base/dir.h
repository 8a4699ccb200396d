// Folder listings and real paths.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/sys_error.h"

namespace qv::base {

struct DirectoryEntry {
  std::string name;
  mode_t type = 0;    // the S_IFMT bits of the entry itself (a link is a link); 0 when unknown
  int statError = 0;  // non-zero when the listing gave no type and the entry could not be examined
};

struct ListOptions {
  bool followLink = false;  // false: a symbolic link at the folder's own path is refused (ELOOP/ENOTDIR)
  bool sorted = true;       // names in byte-wise order; otherwise in the file system's order
};

// The entries of the folder, "." and ".." left out, or the failure of opening or reading it. Entry
// types come from the listing where it gives them, so a listing costs no call per entry.
SysResult<std::vector<DirectoryEntry>> listDirectory(const std::string& path, const ListOptions& options = {});
// The same for a folder already open; the descriptor stays open and the caller's.
SysResult<std::vector<DirectoryEntry>> listDirectoryAt(int folder, bool sorted = true);

// The entries in the file system's order as they are read, for a caller that can use those read
// before a failure (a process list taken from /proc, where a process may end mid-listing).
using EntryVisitor = std::function<void(DirectoryEntry&&)>;
SysResult<void> visitDirectory(const std::string& path, bool followLink, const EntryVisitor& visit);

// realpath(3): the absolute path with every link resolved; the failure of the call that could not
// examine a component. A path through a held folder's descriptor ("/proc/self/fd/N/...") keeps
// that beginning and is resolved below it; EXDEV when the item lies outside that folder.
SysResult<std::string> realPath(const std::string& path);

}  // namespace qv::base
