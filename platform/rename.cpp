#include "platform/rename.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/item.h"

namespace qv {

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
  if (::fstat(fd.get(), &now) != 0 || !base::sameItem(now, st)) return false;
  if (::fchmod(fd.get(), (now.st_mode & 07777) | S_IWUSR) != 0) return false;
  grants->emplace_back(std::move(fd), now.st_mode & 07777);
  return true;
}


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
    return EINVAL;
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
  return error;
}

}  // namespace

Result<void> renamexNp(const HeldFolder& fromFolder, const std::string& fromName, const HeldFolder& toFolder,
                       const std::string& toName, uint32_t flags) {
  if (!fromFolder.held() || !toFolder.held()) return posixError(EBADF);
  if (int e = renameBetween(fromFolder.descriptor(), fromName, toFolder.descriptor(), toName, flags)) return posixError(e);
  return {};
}

}  // namespace qv
