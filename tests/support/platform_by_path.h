// The platform's services work in folders held open; tests mostly name things by path. These open
// the folder a path names and call the service, with the answer in the shape the tests compare.
#pragma once

#include <cerrno>
#include <optional>

#include <fcntl.h>

#include "base/fd.h"
#include "base/tree.h"
#include "platform/copy.h"
#include "platform/items.h"
#include "platform/rename.h"

namespace qvtest {

// 0 for success, else the error's code (the errno value): what the tables of errno values compare.
template <typename T>
int codeOf(const qv::Result<T>& result) {
  return result ? 0 : static_cast<int>(result.error().code);
}

// The held folder of a path's parent and the path's last name, or the error of opening it.
inline qv::Result<std::pair<qv::HeldFolder, std::string>> parentOf(const qv::Path& path) {
  if (path.path() == "/") return qv::posixError(EBUSY);
  auto folder = qv::openFolder(path.deletingLastComponent());
  if (!folder) return folder.releaseError();
  return std::make_pair(folder.releaseValue(), path.lastComponent());
}

// copyItem into the folder `to` lies in; none when the copy was made, else its error.
inline std::optional<qv::Error> copyItem(const qv::Path& from, const qv::Path& to) {
  auto into = parentOf(to);
  if (!into) return into.releaseError();
  auto copied = qv::copyItem(from, into->first, into->second);
  if (!copied) return copied.releaseError();
  return std::nullopt;
}

// The item at the path and everything below it, as the platform removes trees; whether it is gone.
inline bool removeItem(const qv::Path& path) {
  if (path.path() == "/") return false;
  qv::base::ScopedFd dir(::open(path.deletingLastComponent().fileSystemRepresentation(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errno == ENOENT;
  return qv::base::removeTree(dir.get(), path.lastComponent()).ok();
}

// renamexNp between the folders two paths lie in: 0 or the errno value.
inline int renamexNp(const qv::Path& from, const qv::Path& to, uint32_t flags) {
  auto fromParent = parentOf(from);
  if (!fromParent) return static_cast<int>(fromParent.error().code);
  auto toParent = parentOf(to);
  if (!toParent) return static_cast<int>(toParent.error().code);
  auto renamed = qv::renamexNp(fromParent->first, fromParent->second, toParent->first, toParent->second, flags);
  return renamed ? 0 : static_cast<int>(renamed.error().code);
}

}  // namespace qvtest
