#include "base/tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#ifdef SYS_openat2
#include <linux/openat2.h>
#endif

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/dir.h"
#include "base/fd.h"

namespace qv::base {

namespace {

bool sameItem(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool isPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The mount an open item lies on; 0 when the kernel does not say.
uint64_t mountOf(int fd) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) == 0 && (stx.stx_mask & STATX_MNT_ID))
    return stx.stx_mnt_id;
  return 0;
}

// The folder `name` inside `dir` as an O_PATH descriptor, which needs no right on the folder
// itself: never through a link, and never when it is the root of another mount (EXDEV).
ScopedFd openChildFolder(int dir, const char* name) {
#ifdef SYS_openat2
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = retryOnEintr([&] { return static_cast<int>(::syscall(SYS_openat2, dir, name, &how, sizeof how)); });
    if (fd >= 0) return ScopedFd(fd);
    // EAGAIN: a rename somewhere on the file system raced the lookup.
    if (errno != EAGAIN) break;
  }
  if (errno != ENOSYS && errno != EPERM && errno != EAGAIN) return ScopedFd();
#endif
  // Without openat2 (an older kernel, or a filter that refuses it) the mount is compared instead.
  ScopedFd fd(retryOnEintr([&] { return ::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!fd) return fd;
  struct stat parent, child;
  if (::fstat(dir, &parent) != 0 || ::fstat(fd.get(), &child) != 0) return ScopedFd();
  const uint64_t parentMount = mountOf(dir), childMount = mountOf(fd.get());
  if (parent.st_dev != child.st_dev || (parentMount && childMount && parentMount != childMount)) {
    errno = EXDEV;
    return ScopedFd();
  }
  return fd;
}

// A readable descriptor of a folder held as `pathFd`, its owner's rights opened up first when they
// are missing: listing needs read and search, emptying write and search. The mode is changed
// through the descriptor's own name in /proc, so the very folder examined is the one changed.
ScopedFd openForRemoval(int pathFd, const struct stat& st) {
  if ((st.st_mode & 0700) != 0700) {
    const std::string self = "/proc/self/fd/" + std::to_string(pathFd);
    (void)::chmod(self.c_str(), (st.st_mode & 07777) | 0700);
  }
  return ScopedFd(retryOnEintr([&] { return ::openat(pathFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
}

struct Frame {
  ScopedFd fd;  // closed when the frame falls out of the window
  struct stat st {};
  std::string name;  // in its parent
  std::vector<DirectoryEntry> entries;
  size_t next = 0;
};

// Opens the child folder for removal: 0, or the errno value (EXDEV: another mount's root).
int enterChild(int dir, const std::string& name, Frame* out) {
  ScopedFd path = openChildFolder(dir, name.c_str());
  if (!path) return errno;
  if (::fstat(path.get(), &out->st) != 0) return errno;
  out->fd = openForRemoval(path.get(), out->st);
  if (!out->fd) return errno;
  out->name = name;
  return 0;
}

// Empties the folder of `first`, which stays. Child folders go once they are empty.
bool empty(Frame first) {
  const size_t window = std::clamp<size_t>(descriptorBudget() / 2, 1, 16);
  bool ok = listDirectoryAt(first.fd.get(), &first.entries, false) == 0;
  std::vector<Frame> stack;
  stack.push_back(std::move(first));
  size_t open = 1;
  while (!stack.empty()) {
    if (stack.back().next < stack.back().entries.size()) {
      const int dir = stack.back().fd.get();
      const std::string name = stack.back().entries[stack.back().next++].name;
      struct stat child;
      if (::fstatat(dir, name.c_str(), &child, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) ok = false;
        continue;
      }
      if (!S_ISDIR(child.st_mode)) {
        if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) ok = false;
        continue;
      }
      Frame frame;
      if (int e = enterChild(dir, name, &frame)) {
        // Another mount's root stays whole. A folder that cannot be entered may still be empty.
        if (e == EXDEV || (e != ENOENT && ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT))
          ok = false;
        continue;
      }
      if (listDirectoryAt(frame.fd.get(), &frame.entries, false) != 0) ok = false;
      if (open == window) {
        stack[stack.size() - open].fd.reset();
        --open;
      }
      stack.push_back(std::move(frame));
      ++open;
      continue;
    }
    if (stack.size() == 1) break;  // the first folder itself stays
    // Done with this folder: it goes from its parent, found again through ".." if need be.
    Frame& up = stack[stack.size() - 2];
    if (!up.fd) {
      ScopedFd parent(
          retryOnEintr([&] { return ::openat(stack.back().fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
      struct stat st;
      if (!parent || ::fstat(parent.get(), &st) != 0 || !sameItem(st, up.st)) return false;  // moved away meanwhile
      up.fd = std::move(parent);
      ++open;
    }
    const std::string gone = stack.back().name;
    stack.pop_back();
    --open;
    if (::unlinkat(stack.back().fd.get(), gone.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) ok = false;
  }
  return ok;
}

}  // namespace

bool removeTree(int folder, const std::string& name) {
  if (!isPlainName(name)) return false;
  struct stat st;
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT;
  Frame top;
  if (int e = enterChild(folder, name, &top)) {
    if (e == ENOENT) return true;
    if (e == EXDEV) return false;
    return ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
  }
  const struct stat emptied = top.st;
  bool ok = empty(std::move(top));
  // Only the folder that was emptied goes: the name may have been given to another meanwhile.
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT && ok;
  if (!sameItem(st, emptied)) return false;
  return ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 && ok;
}

int openFolderOnSameMount(int folder, const std::string& name) {
  if (!isPlainName(name)) return errno = EINVAL, -1;
  ScopedFd path = openChildFolder(folder, name.c_str());
  if (!path) return -1;
  return retryOnEintr([&] { return ::openat(path.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
}

bool removeContents(int folder) {
  Frame top;
  if (::fstat(folder, &top.st) != 0 || !S_ISDIR(top.st.st_mode)) return false;
  top.fd = openForRemoval(folder, top.st);
  if (!top.fd) return false;
  return empty(std::move(top));
}

bool removeTreeAtPath(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  ScopedFd dir(retryOnEintr([&] { return ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  if (!dir) return errno == ENOENT;
  return removeTree(dir.get(), name);
}

}  // namespace qv::base
