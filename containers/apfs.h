// APFS volumes, read through Debian's libfsapfs from a file holding the container's partition: every
// item of the container's one volume, walked from its root, with its data, its mode, its extended
// attributes as macOS shows them (the file system's own compression header and the resource fork
// it keeps compressed data in are left out), symbolic links as links, and hard links by their
// shared inode. Encrypted (locked) volumes are refused. Walks are bounded in depth and items.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "containers/hfsplus.h"

namespace qv::containers {

struct ApfsEntry {
  HfsItem::Kind kind = HfsItem::file;
  std::string path;
  uint64_t id = 0;  // inode number
  uint16_t mode = 0;
  int64_t modified = 0;
  uint64_t size = 0;
  bool hardLink = false;  // the inode was met before under another name
  std::function<void(const std::function<void(const uint8_t*, size_t)>&)> readData;
  std::function<std::string()> linkTarget;
  std::function<std::vector<HfsAttribute>(uint64_t maxBytes)> attributes;
};

// Opens the container in the file at path and walks its one volume, parents before children,
// calling `visit` for each item while it is open; throws ContainerError.
void walkApfs(const std::string& path, uint64_t maxItems, const std::function<void(const ApfsEntry&)>& visit);

}  // namespace qv::containers
