#include "platform/filemanager.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/codesign/workpool.h"

namespace qv {

namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The split of a path into its folder and its last name, for the *at calls.
struct Parent {
  std::string folder;
  std::string name;
};

std::optional<Parent> splitParent(const Path& path) {
  if (path.path() == "/") return std::nullopt;
  std::string name = path.lastComponent();
  if (name == "." || name == "..") return std::nullopt;
  return Parent{path.deletingLastComponent().path(), name};
}

Fd openFolderPath(const std::string& folder) {
  return Fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// A folder's entries with the type the listing gives (DT_UNKNOWN where the file system keeps none).
struct Entry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

std::vector<Entry> listEntries(int dirFd, int* error) {
  std::vector<Entry> entries;
  int dup = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) {
    *error = errno;
    return entries;
  }
  DIR* dir = ::fdopendir(dup);
  if (!dir) {
    *error = errno;
    ::close(dup);
    return entries;
  }
  ::rewinddir(dir);
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (!e) {
      if (errno) *error = errno;
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    entries.push_back(Entry{e->d_name, e->d_type});
  }
  ::closedir(dir);
  return entries;
}

// ---- copying ----

// Copies the user.* extended attributes. Other namespaces belong to the system (security labels,
// ACLs) and are not ours to carry over.
int copyUserXattrs(int from, int to) {
  std::vector<char> names(1024);
  ssize_t len;
  for (;;) {
    len = ::flistxattr(from, names.data(), names.size());
    if (len >= 0) break;
    if (errno == ENOTSUP) return 0;  // the source's file system keeps none
    if (errno != ERANGE) return errno;
    ssize_t need = ::flistxattr(from, nullptr, 0);
    if (need < 0) return errno;
    names.resize(static_cast<size_t>(need) + 1024);
  }
  std::vector<char> value(4096);
  for (ssize_t i = 0; i < len;) {
    const char* name = names.data() + i;
    size_t nameLen = std::strlen(name);
    i += static_cast<ssize_t>(nameLen) + 1;
    if (std::strncmp(name, "user.", 5) != 0) continue;
    ssize_t vlen;
    for (;;) {
      vlen = ::fgetxattr(from, name, value.data(), value.size());
      if (vlen >= 0) break;
      if (errno != ERANGE) return errno;
      ssize_t need = ::fgetxattr(from, name, nullptr, 0);
      if (need < 0) return errno;
      value.resize(static_cast<size_t>(need) + 1);
    }
    if (::fsetxattr(to, name, value.data(), static_cast<size_t>(vlen), 0) != 0) return errno;
  }
  return 0;
}

// Contents of one regular file: a clone shares the blocks; copy_file_range stays in the kernel;
// a plain loop works everywhere. `size` is what fstat gave: a file still being written is copied
// as it stood then, and the verification of the copy judges the result. Once a clone has failed
// for want of support, `noClone` (when given) spares every later file of the same copy the attempt.
int copyContents(int from, int to, off_t size, std::atomic<bool>* noClone) {
  if (size <= 0) return 0;
  if (!noClone || !noClone->load(std::memory_order_relaxed)) {
    if (::ioctl(to, FICLONE, from) == 0) return 0;
    if (noClone && (errno == EOPNOTSUPP || errno == ENOTTY || errno == EXDEV || errno == EINVAL))
      noClone->store(true, std::memory_order_relaxed);
  }
  off_t done = 0;
  bool kernelCopy = true;
  while (kernelCopy && done < size) {
    off_t inOff = done, outOff = done;
    ssize_t n = ::copy_file_range(from, &inOff, to, &outOff, static_cast<size_t>(size - done), 0);
    if (n > 0) {
      done += n;
      continue;
    }
    if (n == 0) return 0;  // it has shrunk since
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL || errno == EBADF ||
        errno == ETXTBSY || errno == EPERM)
      kernelCopy = false;
    else
      return errno;
  }
  if (kernelCopy) return 0;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = ::pread(from, buf.data(), buf.size(), done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    for (ssize_t w = 0; w < n;) {
      ssize_t m = ::pwrite(to, buf.data() + w, static_cast<size_t>(n - w), done + w);
      if (m < 0 && errno == EINTR) continue;
      if (m < 0) return errno;
      w += m;
    }
    done += n;
  }
}

