#include "platform/filemanager.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/workpool.h"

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

std::vector<std::string> listNames(int dirFd, int* error) {
  std::vector<std::string> names;
  int dup = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) {
    *error = errno;
    return names;
  }
  DIR* dir = ::fdopendir(dup);
  if (!dir) {
    *error = errno;
    ::close(dup);
    return names;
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
    names.emplace_back(e->d_name);
  }
  ::closedir(dir);
  return names;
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

// Files are copied on a few threads while one thread walks the tree, making every folder and link
// in walk order and handing each file to a job, large files ahead of the rest. A job makes its file
// inside a folder it reaches through descriptors the folder's record holds, never through a path,
// so nothing depends on the folder's mode. A folder's own attributes, mode and times are applied
// once its last child exists, that is when the walk and every file job of that folder are done:
// writing a file's contents never touches its folder. The error reported is the one the
// single-threaded walk would have met first.
struct CopyJobs;

struct FolderCopy {
  Fd src, dst;
  struct stat st {};
  CopyJobs* jobs = nullptr;
  uint64_t finishSeq = 0;           // walk position of its own attributes, after all its children
  bool abandoned = false;           // the walk stopped inside it: the copy is lost anyway
  std::atomic<uint32_t> pending{1};  // the walk, plus each file job not yet done
  // Called by the walk once and by each file job once; the last one finishes the folder.
  void release();
};

struct CopyJobs {
  static constexpr uint64_t kNone = UINT64_MAX;
  static constexpr int kStopped = -1;  // the walk gave up because a job had already failed
  // A large file found late would otherwise be copied alone at the end: writes into one file do
  // not run side by side.
  static constexpr off_t kLargeFile = off_t{1} << 20;
  static constexpr size_t kQueuedFiles = 2048;  // a few hundred bytes each, no descriptors

  explicit CopyJobs(size_t folderLimit) : folderLimit(folderLimit), pool(0, kQueuedFiles) {}

  std::atomic<bool> noClone{false};
  std::mutex mutex;
  uint64_t next = 0;  // walk position of the next item; only the walk uses it
  uint64_t failedAt = kNone;
  int error = 0;
  std::atomic<bool> failed{false};

  // Folders the walk has left whose file jobs are still to finish. Each holds two descriptors,
  // so the walk waits before opening another while there are too many.
  std::mutex folderMutex;
  std::condition_variable folderClosed;
  size_t leftFolders = 0;
  const size_t folderLimit;

  // Last, so that it is gone (every job finished) before anything its jobs use.
  qv::base::WorkPool pool;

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
  void waitForFolderRoom() {
    std::unique_lock lock(folderMutex);
    folderClosed.wait(lock, [this] { return leftFolders < folderLimit; });
  }
  void leaveFolder(const std::shared_ptr<FolderCopy>& folder) {
    {
      std::lock_guard lock(folderMutex);
      ++leftFolders;
    }
    folder->release();
  }
  void folderFinished() {
    {
      std::lock_guard lock(folderMutex);
      --leftFolders;
    }
    folderClosed.notify_one();
  }
};

