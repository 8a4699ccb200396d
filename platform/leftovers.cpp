#include "platform/leftovers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string>
#include <vector>

#include "base/dir.h"
#include "base/fd.h"
#include "base/item.h"
#include "base/tree.h"
#include "platform/internal.h"
#include "platform/removal.h"

namespace qv {

namespace {

using base::retryOnEintr;
using base::ScopedFd;

// The mark of origin: a file named so that no application's name can be it (those end in ".app"),
// holding the numbers of the folder it was written into.
constexpr const char* kOriginMark = ".origin";
constexpr size_t kOriginMarkMost = 64;

std::string originText(const struct stat& folder) {
  return std::to_string(static_cast<uint64_t>(folder.st_dev)) + ":" +
         std::to_string(static_cast<uint64_t>(folder.st_ino)) + "\n";
}

int writeOriginMark(int folder, const struct stat& st) {
  ScopedFd fd(retryOnEintr(
      [&] { return ::openat(folder, kOriginMark, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); }));
  if (!fd) return errno;
  const std::string text = originText(st);
  ssize_t n = retryOnEintr([&] { return ::write(fd.get(), text.data(), text.size()); });
  if (n < 0) return errno;
  if (static_cast<size_t>(n) != text.size()) return ENOSPC;
  return 0;
}

// Whether the folder carries the mark adoptNewFolder writes: a regular file of this user, on the
// folder's own device and linked nowhere else, naming this very folder.
bool hasOriginMark(int folder, const struct stat& st) {
  ScopedFd fd(retryOnEintr(
      [&] { return ::openat(folder, kOriginMark, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }));
  struct stat mark;
  if (!fd || ::fstat(fd.get(), &mark) != 0) return false;
  if (!S_ISREG(mark.st_mode) || mark.st_uid != ::geteuid() || mark.st_dev != st.st_dev || mark.st_nlink != 1 ||
      mark.st_size <= 0 || static_cast<size_t>(mark.st_size) > kOriginMarkMost)
    return false;
  char buffer[kOriginMarkMost];
  ssize_t n = retryOnEintr([&] { return ::pread(fd.get(), buffer, sizeof buffer, 0); });
  return n > 0 && std::string(buffer, static_cast<size_t>(n)) == originText(st);
}

bool hasLeftoverName(const std::string& name, std::string_view prefix, size_t suffixLength) {
  if (name.size() != prefix.size() + suffixLength || name.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = prefix.size(); i < name.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

}  // namespace

namespace {

// adoptNewFolder's steps: 0 with *out holding the lock, else the errno value.
int adoptInto(const HeldFolder& parent, const std::string& name, FolderLock* out) {
  if (!parent.held()) return EBADF;
  auto opened = base::openFolderOnSameMount(parent.descriptor(), name);
  if (!opened) {
    const int e = opened.error().code;
    // Nothing to tell the folder made apart from an item put in its place: only an empty folder,
    // which the name still holds if nobody touched it, can go.
    if (e != ENOENT && e != EXDEV) (void)::unlinkat(parent.descriptor(), name.c_str(), AT_REMOVEDIR);
    return e;
  }
  ScopedFd fd = opened.releaseValue();
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return errno;
  // Another user's folder, put in the place of the one made: not ours to use or to remove.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return EPERM;
  auto giveUp = [&](int e) {
    (void)::unlinkat(fd.get(), kOriginMark, 0);
    (void)base::removeIfStill(parent.descriptor(), name, st, true);
    return e;
  };
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return giveUp(errno);
  // Only the empty folder mkdtemp made is fresh; a folder with contents was put here by somebody.
  auto entries = base::listDirectoryAt(fd.get(), false);
  if (!entries) return giveUp(entries.error().code);
  if (!entries->empty()) return EEXIST;
  if (int e = writeOriginMark(fd.get(), st)) return giveUp(e);
  *out = FolderLock(std::move(fd));
  return 0;
}

}  // namespace

Result<FolderLock> adoptNewFolder(const HeldFolder& parent, const std::string& name) {
  FolderLock lock;
  if (int e = adoptInto(parent, name, &lock)) return posixError(e);
  return lock;
}

Result<void> unmarkFolder(const FolderLock& lock) {
  if (!lock.held()) return posixError(EBADF);
  if (::unlinkat(lock.descriptor(), kOriginMark, 0) != 0 && errno != ENOENT) return posixError(errno);
  return {};
}

std::vector<ClaimedFolder> claimAbandonedFolders(const FolderLock& folderLock, std::string_view prefix,
                                                 size_t suffixLength) {
  std::vector<ClaimedFolder> claimed;
  if (!folderLock.held()) return claimed;
  struct stat folder;
  if (::fstat(folderLock.descriptor(), &folder) != 0) return claimed;
  // Each claim holds a descriptor until its folder is gone.
  const size_t most = std::min<size_t>(base::descriptorBudget() / 4, 16);
  // A folder that cannot be listed has nothing to claim; leftovers wait for a later run.
  auto entries = base::listDirectoryAt(folderLock.descriptor(), true);
  if (!entries) return claimed;
  for (const auto& entry : *entries) {
    if (claimed.size() >= most) break;
    if (!hasLeftoverName(entry.name, prefix, suffixLength)) continue;
    if (entry.type != 0 && entry.type != S_IFDIR) continue;
    // Another mount's root is never ours, whatever it holds.
    auto opened = base::openFolderOnSameMount(folderLock.descriptor(), entry.name);
    if (!opened) continue;
    ScopedFd fd = opened.releaseValue();
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid() || st.st_dev != folder.st_dev) continue;
    // A live run holds its own; taking the lock at once means nobody does.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (hasOriginMark(fd.get(), st)) {
      claimed.push_back(ClaimedFolder{entry.name, FolderLock(std::move(fd))});
    } else {
      (void)base::removeIfStill(folderLock.descriptor(), entry.name, st, true);
    }
  }
  return claimed;
}

Result<void> removeClaimedFolder(const HeldFolder& folder, const ClaimedFolder& claimed) {
  if (!claimed.lock.held()) return posixError(EBADF);
  return removeHeldFolder(folder, claimed.name, claimed.lock.folder());
}

}  // namespace qv
