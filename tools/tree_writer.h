// Writing an archive's members into the folder it is unpacked in, through descriptors only.
//
// Every item is made relative to a folder this process holds open, one component at a time and
// never through a link (O_NOFOLLOW; mkdirat, openat, symlinkat and linkat relative to held
// folders). No joined path is handed to the kernel and the process's current folder is never
// used, so what a member's way was found to be is where its bytes go, at any depth, on any thread.
// Each write holds a permit of the run's write gate (write_gate.h).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/fd.h"

namespace qv::tool {

// Why an item could not be made. refused: the tree the archive builds forbids it (a link on the
// way, a folder that is not empty in its place); otherwise the file system failed with `error`.
struct TreeError : std::runtime_error {
  TreeError(const std::string& why, bool refused, int error)
      : std::runtime_error(why), refused(refused), error(error) {}
  bool refused;
  int error;
};

// The folders on the way to the items one thread writes: the chain of the last item's folders,
// held open, so that the next item in the same folder costs no lookup. Deep chains keep a window
// of the nearest folders and a few checkpoints above it, within any descriptor limit.
class FolderWalk {
 public:
  explicit FolderWalk(int root) : root_(root) {}

  // The folder holding the item parts.back(), reached from the root. With `make`, missing folders
  // are made (mode 0700 until the end; each one's path is added to made()) and a file in the way is
  // replaced by a folder, as archive extraction does; without it, anything missing is an error.
  // A link on the way is refused either way. The descriptor stays the walk's.
  int parentOf(const std::vector<std::string>& parts, bool make);

  // The folders made so far, as paths relative to the root; taken by the caller.
  std::vector<std::string>& made() { return made_; }

 private:
  int descend(int dir, const std::vector<std::string>& parts, size_t level, bool make);
  int heldAt(size_t level);
  void trimWindow();

  int root_;
  std::vector<std::string> names_;
  std::vector<base::ScopedFd> fds_;  // fds_[i]: the folder names_[0..i]; closed past the window
  std::vector<std::string> made_;
};

// An item's times as the archive gives them.
struct ItemTimes {
  bool set = false;
  struct timespec access {
  }, modification{};
};

// Every routine below that makes an item first makes way for it: a file or link at its name is
// removed, and so is an empty folder (never one in a walk's chain: a chain holds only the folders
// above the items it leads to). A folder that is not empty is refused.

// Makes the folder `name` in `dir`, or keeps the one there.
void makeFolder(int dir, const std::string& name);

// Creates the regular file `name` in `dir` for writing.
base::ScopedFd createFile(int dir, const std::string& name);

// Opens the existing regular file `name` in `dir` for writing, emptied (a hard link's own data).
base::ScopedFd openFileForData(int dir, const std::string& name);

// Writes a block at `offset`, whole.
void writeBlock(int fd, const void* data, size_t size, uint64_t offset);

// Ends a file whose data reaches `written` bytes: its size at least `size` (the holes a sparse
// file ends with), its mode and its times. The file was empty when its data began, so what was
// written is its size and nothing needs asking.
void finishFile(int fd, uint64_t written, uint64_t size, mode_t mode, const ItemTimes& times);

// Makes the symbolic link `name` in `dir` saying `target`; what was there is cleared first.
void makeSymbolicLink(int dir, const std::string& name, const std::string& target, const ItemTimes& times);

// Makes `name` in `dir` a hard link to the regular file `targetName` in `targetDir`.
void makeHardLink(int targetDir, const std::string& targetName, int dir, const std::string& name);

// Sets a folder's final mode and times (after everything inside it is in place). Nothing when
// `name` is no longer a folder.
void finishFolder(int dir, const std::string& name, mode_t mode, const ItemTimes& times);

// One extended attribute to set.
struct Xattr {
  std::string name, value;
};

// Sets the attributes on the file or folder `name` in `dir`, opening up its mode for the moment
// where it denies the owner; links and other items take none. Attributes the file system refuses
// are dropped. False when nothing is at the name.
bool setAttributes(int dir, const std::string& name, const std::vector<Xattr>& attrs);

}  // namespace qv::tool
