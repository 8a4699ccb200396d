#include "tree_writer.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/item.h"
#include "member_policy.h"
#include "write_gate.h"

namespace qv::tool {

namespace {

// Folders held below the root: the nearest ones, and one in every kCheckpoint above them, so
// that going back up a deep chain reopens at most kCheckpoint folders.
constexpr size_t kWindow = 48, kCheckpoint = 32;

[[noreturn]] void failed(const char* call, int e) { throw TreeError(call, false, e); }

std::optional<struct stat> itemAt(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

void setTimes(int fd, const char* name, const ItemTimes& times, int flags) {
  if (!times.set) return;
  const struct timespec both[2] = {times.access, times.modification};
  WritePermit permit;
  // A file system that keeps no such times is no reason to give up the member.
  (void)::utimensat(fd, name, both, flags);
}

// The attribute's name on Linux, or nothing when it must not be set from an archive.
std::optional<std::string> linuxAttributeName(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.rfind("user.", 0) == 0) return name;
  for (const char* ns : {"security.", "trusted.", "system."})
    if (name.rfind(ns, 0) == 0) return std::nullopt;
  return "user." + name;
}

}  // namespace

int FolderWalk::parentOf(const std::vector<std::string>& parts, bool make) {
  const size_t want = parts.empty() ? 0 : parts.size() - 1;
  size_t keep = 0;
  while (keep < want && keep < names_.size() && names_[keep] == parts[keep]) ++keep;
  names_.resize(keep);
  fds_.resize(keep);
  for (size_t level = keep; level < want; ++level) {
    const int dir = level == 0 ? root_ : heldAt(level - 1);
    base::ScopedFd next(descend(dir, parts, level, make));
    names_.push_back(parts[level]);
    fds_.push_back(std::move(next));
    trimWindow();
  }
  return want == 0 ? root_ : heldAt(want - 1);
}

// The folder names_[0..level], reopened from the nearest held folder above it when the window
// has moved past it.
int FolderWalk::heldAt(size_t level) {
  if (fds_[level]) return fds_[level].get();
  size_t from = level;
  while (from > 0 && !fds_[from - 1]) --from;
  for (size_t i = from; i <= level; ++i) {
    const int dir = i == 0 ? root_ : fds_[i - 1].get();
    fds_[i].reset(descend(dir, names_, i, false));
  }
  // Not trimmed here: the caller uses the folder at once, and the next push trims.
  return fds_[level].get();
}

void FolderWalk::trimWindow() {
  if (fds_.size() <= kWindow) return;
  for (size_t i = 0; i + kWindow < fds_.size(); ++i)
    if ((i + 1) % kCheckpoint != 0) fds_[i].reset();
}

int FolderWalk::descend(int dir, const std::vector<std::string>& parts, size_t level, bool make) {
  const std::string& name = parts[level];
  for (int attempt = 0; attempt < 4; ++attempt) {
    const int fd = base::retryOnEintr(
        [&] { return ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd >= 0) return fd;
    const int e = errno;
    if (e == ENOENT && make) {
      WritePermit permit;
      if (::mkdirat(dir, name.c_str(), 0700) == 0) {
        made_.push_back(joinComponents(parts, level + 1));
        continue;
      }
      if (errno != EEXIST) failed("mkdirat", errno);
      continue;
    }
    if (e != ELOOP && e != ENOTDIR) failed("openat", e);
    const auto st = itemAt(dir, name);
    if (st && S_ISLNK(st->st_mode))
      throw TreeError("leads through the link \"" + joinComponents(parts, level + 1) + "\"", true, ELOOP);
    if (!st || S_ISDIR(st->st_mode) || !make) failed("openat", e);
    // A file where a folder is wanted gives way to the folder, as in any extraction.
    WritePermit permit;
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) failed("unlinkat", errno);
  }
  failed("openat", EAGAIN);
}

namespace {

void clearName(int dir, const std::string& name) {
  const auto st = itemAt(dir, name);
  if (!st) return;
  WritePermit permit;
  const int flags = S_ISDIR(st->st_mode) ? AT_REMOVEDIR : 0;
  if (::unlinkat(dir, name.c_str(), flags) == 0 || errno == ENOENT) return;
  if (errno == ENOTEMPTY || errno == EEXIST)
    throw TreeError("cannot be unpacked: it would replace a folder that is not empty", true, errno);
  failed("unlinkat", errno);
}

}  // namespace

void makeFolder(int dir, const std::string& name) {
  const auto st = itemAt(dir, name);
  if (st && S_ISDIR(st->st_mode)) return;
  // A link or file of that name gives way: a folder member replaces it, as in any extraction.
  if (st) clearName(dir, name);
  WritePermit permit;
  if (::mkdirat(dir, name.c_str(), 0700) != 0) failed("mkdirat", errno);
}

base::ScopedFd createFile(int dir, const std::string& name) {
  auto create = [&] {
    WritePermit permit;
    return base::ScopedFd(base::retryOnEintr(
        [&] { return ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); }));
  };
  // Most names are new: the exclusive create says so without a look first. A name already taken
  // (a later member of the same path) gives way, and the create is tried again.
  base::ScopedFd fd = create();
  if (!fd && errno == EEXIST) {
    clearName(dir, name);
    fd = create();
  }
  if (!fd) failed("openat", errno);
  return fd;
}

