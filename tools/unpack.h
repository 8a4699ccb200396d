// Archives as apps are shipped (.zip, .tar, .tar.gz/.tgz, .tar.xz), unpacked the way macOS's own
// archive tools unpack them, so that the code inside can be verified where it lies.
//
// The archive comes from outside and is not trusted. It is unpacked into a private folder (0700)
// under $TMPDIR (or /tmp) that is removed when the object goes and on every failure; members that
// would land outside that folder (absolute paths, ".." components, links that lead out of it,
// members reached through a link), special files, and archives that unpack beyond a size or member
// cap are refused, each with its own message, before anything is left behind.
//
// What is kept: folders, regular files, symbolic links and hard links, permission bits (without
// set-user-ID and set-group-ID) and times. AppleDouble members (everything under __MACOSX/, and
// "._NAME" files holding AppleDouble data) are never written as files: the extended attributes
// they carry are set on the item they describe, under the "user." namespace Linux requires, or
// dropped where the file system refuses them. Extended attributes stored in tar headers are mapped
// the same way; attributes in any other Linux namespace (security., trusted., system.) are dropped.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::tool {

struct ArchiveLimits {
  uint64_t maxBytes = uint64_t(8) << 30;  // bytes unpacked, AppleDouble data included
  uint64_t maxMembers = 1000000;
};

struct ArchiveError : std::runtime_error {
  // unreadable: the archive could not be opened or read at all; otherwise it was refused.
  ArchiveError(const std::string& what, bool unreadable) : std::runtime_error(what), unreadable(unreadable) {}
  bool unreadable;
};

// True for paths the tool unpacks before checking: by name only.
bool isArchivePath(const std::string& path);

class ExtractedArchive {
 public:
  // Unpacks; throws ArchiveError (and leaves no folder behind) when it cannot or may not, and
  // (unreadable) when libarchive cannot be loaded.
  ExtractedArchive(const std::string& archive, const ArchiveLimits& limits);
  ~ExtractedArchive();
  ExtractedArchive(const ExtractedArchive&) = delete;
  ExtractedArchive& operator=(const ExtractedArchive&) = delete;

  const std::string& root() const { return root_; }
  // Names of the items at the archive's top level, sorted, without __MACOSX.
  std::vector<std::string> topLevel() const;

 private:
  std::string root_;
};

// Removes a tree without following links, opening up folders whose modes deny access first.
// Returns false when something could not be removed.
bool removeTreeAt(const std::string& path);

}  // namespace qv::tool
