// Descriptor helpers that several of platform's own sources share. Not for the layers above: it
// names system types.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>

#include "base/fd.h"
#include "platform/items.h"
#include "platform/path.h"

namespace qv::internal {

// The split of a path into its folder and its last name, for the *at calls.
struct Parent {
  std::string folder;
  std::string name;
};

inline std::optional<Parent> splitParent(const Path& path) {
  if (path.path() == "/") return std::nullopt;
  std::string name = path.lastComponent();
  if (name == "." || name == "..") return std::nullopt;
  return Parent{path.deletingLastComponent().path(), name};
}

inline base::ScopedFd openFolderPath(const std::string& folder) {
  return base::ScopedFd(base::retryOnEintr([&] { return ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
}

// A descriptor that may be read, written out or locked, for the very folder held (which may be
// held through an O_PATH descriptor, good for lookups only).
inline base::ScopedFd reopenFolder(const HeldFolder& folder) {
  return base::ScopedFd(
      base::retryOnEintr([&] { return ::openat(folder.descriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
}

}  // namespace qv::internal