int applyAttributes(int fd, const struct stat& st) {
  if (::fchmod(fd, st.st_mode & 07777) != 0) return errno;
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(fd, times) != 0) return errno;
  return 0;
}

// File contents are copied on a few threads while one thread walks the tree, making every folder,
// link and (empty, private) file in walk order. Everything a job does goes through descriptors it
// already holds, so a folder's own mode and times can still be applied as soon as its last child
// exists: writing a file's contents never touches its folder. The error reported is the one the
// single-threaded walk would have met first.
struct CopyJobs {
  static constexpr uint64_t kNone = UINT64_MAX;
  static constexpr int kStopped = -1;  // the walk gave up because a job had already failed

  CopyJobs() : pool(0) {}
  qv::cs::WorkPool pool;
  std::atomic<bool> noClone{false};
  std::mutex mutex;
  uint64_t next = 0;  // walk position of the next item
  uint64_t failedAt = kNone;
  int error = 0;
  std::atomic<bool> failed{false};

  void fail(uint64_t seq, int e) {
    std::lock_guard lock(mutex);
    if (seq < failedAt) {
      failedAt = seq;
      error = e;
    }
    failed.store(true);
  }
  bool failedBefore(uint64_t seq) {
    std::lock_guard lock(mutex);
    return failedAt < seq;
  }
};

int copyTree(int fromDir, const std::string& fromName, unsigned char type, int toDir, const std::string& toName,
             bool* created, CopyJobs* jobs);

int finishFile(int src, int dst, const struct stat& st, std::atomic<bool>* noClone) {
  if (int e = copyContents(src, dst, st.st_size, noClone)) return e;
  if (int e = copyUserXattrs(src, dst)) return e;
  return applyAttributes(dst, st);
}

