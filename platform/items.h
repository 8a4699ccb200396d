// Items on disk as the install phases see them: an item's numbers, holds on an item and on a
// folder, the checks done on one item.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/fd.h"
#include "platform/error.h"
#include "platform/path.h"

namespace qv {

// What the install phases read from lstat, each number at the full width the system gives it.
struct ItemStatus {
  uint64_t device = 0;  // st_dev
  uint64_t inode = 0;   // st_ino
  uint32_t mode = 0;    // st_mode
};

inline constexpr uint32_t kFileTypeMask = 0xF000;       // S_IFMT
inline constexpr uint32_t kFileTypeDirectory = 0x4000;  // S_IFDIR

// lstat(2): 0 on success, else the errno value (also left in errno).
int lstatItem(const Path& path, ItemStatus* out);

// A reference to an item on disk (an O_PATH descriptor of the item itself, never of a link's
// target). While it is held the item's inode cannot be freed, so its inode number is not handed to
// an item made later, even after this one was deleted: a (device, inode) pair taken with the hold
// names this one item for as long as the hold lasts, as it does on a volume that never reuses
// inode numbers.
class HeldItem {
 public:
  HeldItem() = default;
  explicit HeldItem(base::ScopedFd fd) : fd_(std::move(fd)) {}
  bool held() const { return fd_.valid(); }
  // A path that reaches this very item while it is held, whatever stands at its name meanwhile.
  Path path() const;

 private:
  base::ScopedFd fd_;
};

// A folder held open by descriptor. Everything done inside it through the descriptor happens in
// this very folder, whatever is renamed, replaced or linked in the folder above it meanwhile.
class HeldFolder {
 public:
  HeldFolder() = default;
  explicit HeldFolder(base::ScopedFd fd) : fd_(std::move(fd)) {}
  bool held() const { return fd_.valid(); }
  int descriptor() const { return fd_.get(); }
  // For the interfaces that take a path: one that names this very folder while it is held
  // (/proc/self/fd/N), never its name in its parent, which another user may give to something else.
  Path path() const;
  void release() { fd_.reset(); }

 private:
  base::ScopedFd fd_;
};

// Holds the folder the path names now, links on the way to it followed. Needs no right on the
// folder itself. The held folder, or the error (POSIX domain, the errno value as its code).
Result<HeldFolder> openFolder(const Path& path);

// lstat(2) of the item `name` inside the held folder; the error's code is the errno value.
Result<ItemStatus> lstatItemIn(const HeldFolder& folder, const std::string& name);

// What lstatAndHoldItemIn found: the item's numbers and a hold on that very item.
struct ExaminedItem {
  ItemStatus status;
  HeldItem item;
};

// lstatItemIn that also takes a hold on the very item it examined. The error's code is the errno
// value.
Result<ExaminedItem> lstatAndHoldItemIn(const HeldFolder& folder, const std::string& name);

// Whether this process may write into the item at the path (access(2) with W_OK).
bool isWritableFileAtPath(const Path& path);

}  // namespace qv
