#include "base/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/fd.h"
#include "base/link.h"

namespace qv::base {

namespace {

int readEntries(DIR* dir, std::vector<DirectoryEntry>* out) {
  for (;;) {
    errno = 0;
    dirent* d = ::readdir(dir);
    if (!d) return errno;
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    DirectoryEntry entry;
    entry.name = d->d_name;
    if (d->d_type != DT_UNKNOWN) {
      entry.type = DTTOIF(d->d_type);
    } else {
      struct stat st;
      if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        entry.type = st.st_mode & S_IFMT;
      else
        entry.statError = errno ? errno : EIO;
    }
    out->push_back(std::move(entry));
  }
}

void sortByName(std::vector<DirectoryEntry>* entries) {
  std::sort(entries->begin(), entries->end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
}

}  // namespace

int listDirectory(const std::string& path, std::vector<DirectoryEntry>* out, const ListOptions& options) {
  out->clear();
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (options.followLink ? 0 : O_NOFOLLOW);
  ScopedFd fd(openForInspectionAt(AT_FDCWD, path.c_str(), flags));
  if (!fd) return errno;
  DIR* dir = ::fdopendir(fd.get());
  if (!dir) return errno;
  fd.release();  // the stream owns it now
  int result = readEntries(dir, out);
  ::closedir(dir);
  if (options.sorted) sortByName(out);
  return result;
}

int listDirectoryAt(int folder, std::vector<DirectoryEntry>* out, bool sorted) {
  out->clear();
  // The stream takes the descriptor it is given, so it gets a copy of its own; the copy shares the
  // read position, which is rewound so that a folder listed twice is listed whole twice.
  ScopedFd copy(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!copy) return errno;
  DIR* dir = ::fdopendir(copy.get());
  if (!dir) return errno;
  copy.release();
  ::rewinddir(dir);
  int result = readEntries(dir, out);
  ::closedir(dir);
  if (sorted) sortByName(out);
  return result;
}

std::optional<std::string> realPath(const std::string& path) {
  // realpath(3) examines every prefix of the path in turn, a lookup from the root each: for the
  // deep paths of nested code, a dozen calls and some eighty component lookups per path. The
  // kernel's own name for the item, once opened, is the same answer in three calls, and is taken
  // only when it still names the item opened (not deleted, not outside this process's root).
  ScopedFd fd(retryOnEintr([&] { return ::open(path.c_str(), O_PATH | O_CLOEXEC); }));
  if (!fd) return std::nullopt;
  std::string name;
  struct stat opened {}, named {};
  if (readSymbolicLink("/proc/self/fd/" + std::to_string(fd.get()), &name) == 0 && !name.empty() && name[0] == '/') {
    if (::fstat(fd.get(), &opened) == 0 && ::stat(name.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
        opened.st_ino == named.st_ino)
      return name;
  }
  char buffer[PATH_MAX];
  if (!::realpath(path.c_str(), buffer)) return std::nullopt;
  return std::string(buffer);
}

}  // namespace qv::base
