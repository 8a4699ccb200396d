// The contents of a disk image, unpacked like an archive's (unpack.h) so that the code inside is
// verified where it lies: the image's disk read through containers/ (UDIF, the partition map),
// its file system read by our own reader (HFS+), and every item made through held folders by the
// tree writer, never through a link. Extended attributes, resource forks and Finder information
// are set as the "user." attributes macOS shows; links are kept as links and never followed.
//
// A file system not read here (APFS, FAT, anything else) is an unreadable image: an error, never a
// verdict. Caps: the image's disk and the bytes written are held to ArchiveLimits::maxBytes, the
// items to maxMembers, the attributes to their two caps.
#pragma once

#include <string>
#include <vector>

#include "unpack.h"

namespace qv::tool {

class ExtractedImage {
 public:
  // Unpacks into a new folder inside `folder`; throws ArchiveError (leaving no folder behind).
  ExtractedImage(const std::string& image, const std::string& folder, const ArchiveLimits& limits);
  ~ExtractedImage();
  ExtractedImage(const ExtractedImage&) = delete;
  ExtractedImage& operator=(const ExtractedImage&) = delete;

  const std::string& root() const { return root_; }
  std::vector<ArchiveItem> items() const { return listCodeItems(root_, image_); }
  std::string itemPath(const std::string& inner) const { return unpackedItemPath(root_, image_, inner); }

 private:
  std::string image_, root_;
};

}  // namespace qv::tool
