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
#include <optional>
#include <vector>

#include "base/dir.h"
#include "base/fd.h"
#include "base/item.h"

namespace qv::base {

namespace {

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
SysResult<ScopedFd> openChildFolder(int dir, const char* name) {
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
  if (errno != ENOSYS && errno != EPERM && errno != EAGAIN) return SysError::fromErrno("openat2");
#endif
  // Without openat2 (an older kernel, or a filter that refuses it) the mount is compared instead.
  ScopedFd fd(retryOnEintr([&] { return ::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!fd) return SysError::fromErrno("openat");
  const struct stat parent = QV_TRY(statItemIn(dir, ""));
  const struct stat child = QV_TRY(statItemIn(fd.get(), ""));
  const uint64_t parentMount = mountOf(dir), childMount = mountOf(fd.get());
  if (parent.st_dev != child.st_dev || (parentMount && childMount && parentMount != childMount))
    return SysError::fromErrno("openat", EXDEV);
  return fd;
}

// A readable descriptor of a folder held as `pathFd`, its owner's rights opened up first when they
// are missing: listing needs read and search, emptying write and search. The mode is changed
// through the descriptor's own name in /proc, so the very folder examined is the one changed.
SysResult<ScopedFd> openForRemoval(int pathFd, const struct stat& st) {
  if ((st.st_mode & 0700) != 0700) {
    const std::string self = "/proc/self/fd/" + std::to_string(pathFd);
    (void)::chmod(self.c_str(), (st.st_mode & 07777) | 0700);
  }
  ScopedFd fd(retryOnEintr([&] { return ::openat(pathFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!fd) return SysError::fromErrno("openat");
  return fd;
}

// Best effort: the walk goes on past a failure and keeps the first one it met.
class FirstFailure {
 public:
  void keep(const SysError& e) {
    if (!first_) first_ = e;
  }
  template <typename T>
  void keep(const SysResult<T>& r) {
    if (!r) keep(r.error());
  }
  void keepErrno(const char* call) { keep(SysError::fromErrno(call)); }
  SysResult<void> result() const {
    if (first_) return *first_;
    return {};
  }

 private:
  std::optional<SysError> first_;
};

void unlinkKeepingFailure(int dir, const std::string& name, int flags, FirstFailure* failure) {
  if (::unlinkat(dir, name.c_str(), flags) != 0 && errno != ENOENT) failure->keepErrno("unlinkat");
}

struct Frame {
  ScopedFd fd;  // closed when the frame falls out of the window
  struct stat st {};
  std::string name;  // in its parent
  std::vector<DirectoryEntry> entries;
  size_t next = 0;
};

// Opens the child folder for removal (EXDEV: another mount's root).
SysResult<void> enterChild(int dir, const std::string& name, Frame* out) {
  ScopedFd path = QV_TRY(openChildFolder(dir, name.c_str()));
  out->st = QV_TRY(statItemIn(path.get(), ""));
  out->fd = QV_TRY(openForRemoval(path.get(), out->st));
  out->name = name;
  return {};
}

SysResult<void> listInto(Frame* frame) {
  auto entries = listDirectoryAt(frame->fd.get(), false);
  if (!entries) return entries.releaseError();
  frame->entries = entries.releaseValue();
  return {};
}

// Empties the folder of `first`, which stays. Child folders go once they are empty.
SysResult<void> emptyFolder(Frame first) {
  const size_t window = std::clamp<size_t>(descriptorBudget() / 2, 1, 16);
  FirstFailure failure;
  failure.keep(listInto(&first));
  std::vector<Frame> stack;
  stack.push_back(std::move(first));
  size_t open = 1;
  while (!stack.empty()) {
    if (stack.back().next < stack.back().entries.size()) {
      const int dir = stack.back().fd.get();
      const std::string name = stack.back().entries[stack.back().next++].name;
      // Most entries are files: unlinked at once, without a look first. Only a folder (EISDIR;
      // EPERM where a file system answers so) needs its kind known.
      if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) continue;
      if (errno != EISDIR && errno != EPERM) {
        failure.keepErrno("unlinkat");
        continue;
      }
      auto child = statItemIn(dir, name);
      if (!child) {
        if (child.error().code != ENOENT) failure.keep(child);
        continue;
      }
      if (!S_ISDIR(child->st_mode)) {
        unlinkKeepingFailure(dir, name, 0, &failure);
        continue;
      }
      Frame frame;
      if (auto entered = enterChild(dir, name, &frame); !entered) {
        // Another mount's root stays whole. A folder that cannot be entered may still be empty.
        if (entered.error().code == EXDEV)
          failure.keep(entered);
        else if (entered.error().code != ENOENT)
          unlinkKeepingFailure(dir, name, AT_REMOVEDIR, &failure);
        continue;
      }
      failure.keep(listInto(&frame));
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
      auto parent = reopenParent(stack.back().fd.get(), up.st, O_RDONLY);
      if (!parent) return parent.releaseError();  // moved away meanwhile
      up.fd = parent.releaseValue();
      ++open;
    }
    const std::string gone = stack.back().name;
    stack.pop_back();
    --open;
    unlinkKeepingFailure(stack.back().fd.get(), gone, AT_REMOVEDIR, &failure);
  }
  return failure.result();
}

}  // namespace

SysResult<void> removeTree(int folder, const std::string& name) {
  if (!isPlainName(name)) return SysError::fromErrno("unlinkat", EINVAL);
  auto st = statItemIn(folder, name);
  if (!st) return st.error().code == ENOENT ? SysResult<void>() : st.releaseError();
  if (!S_ISDIR(st->st_mode)) {
    if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) return {};
    return SysError::fromErrno("unlinkat");
  }
  Frame top;
  if (auto entered = enterChild(folder, name, &top); !entered) {
    const int e = entered.error().code;
    if (e == ENOENT) return {};
    if (e == EXDEV) return entered;
    if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
    return SysError::fromErrno("unlinkat");
  }
  const struct stat emptied = top.st;
  FirstFailure failure;
  failure.keep(emptyFolder(std::move(top)));
  // Only the folder that was emptied goes: the name may have been given to another meanwhile.
  auto removed = removeIfStill(folder, name, emptied, true);
  if (!removed && removed.error().code != ENOENT) failure.keep(removed);
  return failure.result();
}

SysResult<ScopedFd> openFolderOnSameMount(int folder, const std::string& name) {
  if (!isPlainName(name)) return SysError::fromErrno("openat", EINVAL);
  ScopedFd path = QV_TRY(openChildFolder(folder, name.c_str()));
  ScopedFd fd(retryOnEintr([&] { return ::openat(path.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!fd) return SysError::fromErrno("openat");
  return fd;
}

SysResult<void> removeContents(int folder) {
  Frame top;
  top.st = QV_TRY(statItemIn(folder, ""));
  if (!S_ISDIR(top.st.st_mode)) return SysError::fromErrno("fstat", ENOTDIR);
  top.fd = QV_TRY(openForRemoval(folder, top.st));
  return emptyFolder(std::move(top));
}

SysResult<void> removeTreeByPath(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  ScopedFd dir(retryOnEintr([&] { return ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  if (!dir) return errno == ENOENT ? SysResult<void>() : SysError::fromErrno("open");
  return removeTree(dir.get(), name);
}

}  // namespace qv::base
