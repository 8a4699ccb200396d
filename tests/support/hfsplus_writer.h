// Small HFS+ volumes written by the tests, laid out from Apple's published volume format (TN1150)
// and the published layout of file-system compression: the volume header and its copy at the end,
// the allocation bitmap, an empty extents overflow file, the catalog and the attributes B-trees
// (a header node, leaves, and one index node when the records need more than one leaf). Every fork
// lies in at most eight extents, so the extents overflow file stays empty.
//
// It is test code: it writes only what its items ask for, refuses items it cannot write the way a
// Mac writes them (a missing parent, a name macOS would sort by rules not kept here, a record
// larger than a node) and keeps the volume small.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvtest::hfs {

struct Attribute {
  std::string name;
  std::string value;  // longer than a node takes inline: kept in blocks of its own (a fork record)
};

struct Item {
  enum Kind { folder, file, symlink, hardLink };
  Kind kind = file;
  std::string path;  // "/" between components; ":" in a name is stored as HFS+ stores it ("/")
  uint16_t mode = 0644;  // permission bits only; the kind gives the type
  std::string data;      // a file's data, a link's target
  std::string resourceFork;
  std::string finderInfo;  // empty, or the 32 bytes of Finder information
  std::vector<Attribute> attributes;
  // File-system compression of `data`: 0 none; 3 zlib inline in the com.apple.decmpfs attribute;
  // 4 zlib in the resource fork, 64 KiB a block; 7 (LZVN) and 11 (LZFSE) inline, in the form each
  // keeps data it could not shrink (LZVN's marker byte; an LZFSE stream of one stored block), which
  // is all of them written here.
  uint32_t compression = 0;
  bool storeRaw = false;    // compressed kinds 3 and 4: the blocks kept as they are (0xff and the bytes)
  uint32_t fragments = 1;   // the data fork in this many extents (at most 8), a free block between each
  std::string linkTo;       // hardLink: the path of a file item written before it, now one of its names
  uint32_t linkReference = 0;  // on the file hard links point at: the number in "iNode<N>"; 0: its own ID
  int64_t modified = 1700000000;  // seconds since 1970
};

struct Options {
  uint32_t blockSize = 4096;  // 512 to 65536, a power of two
  uint32_t nodeSize = 4096;   // every B-tree's; 4096 to 32768, a power of two
  std::string volumeName = "Fixture";
};

// The bytes of the volume. Throws std::invalid_argument for items it will not write.
std::vector<uint8_t> makeVolume(const std::vector<Item>& items, const Options& options = {});

}  // namespace qvtest::hfs
