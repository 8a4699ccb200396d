// Folder listings and real paths.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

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

// The entries of the folder, "." and ".." left out. 0 with *out filled, or the errno value of
// opening or reading the folder (what was read before a read error is kept in *out). Entry types
// come from the listing where it gives them, so a listing costs no call per entry.
int listDirectory(const std::string& path, std::vector<DirectoryEntry>* out, const ListOptions& options = {});
// The same for a folder already open; the descriptor stays open and the caller's.
int listDirectoryAt(int folder, std::vector<DirectoryEntry>* out, bool sorted = true);

// realpath(3): the absolute path with every link resolved; none when any component is missing or
// cannot be examined. A path through a held folder's descriptor ("/proc/self/fd/N/...") keeps that
// beginning and is resolved below it; none when the item lies outside that folder.
std::optional<std::string> realPath(const std::string& path);

}  // namespace qv::base
