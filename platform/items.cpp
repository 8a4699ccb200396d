/*
 * Reads lstat numbers (device, inode, mode) of items, by path or by name inside a held folder, and
 * widens them into ItemStatus. It also holds folders and items through O_PATH descriptors and
 * gives each hold a /proc/self/fd path that names the held object itself. lstatAndHoldItemIn opens
 * the item first and then runs fstat on that same descriptor, so the numbers it returns and the
 * hold it returns always describe one inode.
 */
#include "platform/items.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/fd.h"
#include "base/item.h"

namespace qv {

// These checks let the widening casts below lose nothing, and let callers test mode bits with
// kFileTypeMask and kFileTypeDirectory instead of the system macros.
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

// The dereference cannot fail: the text is absolute, non-empty and free of NUL, so fileURLWithPath
// returns a Path; fd 7 gives "/proc/self/fd/7".
Path descriptorPath(int fd) { return *Path::fileURLWithPath("/proc/self/fd/" + std::to_string(fd)); }

}  // namespace

Path HeldItem::path() const { return descriptorPath(fd_.get()); }

Path HeldFolder::path() const { return descriptorPath(fd_.get()); }

Result<HeldFolder> openFolder(const Path& path) {
  base::ScopedFd fd(
      base::retryOnEintr([&] { return ::open(path.fileSystemRepresentation(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  if (!fd) return posixError(errno);
  return HeldFolder(std::move(fd));
}

Result<ItemStatus> lstatItemIn(const HeldFolder& folder, const std::string& name) {
  auto st = base::statItemIn(folder.descriptor(), name);
  if (!st) return posixError(st.error().code);
  ItemStatus out;
  fill(*st, &out);
  return out;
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

// access(2) checks the real user and group ids, not the effective ones.
bool isWritableFileAtPath(const Path& path) { return ::access(path.fileSystemRepresentation(), W_OK) == 0; }

}  // namespace qv
