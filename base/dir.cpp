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
#include <string_view>
#include <utility>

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

namespace {

// "/proc/self/fd/N" when the path begins with it (N a descriptor number), and the rest of the path.
std::optional<std::pair<std::string, std::string>> splitHeldFolderPath(const std::string& path) {
  static constexpr std::string_view kSelf = "/proc/self/fd/";
  if (path.compare(0, kSelf.size(), kSelf) != 0) return std::nullopt;
  size_t end = kSelf.size();
  while (end < path.size() && path[end] >= '0' && path[end] <= '9') ++end;
  if (end == kSelf.size() || end - kSelf.size() > 9 || (end < path.size() && path[end] != '/')) return std::nullopt;
  return std::make_pair(path.substr(0, end), path.substr(end));
}

std::optional<std::string> kernelName(const std::string& link) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (n <= 0 || size_t(n) >= sizeof buffer || buffer[0] != '/') return std::nullopt;
  return std::string(buffer, size_t(n));
}

bool sameItem(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::optional<std::string> realPath(const std::string& path) {
  // A path that reaches an item through a held folder's descriptor (/proc/self/fd/N/...) keeps
  // that beginning: whoever holds the folder does so that nothing reached through it depends on the
  // folder's name, which somebody else may give to another item meanwhile. The rest is the item's
  // real path below the held folder; an item outside it (a link led out) has no such path: none.
  if (auto held = splitHeldFolderPath(path)) {
    ScopedFd fd(retryOnEintr([&] { return ::open(path.c_str(), O_PATH | O_CLOEXEC); }));
    if (!fd) return std::nullopt;
    struct stat opened {
    }, named{};
    if (::fstat(fd.get(), &opened) != 0) return std::nullopt;
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto folder = kernelName(held->first);
      auto item = kernelName("/proc/self/fd/" + std::to_string(fd.get()));
      if (!folder || !item) break;
      std::string candidate;
      if (*item == *folder)
        candidate = held->first;
      else if (item->size() > folder->size() && item->compare(0, folder->size(), *folder) == 0 &&
               (*item)[folder->size()] == '/')
        candidate = held->first + item->substr(folder->size());
      else if (*folder == "/")
        candidate = held->first + *item;
      else
        continue;  // renamed between the two names, or outside the held folder
      if (::stat(candidate.c_str(), &named) == 0 && sameItem(opened, named)) return candidate;
    }
    // Never a name outside the held folder: through it, the answer could lead anywhere later.
    return std::nullopt;
  }
  // realpath(3) examines every prefix of the path in turn, a lookup from the root each: for the
  // deep paths of nested code, a dozen calls and some eighty component lookups per path. The
  // kernel's own name for the item, once opened, is the same answer in three calls, and is taken
  // only when it still names the item opened (not deleted, not outside this process's root).
  ScopedFd fd(retryOnEintr([&] { return ::open(path.c_str(), O_PATH | O_CLOEXEC); }));
  if (!fd) return std::nullopt;
  std::string name;
  struct stat opened {
  }, named{};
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
