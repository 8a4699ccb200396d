// HFS+ volumes (and HFSX), read from Apple's published volume format (TN1150): the catalog B-tree
// for folders, files, symbolic links and hard links; fork extents, with the extents overflow
// B-tree; the attributes B-tree for extended attributes; resource forks and Finder information
// carried over as the extended attributes macOS shows for them; and files compressed by the file
// system (decmpfs, zlib, inline or in the resource fork). Other compression kinds are an error
// naming the file.
//
// The volume comes from outside. B-tree walks follow the leaf chain and refuse to visit more nodes
// than the tree holds (a loop); paths are rebuilt from parent links no deeper than kMaxDepth and
// refuse loops; every extent lies inside the volume. What is listed is kept in memory (a few
// hundred bytes per item, bounded by the caller's count); file data is streamed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "containers/partitions.h"

namespace qv::containers {

inline constexpr size_t kMaxDepth = 1024;

struct ForkExtents {
  uint64_t logicalSize = 0;
  std::vector<std::pair<uint64_t, uint64_t>> extents;  // (first block, block count) in order
};

struct HfsItem {
  enum Kind { folder, file, symlink };
  Kind kind = file;
  std::string path;  // relative to the volume's root, "/" between components
  uint32_t id = 0;   // catalog node ID; for hard links, the shared file's
  uint16_t mode = 0;
  int64_t modified = 0;  // seconds since 1970
  uint64_t size = 0;     // bytes of data as macOS shows them (uncompressed)
  bool compressed = false;
  bool hardLink = false;  // one of several names of one file (id is the shared file's)
  ForkExtents data, resource;
  uint8_t finderInfo[32] = {};
};

struct HfsAttribute {
  std::string name;  // as macOS names it ("com.apple.quarantine", "com.apple.ResourceFork", ...)
  std::string value;
};

class HfsVolume {
 public:
  // Reads the volume header and the three B-trees' headers; throws ContainerError.
  HfsVolume(DiskReader read, uint64_t offset, uint64_t length);

  // Every item under the root but the volume's own bookkeeping (journal, the private folders of
  // hard links), parents before children. Throws ContainerError; maxItems bounds the listing.
  std::vector<HfsItem> list(uint64_t maxItems);

  // The data of a file as macOS reads it (decompressed), in pieces; throws ContainerError naming
  // the file for a compression kind not read here.
  void readData(const HfsItem& item, const std::function<void(const uint8_t*, size_t)>& sink);

  // The extended attributes macOS shows for the item: its own (but the compression's), its
  // resource fork, its Finder information when not all zero. maxBytes bounds their sum.
  std::vector<HfsAttribute> attributes(const HfsItem& item, uint64_t maxBytes);

 private:
  struct Tree {
    ForkExtents fork;
    uint32_t nodeSize = 0, firstLeaf = 0, totalNodes = 0;
  };
  struct RawAttribute {
    std::string name;
    std::string inlineValue;
    ForkExtents fork;
    bool isFork = false;
  };
  void readFork(const ForkExtents& fork, uint64_t offset, uint8_t* out, size_t length, const std::string& what);
  ForkExtents forkOf(const uint8_t* forkData, uint32_t fileID, uint8_t forkType);
  // The item a catalog record describes; a hard link's number into *linkTo.
  HfsItem itemOf(const uint8_t* record, size_t length, bool folder, const std::string& name, uint32_t* linkTo);
  Tree openTree(const uint8_t* forkData, uint32_t fileID);
  void walkLeaves(const Tree& tree, const std::string& what,
                  const std::function<void(const uint8_t* key, size_t keyLength, const uint8_t* record, size_t length)>&
                      visit);
  std::string decompressed(const HfsItem& item, const std::string& decmpfs, const std::function<void(const uint8_t*, size_t)>& sink);
  void loadAttributes();

  DiskReader read_;
  uint64_t offset_ = 0, length_ = 0;
  uint32_t blockSize_ = 0;
  uint64_t totalBlocks_ = 0;
  Tree catalog_, extents_, attributesTree_;
  bool hasAttributes_ = false, attributesLoaded_ = false;
  std::unordered_map<uint32_t, std::vector<RawAttribute>> attributes_;
};

}  // namespace qv::containers