int copyFile(int fromDir, const std::string& fromName, int toDir, const std::string& toName, bool* created,
             CopyJobs* jobs, uint64_t seq) {
  Fd src(::openat(fromDir, fromName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!src.ok()) return errno;
  struct stat st;
  if (::fstat(src.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EOPNOTSUPP;  // replaced by something else since it was listed
  Fd dst(::openat(toDir, toName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!dst.ok()) return errno;
  *created = true;
  if (!jobs) return finishFile(src.get(), dst.get(), st, nullptr);
  struct Open {
    Fd src, dst;
  };
  auto open = std::make_shared<Open>(Open{std::move(src), std::move(dst)});
  jobs->pool.submit([jobs, open, st, seq] {
    if (jobs->failedBefore(seq)) return;  // the copy is lost anyway
    if (int e = finishFile(open->src.get(), open->dst.get(), st, &jobs->noClone)) jobs->fail(seq, e);
    open->src.reset();
    open->dst.reset();
  });
  return 0;
}

// A file the listing called regular: the walk only opens it (never through a link) and makes its
// copy; examining it is left to the job with everything else. ELOOP means it has become a link
// since it was listed, and nothing was made.
int handOutListedFile(int fromDir, const std::string& fromName, int toDir, const std::string& toName, bool* created,
                      CopyJobs* jobs, uint64_t seq) {
  Fd src(::openat(fromDir, fromName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!src.ok()) return errno;
  Fd dst(::openat(toDir, toName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!dst.ok()) return errno;
  *created = true;
  struct Open {
    Fd src, dst;
  };
  auto open = std::make_shared<Open>(Open{std::move(src), std::move(dst)});
  jobs->pool.submit([jobs, open, seq] {
    if (jobs->failedBefore(seq)) return;  // the copy is lost anyway
    struct stat st;
    int e = 0;
    if (::fstat(open->src.get(), &st) != 0)
      e = errno;
    else if (!S_ISREG(st.st_mode))
      e = EOPNOTSUPP;  // replaced by something else since it was listed
    else
      e = finishFile(open->src.get(), open->dst.get(), st, &jobs->noClone);
    if (e) jobs->fail(seq, e);
    open->src.reset();
    open->dst.reset();
  });
  return 0;
}

int copyFolder(int fromDir, const std::string& fromName, int toDir, const std::string& toName, bool* created,
               CopyJobs* jobs) {
  Fd src(::openat(fromDir, fromName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!src.ok()) return errno;
  struct stat st;
  if (::fstat(src.get(), &st) != 0) return errno;
  // Made private first so nothing can be slipped in while it fills; its own mode comes last.
  if (::mkdirat(toDir, toName.c_str(), 0700) != 0) return errno;
  *created = true;
  Fd dst(::openat(toDir, toName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dst.ok()) return errno;
  int error = 0;
  std::vector<Entry> entries = listEntries(src.get(), &error);
  if (error) return error;
  for (const auto& entry : entries) {
    if (jobs && jobs->failed.load()) return CopyJobs::kStopped;
    bool made = false;
    if (int e = copyTree(src.get(), entry.name, entry.type, dst.get(), entry.name, &made, jobs)) return e;
  }
  if (int e = copyUserXattrs(src.get(), dst.get())) return e;
  return applyAttributes(dst.get(), st);
}

int copySymlink(int fromDir, const std::string& fromName, const struct stat& st, int toDir,
                const std::string& toName, bool* created) {
  std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
  ssize_t n;
  for (;;) {
    n = ::readlinkat(fromDir, fromName.c_str(), target.data(), target.size());
    if (n < 0) return errno;
    if (static_cast<size_t>(n) < target.size()) break;
    target.resize(target.size() * 2);
  }
  std::string text(target.data(), static_cast<size_t>(n));
  if (::symlinkat(text.c_str(), toDir, toName.c_str()) != 0) return errno;
  *created = true;
  // Linux keeps no mode bits and no user.* attributes on a link; its times it does keep.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(toDir, toName.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  return 0;
}

int copyTree(int fromDir, const std::string& fromName, unsigned char type, int toDir, const std::string& toName,
             bool* created, CopyJobs* jobs) {
  const uint64_t seq = jobs ? jobs->next++ : 0;
  if (type == DT_REG && jobs) {
    int e = handOutListedFile(fromDir, fromName, toDir, toName, created, jobs, seq);
    if (e != ELOOP) return e;
  }
  struct stat st;
  if (::fstatat(fromDir, fromName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return copyFolder(fromDir, fromName, toDir, toName, created, jobs);
  if (S_ISREG(st.st_mode)) return copyFile(fromDir, fromName, toDir, toName, created, jobs, seq);
  if (S_ISLNK(st.st_mode)) return copySymlink(fromDir, fromName, st, toDir, toName, created);
  return EOPNOTSUPP;  // FIFOs, sockets and devices have no place in a bundle copy
}

// Whether the folder `dir` is `ancestor` or lies below it, found by climbing ".." to the root.
bool folderIsWithin(int dir, const struct stat& ancestor) {
  Fd current(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  for (int depth = 0; current.ok() && depth < 4096; ++depth) {
    struct stat st;
    if (::fstat(current.get(), &st) != 0) return false;
    if (st.st_dev == ancestor.st_dev && st.st_ino == ancestor.st_ino) return true;
    Fd parent(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat pst;
    if (!parent.ok() || ::fstat(parent.get(), &pst) != 0) return false;
    if (pst.st_dev == st.st_dev && pst.st_ino == st.st_ino) return false;  // the root
    current = std::move(parent);
  }
  return false;
}

// ---- removal ----

// Best effort: returns false when anything stayed behind.
bool removeTree(int parentDir, const std::string& name) {
  struct stat st;
  if (::fstatat(parentDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(parentDir, name.c_str(), 0) == 0 || errno == ENOENT;

  // Listing needs read and search on the folder, emptying it write and search. fchmodat with
  // AT_SYMLINK_NOFOLLOW refuses to act on a link, so a swapped-in link is never followed.
  if ((st.st_mode & 0700) != 0700)
    (void)::fchmodat(parentDir, name.c_str(), (st.st_mode & 07777) | 0700, AT_SYMLINK_NOFOLLOW);
  bool ok = true;
  {
    Fd dir(::openat(parentDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.ok()) {
      struct stat dst;
      if (::fstat(dir.get(), &dst) == 0 && (dst.st_mode & 0700) != 0700)
        (void)::fchmod(dir.get(), (dst.st_mode & 07777) | 0700);
      int error = 0;
      for (const auto& child : listEntries(dir.get(), &error)) ok = removeTree(dir.get(), child.name) && ok;
      if (error) ok = false;
    } else {
      ok = false;
    }
  }
  if (::unlinkat(parentDir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) ok = false;
  return ok;
}

}  // namespace

bool isWritableFileAtPath(const Path& path) { return ::access(path.fileSystemRepresentation(), W_OK) == 0; }

std::optional<Error> createDirectory(const Path& path) {
  struct stat st;
  if (::stat(path.fileSystemRepresentation(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return posixError(EEXIST);
  }
  // Walk down from the root, making each missing folder; one made by someone else meanwhile counts.
  std::string built;
  const std::string& text = path.path();
  size_t i = 1;
  while (i <= text.size()) {
    size_t j = text.find('/', i);
    if (j == std::string::npos) j = text.size();
    built = text.substr(0, j);
    i = j + 1;
    if (::mkdir(built.c_str(), 0777) == 0) continue;
    int e = errno;
    if (e == EEXIST) {
      if (::stat(built.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return posixError(j == text.size() ? EEXIST : ENOTDIR);
    }
    // A folder we may not create but which is there (e.g. read-only parent) is fine.
    if (::stat(built.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return posixError(e);
  }
  return std::nullopt;
}

std::optional<Error> copyItem(const Path& from, const Path& to) {
  auto src = splitParent(from);
  auto dst = splitParent(to);
  if (!src || !dst) return posixError(EINVAL);
  Fd srcDir = openFolderPath(src->folder);
  if (!srcDir.ok()) return posixError(errno);
  Fd dstDir = openFolderPath(dst->folder);
  if (!dstDir.ok()) return posixError(errno);
  struct stat st;
  if (::fstatat(dstDir.get(), dst->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return posixError(EEXIST);
  if (errno != ENOENT) return posixError(errno);
  if (::fstatat(srcDir.get(), src->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return posixError(errno);
  // A copy inside its own source would go on copying itself.
  if (S_ISDIR(st.st_mode) && folderIsWithin(dstDir.get(), st)) return posixError(EINVAL);
  bool created = false;
  int e;
  std::unique_ptr<CopyJobs> jobs;
  if (S_ISDIR(st.st_mode)) {
    try {
      jobs = std::make_unique<CopyJobs>();
    } catch (const std::exception&) {
      // No threads to be had: the walk copies every file itself.
    }
  }
  if (jobs) {
    e = copyTree(srcDir.get(), src->name, DT_UNKNOWN, dstDir.get(), dst->name, &created, jobs.get());
    // The walk stopped at its first failure, after every item before it was handed out; an
    // earlier item whose job failed still comes first.
    if (e != 0 && e != CopyJobs::kStopped) jobs->fail(jobs->next, e);
    jobs->pool.wait();
    e = jobs->error;
  } else {
    e = copyTree(srcDir.get(), src->name, DT_UNKNOWN, dstDir.get(), dst->name, &created, nullptr);
  }
  if (e == 0) return std::nullopt;
  // Every creation is exclusive, so what stands at the destination after the top item was made is
  // this copy's own half-done work; an item that beat us to the name is left alone.
  if (created) removeTree(dstDir.get(), dst->name);
  return posixError(e);
}

bool removeItem(const Path& path) {
  auto parent = splitParent(path);
  if (!parent) return false;
  Fd dir = openFolderPath(parent->folder);
  if (!dir.ok()) return errno == ENOENT;
  return removeTree(dir.get(), parent->name);
}

}  // namespace qv
