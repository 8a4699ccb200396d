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
#include "base/item.h"
#include "base/link.h"

namespace qv::base {

namespace {

SysResult<void> readEntries(DIR* dir, const EntryVisitor& visit) {
  for (;;) {
    errno = 0;
    dirent* d = ::readdir(dir);
    if (!d) {
      if (errno != 0) return SysError::fromErrno("readdir");
      return {};
    }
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
    visit(std::move(entry));
  }
}

// The stream owns the descriptor from here on and closes it with itself.
SysResult<void> readAll(ScopedFd fd, const EntryVisitor& visit) {
  DIR* dir = ::fdopendir(fd.get());
  if (!dir) return SysError::fromErrno("fdopendir");
  fd.release();
  ::rewinddir(dir);
  auto result = readEntries(dir, visit);
  ::closedir(dir);
  return result;
}

SysResult<std::vector<DirectoryEntry>> collect(const std::function<SysResult<void>(const EntryVisitor&)>& list,
                                               bool sorted) {
  std::vector<DirectoryEntry> out;
  QV_TRY(list([&](DirectoryEntry&& entry) { out.push_back(std::move(entry)); }));
  if (sorted)
    std::sort(out.begin(), out.end(), [](const DirectoryEntry& x, const DirectoryEntry& y) { return x.name < y.name; });
  return out;
}

}  // namespace

SysResult<void> visitDirectory(const std::string& path, bool followLink, const EntryVisitor& visit) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (followLink ? 0 : O_NOFOLLOW);
  ScopedFd fd = QV_TRY(openForInspectionAt(AT_FDCWD, path.c_str(), flags));
  return readAll(std::move(fd), visit);
}

SysResult<std::vector<DirectoryEntry>> listDirectory(const std::string& path, const ListOptions& options) {
  return collect([&](const EntryVisitor& visit) { return visitDirectory(path, options.followLink, visit); },
                 options.sorted);
}

SysResult<std::vector<DirectoryEntry>> listDirectoryAt(int folder, bool sorted) {
  return collect(
      [&](const EntryVisitor& visit) -> SysResult<void> {
        // The stream takes the descriptor it is given, so it gets a copy of its own; the copy shares
        // the read position, which is rewound so that a folder listed twice is listed whole twice.
        ScopedFd copy(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
        if (!copy) return SysError::fromErrno("fcntl");
        return readAll(std::move(copy), visit);
      },
      sorted);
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
  auto text = readSymbolicLink(link);
  if (!text || text->empty() || (*text)[0] != '/') return std::nullopt;
  return text.releaseValue();
}

}  // namespace

SysResult<std::string> realPath(const std::string& path) {
  // A path that reaches an item through a held folder's descriptor (/proc/self/fd/N/...) keeps
  // that beginning: whoever holds the folder does so that nothing reached through it depends on the
  // folder's name, which somebody else may give to another item meanwhile. The rest is the item's
  // real path below the held folder; an item outside it (a link led out) has no such path: none.
  if (auto held = splitHeldFolderPath(path)) {
    ScopedFd fd(retryOnEintr([&] { return ::open(path.c_str(), O_PATH | O_CLOEXEC); }));
    if (!fd) return SysError::fromErrno("open");
    struct stat opened {
    }, named{};
    if (::fstat(fd.get(), &opened) != 0) return SysError::fromErrno("fstat");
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
    return SysError::fromErrno("realpath", EXDEV);
  }
  // realpath(3) examines every prefix of the path in turn, a lookup from the root each: for the
  // deep paths of nested code, a dozen calls and some eighty component lookups per path. The
  // kernel's own name for the item, once opened, is the same answer in three calls, and is taken
  // only when it still names the item opened (not deleted, not outside this process's root).
  ScopedFd fd(retryOnEintr([&] { return ::open(path.c_str(), O_PATH | O_CLOEXEC); }));
  if (!fd) return SysError::fromErrno("open");
  struct stat opened {
  }, named{};
  if (auto name = kernelName("/proc/self/fd/" + std::to_string(fd.get()))) {
    if (::fstat(fd.get(), &opened) == 0 && ::stat(name->c_str(), &named) == 0 && sameItem(opened, named))
      return *name;
  }
  char buffer[PATH_MAX];
  if (!::realpath(path.c_str(), buffer)) return SysError::fromErrno("realpath");
  return std::string(buffer);
}

}  // namespace qv::base
