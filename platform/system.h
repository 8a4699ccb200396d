// Thin wrappers for the few system calls the install phases make directly, so that install/ needs
// no operating-system header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <thread>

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

// lstat(2) of the item `name` inside the held folder. 0 on success, else the errno value.
int lstatItemIn(const HeldFolder& folder, const std::string& name, ItemStatus* out);

// What lstatAndHoldItemIn found: the item's numbers and a hold on that very item.
struct ExaminedItem {
  ItemStatus status;
  HeldItem item;
};

// lstatItemIn that also takes a hold on the very item it examined. The error's code is the errno
// value.
Result<ExaminedItem> lstatAndHoldItemIn(const HeldFolder& folder, const std::string& name);

// An exclusive advisory lock (flock(2)) on a folder, held through a descriptor of the folder until
// the object goes or release() is called. A process that ends, killed or not, lets go of it with
// its descriptors, so a lock nobody holds marks a folder no live process is using.
class FolderLock {
 public:
  FolderLock() = default;
  explicit FolderLock(base::ScopedFd fd) : folder_(std::move(fd)) {}
  bool held() const { return folder_.held(); }
  int descriptor() const { return folder_.descriptor(); }
  // The locked folder itself.
  const HeldFolder& folder() const { return folder_; }
  void release() { folder_.release(); }

 private:
  HeldFolder folder_;
};

// Takes the lock on the held folder, waiting at most `waitMilliseconds` for another holder to let
// go. Not held when the folder cannot be read or stayed locked all that time.
FolderLock lockFolder(const HeldFolder& folder, int waitMilliseconds);

// The current errno value.
int lastErrno();

// getppid(2), asked afresh on every call.
int parentProcessIdentifier();

// The target text of a symbolic link (readlink(2), any length); none when it cannot be read.
std::optional<std::string> readSymbolicLink(const std::string& path);

// ---- the staging directory's template buffer ----

// strdup(3): a buffer of the caller's own holding a copy of the text, or null when there is no
// memory. Released with releaseBuffer.
char* duplicateString(const char* text);
// free(3); null is ignored.
void releaseBuffer(char* buffer);
// mkdtemp(3): replaces the six trailing X characters of the buffer and creates that directory with
// access for its owner only (0700). The buffer on success, else null with errno set.
char* makeTemporaryDirectory(char* buffer);
// rmdir(2) of an empty directory named by file-system bytes: 0 or the errno value.
int removeEmptyDirectory(const char* path);

// ---- atomic rename ----

// The rename flags of the install's swap, spelled and numbered as on macOS. They are mapped to
// Linux by name (RENAME_EXCHANGE and RENAME_NOREPLACE), never by number.
inline constexpr uint32_t kRenameSwap = 0x2;  // RENAME_SWAP: the two names exchange their items
inline constexpr uint32_t kRenameExcl = 0x4;  // RENAME_EXCL: fail when the target name exists

// renamex_np(2): renames `from` to `to` with exactly one of the flags above, in one atomic step.
// 0, or the errno value (also left in errno). A file system that cannot exchange or refuse in one
// step fails (EINVAL); there is no non-atomic fallback.
int renamexNp(const Path& from, const Path& to, uint32_t flags);
// The same between two held folders: `fromName` in one becomes `toName` in the other, in the very
// folders held, whatever their names are by now.
int renamexNp(const HeldFolder& fromFolder, const std::string& fromName, const HeldFolder& toFolder,
              const std::string& toName, uint32_t flags);

// ---- durability ----

// Writes everything of the file system holding the folder out to the disk (syncfs(2)). 0, or the
// errno value of a write-back error.
int flushFileSystem(const HeldFolder& folder);
// fsync(2) of a folder, so that the names it holds survive a power cut. 0, or the errno value.
int flushDirectory(const HeldFolder& folder);

// flushFileSystem started on a thread of its own, so that the disk writes while the caller goes on
// with work that only reads. It does not replace a flushFileSystem at the moment durability is
// needed; it only leaves that one little to wait for. finish() waits and gives what the flush gave
// (0 or the errno value); the destructor waits too. The thread holds a descriptor of its own.
class BackgroundFlush {
 public:
  explicit BackgroundFlush(const HeldFolder& folder);
  ~BackgroundFlush();
  BackgroundFlush(const BackgroundFlush&) = delete;
  BackgroundFlush& operator=(const BackgroundFlush&) = delete;
  int finish();

 private:
  int result_ = 0;
  std::thread thread_;
};

// ---- output ----

// puts(3) of the bytes, then stdout is flushed. Nothing is reported back.
void writeLine(const char* bytes);

}  // namespace qv