void FolderCopy::release() {
  if (pending.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (!abandoned && !jobs->failedBefore(finishSeq)) {
    int e = copyUserXattrs(src.get(), dst.get());
    if (e == 0) e = applyAttributes(dst.get(), st);
    if (e) jobs->fail(finishSeq, e);
  }
  src.reset();
  dst.reset();
  jobs->folderFinished();
}

int copyTree(int fromDir, const std::string& fromName, int toDir, const std::string& toName, bool* created,
             CopyJobs* jobs, const std::shared_ptr<FolderCopy>& parent);

int finishFile(int src, int dst, const struct stat& st, std::atomic<bool>* noClone) {
  if (int e = copyContents(src, dst, st.st_size, noClone)) return e;
  if (int e = copyUserXattrs(src, dst)) return e;
  return applyAttributes(dst, st);
}

int copyFile(int fromDir, const std::string& fromName, int toDir, const std::string& toName, bool* created,
             std::atomic<bool>* noClone) {
  Fd src(::openat(fromDir, fromName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!src.ok()) return errno;
  struct stat st;
  if (::fstat(src.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EOPNOTSUPP;  // replaced by something else since it was listed
  Fd dst(::openat(toDir, toName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!dst.ok()) return errno;
  *created = true;
  return finishFile(src.get(), dst.get(), st, noClone);
}

void handOutFile(const std::shared_ptr<FolderCopy>& folder, const std::string& name, const struct stat& listed,
                 CopyJobs* jobs, uint64_t seq) {
  folder->pending.fetch_add(1, std::memory_order_relaxed);
  jobs->pool.submit(
      [jobs, folder, name, seq] {
        if (!jobs->failedBefore(seq)) {  // else the copy is lost anyway
          bool made = false;
          if (int e = copyFile(folder->src.get(), name, folder->dst.get(), name, &made, &jobs->noClone))
            jobs->fail(seq, e);
        }
        folder->release();
      },
      listed.st_size >= CopyJobs::kLargeFile);
}

int copyFolder(int fromDir, const std::string& fromName, int toDir, const std::string& toName, bool* created,
               CopyJobs* jobs) {
  if (jobs) jobs->waitForFolderRoom();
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
  std::vector<std::string> names = listNames(src.get(), &error);
  if (error) return error;
  if (!jobs) {
    for (const auto& name : names) {
      bool made = false;
      if (int e = copyTree(src.get(), name, dst.get(), name, &made, nullptr, nullptr)) return e;
    }
    if (int e = copyUserXattrs(src.get(), dst.get())) return e;
    return applyAttributes(dst.get(), st);
  }
  auto folder = std::make_shared<FolderCopy>();
  folder->src = std::move(src);
  folder->dst = std::move(dst);
  folder->st = st;
  folder->jobs = jobs;
  int result = 0;
  for (const auto& name : names) {
    if (jobs->failed.load()) {
      result = CopyJobs::kStopped;
      break;
    }
    bool made = false;
    result = copyTree(folder->src.get(), name, folder->dst.get(), name, &made, jobs, folder);
    if (result) break;
  }
  folder->abandoned = result != 0;
  folder->finishSeq = jobs->next++;
  jobs->leaveFolder(folder);
  return result;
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

// `parent` is the record of the folder being walked when jobs are in use (null for the top item).
int copyTree(int fromDir, const std::string& fromName, int toDir, const std::string& toName, bool* created,
             CopyJobs* jobs, const std::shared_ptr<FolderCopy>& parent) {
  const uint64_t seq = jobs ? jobs->next++ : 0;
  struct stat st;
  if (::fstatat(fromDir, fromName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return copyFolder(fromDir, fromName, toDir, toName, created, jobs);
  if (S_ISREG(st.st_mode)) {
    if (!jobs || !parent) return copyFile(fromDir, fromName, toDir, toName, created, nullptr);
    handOutFile(parent, fromName, st, jobs, seq);
    return 0;
  }
  if (S_ISLNK(st.st_mode)) return copySymlink(fromDir, fromName, st, toDir, toName, created);
  return EOPNOTSUPP;  // FIFOs, sockets and devices have no place in a bundle copy
}

// How many left folders a threaded copy may keep open: a quarter of the descriptors this process
// may hold, so a low limit slows the copy down rather than failing it.
size_t folderLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 256;
  const rlim_t quarter = limit.rlim_cur / 4;
  return static_cast<size_t>(std::clamp<rlim_t>(quarter, 1, 256));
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
      for (const auto& child : listNames(dir.get(), &error)) ok = removeTree(dir.get(), child) && ok;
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
      jobs = std::make_unique<CopyJobs>(folderLimit());
    } catch (const std::exception&) {
      // No threads to be had: the walk copies every file itself.
    }
  }
  if (jobs) {
    e = copyTree(srcDir.get(), src->name, dstDir.get(), dst->name, &created, jobs.get(), nullptr);
    // The walk stopped at its first failure, after every item before it was handed out; an
    // earlier item whose job failed still comes first.
    if (e != 0 && e != CopyJobs::kStopped) jobs->fail(jobs->next, e);
    jobs->pool.wait();
    e = jobs->error;
  } else {
    e = copyTree(srcDir.get(), src->name, dstDir.get(), dst->name, &created, nullptr, nullptr);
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
