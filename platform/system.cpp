#include "platform/system.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "base/fd.h"

namespace qv {

static_assert(sizeof(dev_t) <= sizeof(uint64_t) && sizeof(ino_t) <= sizeof(uint64_t),
              "device and inode numbers must fit without narrowing");
static_assert(S_IFMT == kFileTypeMask && S_IFDIR == kFileTypeDirectory);

int lstatItem(const Path& path, ItemStatus* out) {
  struct stat st;
  if (::lstat(path.fileSystemRepresentation(), &st) != 0) return errno;
  out->device = static_cast<uint64_t>(st.st_dev);
  out->inode = static_cast<uint64_t>(st.st_ino);
  out->mode = static_cast<uint32_t>(st.st_mode);
  return 0;
}

namespace {

void fill(const struct stat& st, ItemStatus* out) {
  out->device = static_cast<uint64_t>(st.st_dev);
  out->inode = static_cast<uint64_t>(st.st_ino);
  out->mode = static_cast<uint32_t>(st.st_mode);
}

Path descriptorPath(int fd) { return *Path::fileURLWithPath("/proc/self/fd/" + std::to_string(fd)); }

// A descriptor that may be read, written out or locked, for the very folder held (which may be
// held through an O_PATH descriptor, good for lookups only).
base::ScopedFd reopenFolder(const HeldFolder& folder) {
  return base::ScopedFd(
      base::retryOnEintr([&] { return ::openat(folder.descriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
}

}  // namespace

Path HeldItem::path() const { return descriptorPath(fd_.get()); }

Path HeldFolder::path() const { return descriptorPath(fd_.get()); }

Result<HeldFolder> openFolder(const Path& path) {
  base::ScopedFd fd(
      base::retryOnEintr([&] { return ::open(path.fileSystemRepresentation(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  if (!fd) return posixError(errno);
  return HeldFolder(std::move(fd));
}

int lstatItemIn(const HeldFolder& folder, const std::string& name, ItemStatus* out) {
  struct stat st;
  if (::fstatat(folder.descriptor(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  fill(st, out);
  return 0;
}

Result<ExaminedItem> lstatAndHoldItemIn(const HeldFolder& folder, const std::string& name) {
  // O_PATH needs no permission on the item itself, and with O_NOFOLLOW a link is opened as the
  // link: what fstat then sees is what lstat would.
  base::ScopedFd fd(
      base::retryOnEintr([&] { return ::openat(folder.descriptor(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
  if (!fd) return posixError(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return posixError(errno);
  ExaminedItem examined;
  fill(st, &examined.status);
  examined.item = HeldItem(std::move(fd));
  return examined;
}

FolderLock lockFolder(const HeldFolder& folder, int waitMilliseconds) {
  // A description of its own: the lock goes with it, and the held folder stays held.
  base::ScopedFd fd = reopenFolder(folder);
  if (!fd) return FolderLock();
  // Polled rather than waited for in the kernel, so that a holder that never lets go costs a run
  // its clean-up, never the run itself.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMilliseconds);
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return FolderLock(std::move(fd));
    if (errno != EWOULDBLOCK && errno != EINTR) return FolderLock();
    if (std::chrono::steady_clock::now() >= giveUp) return FolderLock();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int lastErrno() { return errno; }

int parentProcessIdentifier() { return static_cast<int>(::getppid()); }

std::optional<std::string> readSymbolicLink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (buf.size() >= (1u << 20)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

char* duplicateString(const char* text) { return ::strdup(text); }

void releaseBuffer(char* buffer) { std::free(buffer); }

char* makeTemporaryDirectory(char* buffer) { return ::mkdtemp(buffer); }

int removeEmptyDirectory(const char* path) { return ::rmdir(path) == 0 ? 0 : errno; }

namespace {

using base::ScopedFd;

// A folder whose mode was widened for a rename, put back when the object goes.
class OwnerWriteGrant {
 public:
  OwnerWriteGrant(ScopedFd fd, mode_t mode) : fd_(std::move(fd)), mode_(mode) {}
  OwnerWriteGrant(OwnerWriteGrant&&) = default;
  ~OwnerWriteGrant() {
    if (fd_.valid()) (void)::fchmod(fd_.get(), mode_);
  }

 private:
  ScopedFd fd_;
  mode_t mode_;
};

// Linux lets a non-root owner move a folder to another parent only when the folder itself is
// writable (its ".." entry changes); macOS asks for no such thing, so a bundle whose top folder is
// read-only for its owner would install there but not here. Grants the owner write for the
// length of the rename, through a descriptor, so the mode goes back on the very folder that moved.
bool grantOwnerWrite(int parent, const char* name, std::vector<OwnerWriteGrant>* grants) {
  struct stat st;
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISDIR(st.st_mode) || (st.st_mode & S_IWUSR) || st.st_uid != ::geteuid()) return false;
  ScopedFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct stat now;
  if (::fstat(fd.get(), &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev) return false;
  if (::fchmod(fd.get(), (now.st_mode & 07777) | S_IWUSR) != 0) return false;
  grants->emplace_back(std::move(fd), now.st_mode & 07777);
  return true;
}

std::string parentOf(const Path& path) { return path.deletingLastComponent().path(); }

}  // namespace

namespace {

int renameBetween(int fromParent, const std::string& fromName, int toParent, const std::string& toName,
                  uint32_t flags) {
  unsigned linuxFlags = 0;
  if (flags == kRenameSwap)
    linuxFlags = RENAME_EXCHANGE;
  else if (flags == kRenameExcl)
    linuxFlags = RENAME_NOREPLACE;
  else
    return errno = EINVAL;
  if (::renameat2(fromParent, fromName.c_str(), toParent, toName.c_str(), linuxFlags) == 0) return 0;
  int error = errno;
  if (error == EACCES) {
    std::vector<OwnerWriteGrant> grants;
    bool granted = grantOwnerWrite(fromParent, fromName.c_str(), &grants);
    if (linuxFlags == RENAME_EXCHANGE) granted = grantOwnerWrite(toParent, toName.c_str(), &grants) || granted;
    if (granted) {
      error = ::renameat2(fromParent, fromName.c_str(), toParent, toName.c_str(), linuxFlags) == 0 ? 0 : errno;
    }
  }
  errno = error;
  return error;
}

}  // namespace

int renamexNp(const Path& from, const Path& to, uint32_t flags) {
  if (flags != kRenameSwap && flags != kRenameExcl) return errno = EINVAL;
  if (from.path() == "/" || to.path() == "/") return errno = EBUSY;
  ScopedFd fromParent(::open(parentOf(from).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fromParent.valid()) return errno;
  ScopedFd toParent(::open(parentOf(to).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!toParent.valid()) return errno;
  return renameBetween(fromParent.get(), from.lastComponent(), toParent.get(), to.lastComponent(), flags);
}

int renamexNp(const HeldFolder& fromFolder, const std::string& fromName, const HeldFolder& toFolder,
              const std::string& toName, uint32_t flags) {
  if (!fromFolder.held() || !toFolder.held()) return errno = EBADF;
  return renameBetween(fromFolder.descriptor(), fromName, toFolder.descriptor(), toName, flags);
}

int flushFileSystem(const HeldFolder& folder) {
  ScopedFd fd = reopenFolder(folder);
  if (!fd.valid()) return errno;
  return ::syncfs(fd.get()) == 0 ? 0 : errno;
}

int flushDirectory(const HeldFolder& folder) {
  ScopedFd fd = reopenFolder(folder);
  if (!fd.valid()) return errno;
  return base::retryOnEintr([&] { return ::fsync(fd.get()); }) == 0 ? 0 : errno;
}

BackgroundFlush::BackgroundFlush(const HeldFolder& folder) {
  // The thread's own descriptor of the folder: the caller's may go before the flush ends.
  auto fd = std::make_shared<ScopedFd>(reopenFolder(folder));
  if (!fd->valid()) {
    result_ = errno;
    return;
  }
  try {
    thread_ = std::thread([this, fd] { result_ = ::syncfs(fd->get()) == 0 ? 0 : errno; });
  } catch (const std::system_error&) {
    // No thread to spare: the flush that follows simply has everything left to do.
  }
}

BackgroundFlush::~BackgroundFlush() { finish(); }

int BackgroundFlush::finish() {
  if (thread_.joinable()) thread_.join();
  return result_;
}

void writeLine(const char* bytes) {
  std::puts(bytes);
  std::fflush(stdout);
}

}  // namespace qv
