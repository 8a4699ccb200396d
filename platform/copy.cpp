#include "platform/copy.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/dir.h"
#include "base/fd.h"
#include "base/first_error.h"
#include "base/item.h"
#include "base/link.h"
#include "base/tree.h"
#include "base/xattr.h"
#include "base/workpool.h"
#include "platform/internal.h"

namespace qv {

namespace {

using base::retryOnEintr;
using base::ScopedFd;
using internal::openFolderPath;
using base::sameItem;
using internal::splitParent;

ScopedFd openFolderAt(int dir, const char* name) {
  return ScopedFd(retryOnEintr([&] { return ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
}

// The parent of an open folder, accepted only when it is the folder that was left there: a folder
// moved meanwhile gives EBUSY rather than a walk in another place.
int reopenParent(int child, const struct stat& expected, ScopedFd* out) {
  auto parent = base::reopenParent(child, expected, O_RDONLY);
  if (!parent) return parent.error().code;
  *out = parent.releaseValue();
  return 0;
}

// Copies the user.* extended attributes. Other namespaces belong to the system (security labels,
// ACLs) and are not ours to carry over.
int copyUserXattrs(int from, int to) {
  auto names = base::listExtendedAttributesOf(from);
  if (!names) return names.error().code;
  std::vector<char> value(4096);
  for (const std::string& text : *names) {
    const char* name = text.c_str();
    if (!text.starts_with("user.")) continue;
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
// for want of support, `noClone` spares every later file of the same copy the attempt.
int copyContents(int from, int to, off_t size, std::atomic<bool>* noClone) {
  if (size <= 0) return 0;
  if (!noClone->load(std::memory_order_relaxed)) {
    if (::ioctl(to, FICLONE, from) == 0) return 0;
    if (errno == EOPNOTSUPP || errno == ENOTTY || errno == EXDEV || errno == EINVAL)
      noClone->store(true, std::memory_order_relaxed);
  }
  off_t done = 0;
  bool kernelCopy = true;
  while (kernelCopy && done < size) {
    off_t inOff = done, outOff = done;
    ssize_t n =
        retryOnEintr([&] { return ::copy_file_range(from, &inOff, to, &outOff, static_cast<size_t>(size - done), 0); });
    if (n > 0) {
      done += n;
      continue;
    }
    if (n == 0) return 0;  // it has shrunk since
    if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL || errno == EBADF ||
        errno == ETXTBSY || errno == EPERM)
      kernelCopy = false;
    else
      return errno;
  }
  if (kernelCopy) return 0;
  std::vector<char> buf(size_t(256) * 1024);
  for (;;) {
    ssize_t n = retryOnEintr([&] { return ::pread(from, buf.data(), buf.size(), done); });
    if (n < 0) return errno;
    if (n == 0) return 0;
    for (ssize_t w = 0; w < n;) {
      ssize_t m = retryOnEintr([&] { return ::pwrite(to, buf.data() + w, static_cast<size_t>(n - w), done + w); });
      if (m < 0) return errno;
      w += m;
    }
    done += n;
  }
}

// The mode a copied item gets. The copy belongs to whoever runs the copy, not to the source's
// owner, so a set-user-ID or set-group-ID bit would hand that user's or group's rights to anyone
// who may run the item: both go unless owner and group are still the source's. And nothing stays
// writable by group or others, who could otherwise change what the installed application runs.
mode_t copiedMode(const struct stat& source, int copy) {
  mode_t mode = source.st_mode & 07777 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
  struct stat made;
  if (::fstat(copy, &made) != 0 || made.st_uid != source.st_uid || made.st_gid != source.st_gid)
    mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
  return mode;
}

int applyAttributes(int fd, const struct stat& source) {
  if (::fchmod(fd, copiedMode(source, fd)) != 0) return errno;
  struct timespec times[2] = {source.st_atim, source.st_mtim};
  if (::futimens(fd, times) != 0) return errno;
  return 0;
}

int finishFile(int src, int dst, const struct stat& st, std::atomic<bool>* noClone) {
  if (int e = copyContents(src, dst, st.st_size, noClone)) return e;
  if (int e = copyUserXattrs(src, dst)) return e;
  return applyAttributes(dst, st);
}

int copySymlink(int fromDir, const std::string& name, const struct stat& st, int toDir) {
  auto text = base::readSymbolicLinkAt(fromDir, name);
  if (!text) return text.error().code;
  if (::symlinkat(text->c_str(), toDir, name.c_str()) != 0) return errno;
  // Linux keeps no mode bits and no user.* attributes on a link; its times it does keep.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(toDir, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  return 0;
}

// Descriptors handed to file jobs, counted so that the walk waits for a job to finish rather than
// open more than the process may hold.
class Tokens {
 public:
  explicit Tokens(size_t count) : left_(count) {}
  void take() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [this] { return left_ > 0; });
    --left_;
  }
  void give() {
    {
      std::lock_guard lock(mutex_);
      ++left_;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  size_t left_;
};

// One folder on the walk's way down. Only the deepest few hold their descriptors; the others are
// reached again through ".." of their child when the walk climbs back, so neither the depth of the
// tree nor a low descriptor limit ends the copy.
struct CopyFrame {
  ScopedFd src, dst;
  struct stat srcSt {};  // the source folder, also the attributes its copy gets
  struct stat dstSt {};  // the folder made, to know it again
  std::vector<base::DirectoryEntry> entries;
  size_t next = 0;
};

// Walks the tree on the calling thread, in byte-wise name order, making every folder and link and
// every file's copy; a file's contents, attributes and mode are done by a job when there are
// threads and descriptors to spare. A folder's attributes, mode and times are applied when the walk
// leaves it, once every child exists: what the jobs still write touches no folder. The error
// reported is the one a walk without jobs would have met first.
class TreeCopy {
 public:
  explicit TreeCopy(size_t budget) {
    // Per open folder two descriptors, one more for a listing, one pair per file in flight.
    window_ = std::clamp<size_t>(budget / 8, 2, 16);
    const size_t walk = 2 * window_ + 1;
    const size_t pairs = budget > walk + 2 ? (budget - walk) / 2 : 1;
    tokens_ = std::make_unique<Tokens>(pairs);
    const unsigned threads = static_cast<unsigned>(std::min<size_t>(base::WorkPool::resolveThreads(0), pairs));
    if (threads > 1) {
      try {
        pool_ = std::make_unique<base::WorkPool>(threads, pairs);
      } catch (const std::exception&) {
        // No threads to be had: the walk copies every file itself.
      }
    }
  }

  // Copies the folder `fromName` in `fromDir` to the new name `toName` in `toDir`. `*created` tells
  // whether anything was made at the destination name.
  int run(int fromDir, const std::string& fromName, int toDir, const std::string& toName, bool* created) {
    int e = walk(fromDir, fromName, toDir, toName, created);
    if (e) errors_.offer(seq_, e);  // the walk stops at its first failure, after all before it
    if (pool_) pool_->wait();
    auto first = errors_.take();
    return first ? *first : 0;
  }

 private:
  int walk(int fromDir, const std::string& fromName, int toDir, const std::string& toName, bool* created) {
    // The top item must itself be a folder, never a link to one: the copy is what gets installed.
    ScopedFd src = openFolderAt(fromDir, fromName.c_str());
    if (!src) return errno == ELOOP ? ENOTDIR : errno;
    struct stat st;
    if (::fstat(src.get(), &st) != 0) return errno;
    ++seq_;
    if (::mkdirat(toDir, toName.c_str(), 0700) != 0) return errno;
    *created = true;
    if (int e = push(std::move(src), st, toDir, toName)) return e;

    while (!stack_.empty()) {
      if (errors_.failed()) return 0;  // a job failed: whatever the walk meets later comes after it
      CopyFrame& top = stack_.back();
      if (top.next == top.entries.size()) {
        if (int e = leave()) return e;
        continue;
      }
      const base::DirectoryEntry& entry = top.entries[top.next++];
      const std::string name = entry.name;
      const uint64_t seq = seq_++;
      // A file the listing says is regular needs no look of its own: the copy opens it without
      // following links and checks what it opened.
      if (entry.type == S_IFREG) {
        if (int e = copyFile(top.src.get(), top.dst.get(), name, seq)) return e;
        continue;
      }
      struct stat child;
      if (::fstatat(top.src.get(), name.c_str(), &child, AT_SYMLINK_NOFOLLOW) != 0) return errno;
      if (S_ISDIR(child.st_mode)) {
        ScopedFd childSrc = openFolderAt(top.src.get(), name.c_str());
        if (!childSrc) return errno;
        if (::fstat(childSrc.get(), &child) != 0) return errno;
        if (::mkdirat(top.dst.get(), name.c_str(), 0700) != 0) return errno;
        if (int e = push(std::move(childSrc), child, top.dst.get(), name)) return e;
      } else if (S_ISREG(child.st_mode)) {
        if (int e = copyFile(top.src.get(), top.dst.get(), name, seq)) return e;
      } else if (S_ISLNK(child.st_mode)) {
        if (int e = copySymlink(top.src.get(), name, child, top.dst.get())) return e;
      } else {
        return EOPNOTSUPP;  // FIFOs, sockets and devices have no place in a bundle copy
      }
    }
    return 0;
  }

  // Enters a folder just made (private to us until it is left): opens it, lists its source and
  // closes the descriptors of the shallowest open folder when the window is full.
  int push(ScopedFd src, const struct stat& srcSt, int toDir, const std::string& toName) {
    CopyFrame frame;
    frame.srcSt = srcSt;
    frame.src = std::move(src);
    if (open_ == window_) {
      stack_[stack_.size() - open_].src.reset();
      stack_[stack_.size() - open_].dst.reset();
      --open_;
    }
    frame.dst = openFolderAt(toDir, toName.c_str());
    if (!frame.dst) return errno;
    if (::fstat(frame.dst.get(), &frame.dstSt) != 0) return errno;
    auto entries = base::listDirectoryAt(frame.src.get(), true);
    if (!entries) return entries.error().code;
    frame.entries = entries.releaseValue();
    stack_.push_back(std::move(frame));
    ++open_;
    return 0;
  }

  // Leaves the deepest folder: its own attributes last, then back to its parent, whose descriptors
  // are found again through ".." when they were given up.
  int leave() {
    CopyFrame& top = stack_.back();
    const uint64_t seq = seq_++;
    // The top folder's attributes come last of all, once every file's contents are in: its change
    // is what tells an onlooker that the copy is complete.
    if (stack_.size() == 1 && pool_) pool_->wait();
    int e = copyUserXattrs(top.src.get(), top.dst.get());
    if (e == 0) e = applyAttributes(top.dst.get(), top.srcSt);
    if (e) {
      errors_.offer(seq, e);
      return 0;
    }
    if (stack_.size() >= 2) {
      CopyFrame& parent = stack_[stack_.size() - 2];
      if (!parent.src) {
        if (int r = reopenParent(top.src.get(), parent.srcSt, &parent.src)) return r;
        if (int r = reopenParent(top.dst.get(), parent.dstSt, &parent.dst)) return r;
        ++open_;
      }
    }
    stack_.pop_back();
    --open_;
    return 0;
  }

  int copyFile(int fromDir, int toDir, const std::string& name, uint64_t seq) {
    tokens_->take();
    struct Returned {
      Tokens* tokens;
      ~Returned() {
        if (tokens) tokens->give();
      }
    } giveBack{tokens_.get()};
    ScopedFd src(retryOnEintr(
        [&] { return ::openat(fromDir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }));
    if (!src) return errno;
    struct stat st;
    if (::fstat(src.get(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EOPNOTSUPP;  // replaced by something else since it was listed
    ScopedFd dst(retryOnEintr(
        [&] { return ::openat(toDir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); }));
    if (!dst) return errno;
    if (!pool_) return finishFile(src.get(), dst.get(), st, &noClone_);
    // A large file found late would otherwise be copied alone at the end: writes into one file do
    // not run side by side.
    constexpr off_t kLargeFile = off_t{1} << 20;
    auto job = std::make_shared<FileJob>(FileJob{std::move(src), std::move(dst), st});
    Tokens* tokens = std::exchange(giveBack.tokens, nullptr);
    pool_->submit(
        [this, job, seq, tokens] {
          if (!errors_.failedBefore(seq)) {  // else the copy is lost anyway
            if (int e = finishFile(job->src.get(), job->dst.get(), job->st, &noClone_)) errors_.offer(seq, e);
          }
          job->src.reset();
          job->dst.reset();
          tokens->give();
        },
        st.st_size >= kLargeFile);
    return 0;
  }

  struct FileJob {
    ScopedFd src, dst;
    struct stat st;
  };

  std::vector<CopyFrame> stack_;
  size_t open_ = 0;    // frames at the end of the stack that hold their descriptors
  size_t window_ = 2;  // at most this many
  uint64_t seq_ = 0;   // walk position of the next item
  std::atomic<bool> noClone_{false};
  base::FirstErrorInOrder<int> errors_;
  std::unique_ptr<Tokens> tokens_;
  // Last, so that it is gone (every job finished) before anything its jobs use.
  std::unique_ptr<base::WorkPool> pool_;
};

// Whether the folder `dir` is `ancestor` or lies below it, found by climbing ".." to the root.
bool folderIsWithin(int dir, const struct stat& ancestor) {
  ScopedFd current(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  while (current) {
    struct stat st;
    if (::fstat(current.get(), &st) != 0) return false;
    if (sameItem(st, ancestor)) return true;
    ScopedFd parent(retryOnEintr([&] { return ::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    struct stat pst;
    if (!parent || ::fstat(parent.get(), &pst) != 0) return false;
    if (sameItem(pst, st)) return false;  // the root
    current = std::move(parent);
  }
  return false;
}

}  // namespace

Result<void> createDirectory(const Path& path) {
  struct stat st;
  if (::stat(path.fileSystemRepresentation(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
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
  return {};
}

namespace {

Result<void> copyInto(const Path& from, int dstDir, const std::string& dstName) {
  auto src = splitParent(from);
  if (!src || dstName.empty() || dstName == "." || dstName == ".." || dstName.find('/') != std::string::npos)
    return posixError(EINVAL);
  ScopedFd srcDir = openFolderPath(src->folder);
  if (!srcDir) return posixError(errno);
  struct stat st;
  if (::fstatat(dstDir, dstName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return posixError(EEXIST);
  if (errno != ENOENT) return posixError(errno);
  if (::fstatat(srcDir.get(), src->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return posixError(errno);
  if (!S_ISDIR(st.st_mode)) return posixError(ENOTDIR);
  // A copy inside its own source would go on copying itself.
  if (folderIsWithin(dstDir, st)) return posixError(EINVAL);
  bool created = false;
  int e;
  {
    TreeCopy copy(base::descriptorBudget());
    e = copy.run(srcDir.get(), src->name, dstDir, dstName, &created);
  }
  if (e == 0) return {};
  // Every creation is exclusive, so what stands at the destination after the top item was made is
  // this copy's own half-done work; an item that beat us to the name is left alone.
  if (created) (void)base::removeTree(dstDir, dstName);
  return posixError(e);
}

}  // namespace

Result<void> copyItem(const Path& from, const HeldFolder& into, const std::string& name) {
  if (!into.held()) return posixError(EBADF);
  return copyInto(from, into.descriptor(), name);
}

}  // namespace qv