base::ScopedFd openFileForData(int dir, const std::string& name) {
  WritePermit permit;
  base::ScopedFd fd(base::retryOnEintr(
      [&] { return ::openat(dir, name.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
  if (!fd) failed("openat", errno);
  return fd;
}

void writeBlock(int fd, const void* data, size_t size, uint64_t offset) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n;
    {
      WritePermit permit;
      n = base::retryOnEintr([&] { return ::pwrite(fd, p, size, off_t(offset)); });
    }
    if (n < 0) failed("pwrite", errno);
    if (n == 0) failed("pwrite", EIO);
    p += n;
    size -= size_t(n);
    offset += uint64_t(n);
  }
}

void finishFile(int fd, uint64_t written, uint64_t size, mode_t mode, const ItemTimes& times) {
  WritePermit permit;
  if (written < size && ::ftruncate(fd, off_t(size)) != 0) failed("ftruncate", errno);
  if (::fchmod(fd, mode) != 0) failed("fchmod", errno);
  if (times.set) {
    const struct timespec both[2] = {times.access, times.modification};
    (void)::futimens(fd, both);
  }
}

void makeSymbolicLink(int dir, const std::string& name, const std::string& target, const ItemTimes& times) {
  clearName(dir, name);
  {
    WritePermit permit;
    if (::symlinkat(target.c_str(), dir, name.c_str()) != 0) failed("symlinkat", errno);
  }
  setTimes(dir, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

void makeHardLink(int targetDir, const std::string& targetName, int dir, const std::string& name) {
  clearName(dir, name);
  WritePermit permit;
  if (::linkat(targetDir, targetName.c_str(), dir, name.c_str(), 0) != 0) failed("linkat", errno);
}

void finishFolder(int dir, const std::string& name, mode_t mode, const ItemTimes& times) {
  base::ScopedFd fd(
      base::retryOnEintr([&] { return ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!fd) return;
  WritePermit permit;
  if (times.set) {
    const struct timespec both[2] = {times.access, times.modification};
    (void)::futimens(fd.get(), both);
  }
  if (::fchmod(fd.get(), mode) != 0) failed("fchmod", errno);
}

bool setAttributes(int dir, const std::string& name, const std::vector<Xattr>& attrs) {
  const auto st = itemAt(dir, name);
  if (!st) return false;
  if (attrs.empty() || (!S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode))) return true;  // links take no user.* names
  const mode_t mode = st->st_mode & 07777;
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (S_ISDIR(st->st_mode) ? O_DIRECTORY : 0);
  base::ScopedFd fd(base::retryOnEintr([&] { return ::openat(dir, name.c_str(), flags); }));
  bool opened = false;
  if (!fd && errno == EACCES) {
    WritePermit permit;
    if (::fchmodat(dir, name.c_str(), mode | S_IRUSR | S_IWUSR, 0) == 0) opened = true;
    fd.reset(base::retryOnEintr([&] { return ::openat(dir, name.c_str(), flags); }));
  }
  if (!fd) return true;
  struct stat now {};
  // The item opened must be the one looked at: only this process writes the tree, but a name is
  // still only a name.
  if (::fstat(fd.get(), &now) != 0 || !base::sameItem(now, *st)) return true;
  for (const Xattr& x : attrs) {
    const auto linuxName = linuxAttributeName(x.name);
    if (!linuxName) continue;
    WritePermit permit;
    if (::fsetxattr(fd.get(), linuxName->c_str(), x.value.data(), x.value.size(), 0) == 0) continue;
    if (errno == EACCES && !opened && ::fchmod(fd.get(), mode | S_IRUSR | S_IWUSR) == 0) {
      opened = true;
      (void)::fsetxattr(fd.get(), linuxName->c_str(), x.value.data(), x.value.size(), 0);
    }
    // Refused by the file system (no support, no room, too large): the attribute is dropped.
  }
  if (opened) {
    WritePermit permit;
    (void)::fchmod(fd.get(), mode);
  }
  return true;
}

}  // namespace qv::tool
