/*
 * Reads an HFS+ or HFSX volume from a DiskReader at a byte offset by walking its B-trees directly.
 * The constructor checks the volume header and opens the extents, catalog and, if present,
 * attributes trees. list turns the catalog's leaves into items with paths and resolves file hard
 * links to their shared files. readData streams a file's data, inflating compressed files, and
 * attributes rebuilds the extended attributes macOS would show. The attributes tree is parsed
 * once, on first need, into attributes_ by loadAttributes, which all three of these call.
 */
#include "containers/hfsplus.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "containers/udif.h"

namespace qv::containers {

namespace {

// Catalog node IDs: the parent named by the root folder's own record, and the root folder itself.
constexpr uint32_t kRootParent = 1, kRootFolder = 2;
constexpr uint32_t kExtentsFileID = 3, kCatalogFileID = 4, kAttributesFileID = 8;
constexpr int64_t kHfsEpochOffset = 2082844800;  // 1904-01-01 to 1970-01-01
constexpr uint8_t kCompressedFlag = 0x20;        // UF_COMPRESSED in the owner flags
constexpr uint16_t kLinkChain = 0x20;            // a catalog record's flag: one of several names
constexpr uint16_t kTypeMask = 0170000, kSymlinkType = 0120000;
constexpr size_t kPiece = size_t(1) << 20;
// Cap of 64 MiB on all inline attribute values of the volume together, checked while
// loadAttributes reads them.
constexpr uint64_t kMaxInlineAttributeBytes = uint64_t(64) << 20;
// Each block of a file compressed in its resource fork expands to 64 KiB of the file; the last
// block holds the remainder.
constexpr uint64_t kCompressedBlock = 64 << 10;

// The volume's own files at its root, never shown: the folder of folder hard links and the journal.
bool isVolumeFile(const std::string& name) {
  return name == ".HFS+ Private Directory Data\r" || name == ".journal" || name == ".journal_info_block";
}
// Cap of 16 MiB on the size a header-held compressed file may claim, which bounds the buffer
// inflateInto allocates for it.
constexpr uint64_t kMaxInlineCompressed = uint64_t(16) << 20;

// Volume structures are big-endian; the decmpfs header and its block table are read little-endian
// below.
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(be16(p)) << 16 | be16(p + 2); }
uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

[[noreturn]] void refuse(const std::string& why) { throw ContainerError(why); }

// UTF-16 (big-endian) to UTF-8; a "/" in a name is what macOS shows as ":".
std::string utf8Name(const uint8_t* p, size_t units) {
  // A high surrogate followed by a low one makes one code point: D83D DE00 becomes 0x1F600 and is
  // written as four bytes. A lone surrogate is written as it stands, in three bytes.
  std::string out;
  for (size_t i = 0; i < units; ++i) {
    uint32_t c = be16(p + 2 * i);
    if (c >= 0xd800 && c < 0xdc00 && i + 1 < units) {
      const uint32_t low = be16(p + 2 * (i + 1));
      if (low >= 0xdc00 && low < 0xe000) {
        c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
        ++i;
      }
    }
    if (c == '/') c = ':';
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xc0 | c >> 6);
      out += char(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += char(0xe0 | c >> 12);
      out += char(0x80 | ((c >> 6) & 0x3f));
      out += char(0x80 | (c & 0x3f));
    } else {
      out += char(0xf0 | c >> 18);
      out += char(0x80 | ((c >> 12) & 0x3f));
      out += char(0x80 | ((c >> 6) & 0x3f));
      out += char(0x80 | (c & 0x3f));
    }
  }
  return out;
}

// Fills out with exactly expected bytes or refuses. A leading 0xff marks data stored as it is, so
// the input must be one byte longer than expected. Otherwise zlib's uncompress must succeed and
// produce exactly expected bytes: a block meant to give 65536 bytes that inflates to 65000 is
// refused.
void inflateInto(const uint8_t* in, size_t inLength, std::vector<uint8_t>& out, size_t expected,
                 const std::string& path) {
  out.resize(expected);
  if (inLength && in[0] == 0xff) {  // stored as it is
    if (inLength - 1 != expected) refuse(path + ": its compressed data is of the wrong length");
    std::memcpy(out.data(), in + 1, expected);
    return;
  }
  uLongf produced = uLongf(expected);
  if (uncompress(out.data(), &produced, in, uLong(inLength)) != Z_OK || produced != expected)
    refuse(path + ": its compressed data is corrupt or of the wrong length");
}

}  // namespace

// The header sits 1024 bytes in and is read as 512 bytes, so volumes under 2048 bytes are refused.
// The block size must be a power of two from 512 bytes to 1 MiB. The extents tree is opened first,
// because opening the catalog and attributes trees may need its overflow records.
HfsVolume::HfsVolume(DiskReader read, uint64_t offset, uint64_t length)
    : read_(std::move(read)), offset_(offset), length_(length) {
  uint8_t h[512];
  if (length < 2048) refuse("the HFS+ volume is too small to hold its header");
  read_(offset + 1024, h, sizeof h);
  if (std::memcmp(h, "H+", 2) != 0 && std::memcmp(h, "HX", 2) != 0) refuse("not an HFS+ volume");
  blockSize_ = be32(h + 40);
  totalBlocks_ = be32(h + 44);
  if (blockSize_ < 512 || (blockSize_ & (blockSize_ - 1)) || blockSize_ > (1u << 20))
    refuse("the HFS+ volume's block size is not one a volume has");
  if (totalBlocks_ * blockSize_ > length) refuse("the HFS+ volume is larger than its partition");
  extents_ = openTree(h + 192, kExtentsFileID);
  catalog_ = openTree(h + 272, kCatalogFileID);
  hasAttributes_ = be64(h + 352) != 0;
  if (hasAttributes_) attributesTree_ = openTree(h + 352, kAttributesFileID);
}

// Copies length bytes from offset within a fork, taking from each extent, in order, the part the
// range overlaps. With 4096-byte blocks and extents of 2 blocks at 100 and 1 at 300, reading 4000
// bytes at 6000 takes 2192 bytes from block 100 plus 6000, then 1808 bytes from block 300. The
// bounds test avoids computing offset + length, which could overflow.
void HfsVolume::readFork(const ForkExtents& fork, uint64_t offset, uint8_t* out, size_t length,
                         const std::string& what) {
  if (offset > fork.logicalSize || length > fork.logicalSize - offset) refuse(what + ": a read past its end");
  uint64_t base = 0;
  for (const auto& [first, count] : fork.extents) {
    const uint64_t bytes = count * blockSize_;
    if (length == 0) return;
    if (offset < base + bytes) {
      const uint64_t within = offset - base;
      const size_t n = size_t(std::min<uint64_t>(length, bytes - within));
      read_(offset_ + first * blockSize_ + within, out, n);
      out += n;
      offset += n;
      length -= n;
    }
    base += bytes;
  }
  if (length) refuse(what + ": its extents end before its data");
}

// An 80-byte fork record holds the logical size at 0, the total blocks at 12, then up to eight
// start and count pairs, ending at the first empty pair. Forks that need more blocks take the rest
// from the extents overflow file. The result must cover both the block total and the logical size,
// and every extent must lie inside the volume.
ForkExtents HfsVolume::forkOf(const uint8_t* f, uint32_t fileID, uint8_t forkType) {
  ForkExtents fork;
  fork.logicalSize = be64(f);
  const uint64_t totalBlocks = be32(f + 12);
  uint64_t blocks = 0;
  for (size_t i = 0; i < 8; ++i) {
    const uint64_t first = be32(f + 16 + 8 * i), count = be32(f + 20 + 8 * i);
    if (!count) break;
    fork.extents.emplace_back(first, count);
    blocks += count;
  }
  if (blocks < totalBlocks) {
    // Overflow records for the extents file would have to be found in that file itself, so all its
    // extents must fit in the header's eight.
    if (fileID == kExtentsFileID) refuse("the HFS+ extents file does not fit in its own header");
    // The rest of the fork's extents are in the extents overflow file, keyed by fork and start.
    std::map<uint32_t, std::vector<std::pair<uint64_t, uint64_t>>> more;
    walkLeaves(extents_, "the extents overflow file", [&](const uint8_t* k, size_t kl, const uint8_t* r, size_t rl) {
      // An overflow key holds the fork type, the file ID at 2 and the fork's starting block at 6.
      // Records of other files or forks are skipped.
      if (kl < 10 || rl < 64 || k[0] != forkType || be32(k + 2) != fileID) return;
      auto& list = more[be32(k + 6)];
      for (size_t i = 0; i < 8; ++i)
        if (be32(r + 8 * i + 4)) list.emplace_back(be32(r + 8 * i), be32(r + 8 * i + 4));
    });
    // The map orders overflow records by starting block, and each must begin where the extents so
    // far end. With 800 blocks known, a record starting at 800 is taken and one starting at 900 is
    // refused.
    for (auto& [start, list] : more) {
      if (start != blocks) refuse("the HFS+ extents of file " + std::to_string(fileID) + " leave a gap");
      for (auto& e : list) {
        fork.extents.push_back(e);
        blocks += e.second;
      }
    }
  }
  if (blocks < totalBlocks || fork.logicalSize > blocks * blockSize_)
    refuse("the HFS+ extents of file " + std::to_string(fileID) + " do not hold its data");
  for (const auto& [first, count] : fork.extents)
    if (first > totalBlocks_ || count > totalBlocks_ - first)
      refuse("an extent of HFS+ file " + std::to_string(fileID) + " lies outside the volume");
  return fork;
}

// The header node at the start of the fork gives the first leaf at 24, the node size at 32 and the
// node count at 36. All nodes must lie within the fork, because walkLeaves reads node n at n times
// the node size.
HfsVolume::Tree HfsVolume::openTree(const uint8_t* forkData, uint32_t fileID) {
  Tree t;
  t.fork = forkOf(forkData, fileID, 0);
  uint8_t h[512];
  if (t.fork.logicalSize < sizeof h) refuse("an HFS+ B-tree is too small to hold its header");
  readFork(t.fork, 0, h, sizeof h, "an HFS+ B-tree");
  t.firstLeaf = be32(h + 24);
  t.nodeSize = be16(h + 32);
  t.totalNodes = be32(h + 36);
  if (t.nodeSize < 512 || (t.nodeSize & (t.nodeSize - 1)) || uint64_t(t.totalNodes) * t.nodeSize > t.fork.logicalSize)
    refuse("an HFS+ B-tree's header is malformed");
  return t;
}

// Follows the forward links from the first leaf, calling visit with each record's key, without its
// length field, and its data. Byte 8 of a node descriptor is its kind, -1 for a leaf.
void HfsVolume::walkLeaves(
    const Tree& tree, const std::string& what,
    const std::function<void(const uint8_t*, size_t, const uint8_t*, size_t)>& visit) {
  std::vector<uint8_t> node(tree.nodeSize);
  uint32_t n = tree.firstLeaf;
  // The leaf chain visits each node once: more steps than the tree has nodes is a loop.
  for (uint32_t steps = 0; n != 0; ++steps) {
    if (steps >= tree.totalNodes || n >= tree.totalNodes) refuse(what + ": its leaf chain loops or leaves the tree");
    readFork(tree.fork, uint64_t(n) * tree.nodeSize, node.data(), node.size(), what);
    if (int8_t(node[8]) != -1) refuse(what + ": its leaf chain leads to a node that is no leaf");
    const uint16_t records = be16(node.data() + 10);
    if (size_t(records + 1) * 2 + 14 > node.size()) refuse(what + ": a node holds more records than fit");
    for (uint16_t i = 0; i < records; ++i) {
      // Record offsets are stored backwards from the node's end. The slot after the last record
      // tells where free space starts, which ends the last record. Every record must lie between
      // the 14-byte descriptor and this table.
      const size_t start = be16(node.data() + node.size() - 2 * (size_t(i) + 1));
      const size_t end = be16(node.data() + node.size() - 2 * (size_t(i) + 2));
      if (start < 14 || end <= start || end > node.size() - 2 * (size_t(records) + 1))
        refuse(what + ": a record lies outside its node");
      const size_t keyLength = be16(node.data() + start);
      // Data starts at an even offset: a record at 14 with a 7-byte key has its data at 24, not
      // 23.
      size_t data = start + 2 + keyLength;
      data += data & 1;
      if (data > end) refuse(what + ": a key is longer than its record");
      visit(node.data() + start + 2, keyLength, node.data() + data, end - data);
    }
    n = be32(node.data());
  }
}

// Reads the ID at 8, the content modification time at 16 in seconds since 1904 (2082844800 becomes
// 0), the mode at 42 and the Finder info at 48. Folder records need 88 bytes; file records need
// 248, since they add data and resource fork records at 88 and 168. For a file hard link, the
// shared file's number at 44 goes to linkTo, which list resolves.
HfsItem HfsVolume::itemOf(const uint8_t* r, size_t rl, bool folder, const std::string& name, uint32_t* linkTo) {
  if (rl < (folder ? 88u : 248u)) refuse("the HFS+ catalog holds a record cut short");
  HfsItem it;
  it.id = be32(r + 8);
  it.modified = int64_t(be32(r + 16)) - kHfsEpochOffset;
  it.mode = be16(r + 42);
  std::memcpy(it.finderInfo, r + 48, 32);
  if (folder) {
    it.kind = HfsItem::folder;
    return it;
  }
  // A folder's hard link has the type and creator of a Finder alias and a link chain; an alias
  // itself is a file like any other.
  if (std::memcmp(r + 48, "fdrp", 4) == 0 && std::memcmp(r + 52, "MACS", 4) == 0 && (be16(r + 2) & kLinkChain))
    refuse("\"" + name + "\" is a hard link to a folder, which is not read");
  it.kind = (it.mode & kTypeMask) == kSymlinkType ? HfsItem::symlink : HfsItem::file;
  it.compressed = (r[41] & kCompressedFlag) != 0;
  it.data = forkOf(r + 88, it.id, 0x00);
  it.resource = forkOf(r + 168, it.id, 0xff);
  it.size = it.data.logicalSize;
  if (std::memcmp(r + 48, "hlnk", 4) == 0 && std::memcmp(r + 52, "hfs+", 4) == 0) *linkTo = be32(r + 44);
  return it;
}

// Every catalog record is collected before anything is resolved, so paths and hard links resolve
// whatever order the catalog holds them in. Sorting by path puts each folder before its contents,
// since a path sorts before any path it prefixes.
std::vector<HfsItem> HfsVolume::list(uint64_t maxItems) {
  struct Entry {
    uint32_t parent = 0;
    std::string name;
    HfsItem item;
    uint32_t linkTo = 0;  // a hard link: the shared file's number
    bool folder = false;
  };
  std::vector<Entry> entries;
  std::unordered_map<uint32_t, size_t> folders;   // folder ID -> entry
  std::unordered_map<uint32_t, size_t> inodes;    // hard link number -> the shared file's entry
  uint32_t privateFolder = 0;
  uint64_t listed = 0, kept = 0;
  const std::string privateName = std::string(4, '\0') + "HFS+ Private Data";
  walkLeaves(catalog_, "the HFS+ catalog", [&](const uint8_t* k, size_t kl, const uint8_t* r, size_t rl) {
    if (kl < 6 || rl < 2) refuse("the HFS+ catalog holds a malformed record");
    const uint16_t type = be16(r);
    if (type != 1 && type != 2) return;  // threads
    const size_t units = be16(k + 4);
    // The key holds the parent ID at 0 and, at 4, the name's length in UTF-16 units, followed by
    // the name itself.
    if (6 + 2 * units > kl) refuse("the HFS+ catalog holds a name longer than its key");
    Entry e;
    e.parent = be32(k);
    e.name = utf8Name(k + 6, units);
    // The root's own record and the volume's bookkeeping are no items of the listing: they are held
    // to the bound apart, so a volume of exactly the limit's items is read.
    const bool bookkeeping = e.parent == kRootParent || (privateFolder && e.parent == privateFolder) ||
                             (e.parent == kRootFolder && (e.name == privateName || isVolumeFile(e.name)));
    if (++(bookkeeping ? kept : listed) > maxItems)
      refuse("the HFS+ volume holds more items than the limit of " + std::to_string(maxItems));
    e.folder = type == 1;
    e.item = itemOf(r, rl, e.folder, e.name, &e.linkTo);
    if (e.folder) {
      folders[e.item.id] = entries.size();
      if (e.parent == kRootFolder && e.name == privateName) privateFolder = e.item.id;
    }
    entries.push_back(std::move(e));
  });
  // The shared files are the private folder's: a file elsewhere may be named like one, and may come
  // after it in the catalog.
  if (privateFolder)
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].parent == privateFolder && !entries[i].folder && entries[i].name.rfind("iNode", 0) == 0)
        inodes[uint32_t(std::strtoul(entries[i].name.c_str() + 5, nullptr, 10))] = i;
  // Paths from parent links, refusing loops and depths no volume has.
  std::unordered_map<uint32_t, std::string> paths{{kRootFolder, ""}};
  // Builds a folder's path through its parents and memoizes each one in paths. It returns null
  // when the chain ends at a folder the catalog does not hold, and such items are dropped.
  // Returned pointers stay valid as paths grows, since unordered_map never moves its elements.
  std::function<const std::string*(uint32_t, size_t)> pathOf = [&](uint32_t id, size_t depth) -> const std::string* {
    if (auto p = paths.find(id); p != paths.end()) return &p->second;
    if (depth > kMaxDepth) refuse("the HFS+ folders nest deeper than any volume or loop");
    auto f = folders.find(id);
    if (f == folders.end()) return nullptr;
    const Entry& e = entries[f->second];
    const std::string* parent = pathOf(e.parent, depth + 1);
    if (!parent) return nullptr;
    return &(paths[id] = parent->empty() ? e.name : *parent + "/" + e.name);
  };
  std::vector<HfsItem> out;
  for (Entry& e : entries) {
    if (e.parent == kRootFolder && (e.item.id == privateFolder || isVolumeFile(e.name))) continue;
    const std::string* parent = pathOf(e.parent, 0);
    if (!parent || (privateFolder && e.parent == privateFolder)) continue;  // bookkeeping, or no way from the root
    HfsItem it = e.item;
    it.path = parent->empty() ? e.name : *parent + "/" + e.name;
    // A hard link keeps its own path and modification time. It takes the shared file's ID, mode,
    // forks, size and Finder info, so reading the link reads the shared file.
    if (e.linkTo) {
      auto target = inodes.find(e.linkTo);
      if (target == inodes.end())
        refuse("\"" + it.path + "\" is a hard link to a file the volume does not hold");
      const HfsItem& shared = entries[target->second].item;
      it.id = shared.id;
      it.mode = shared.mode;
      it.compressed = shared.compressed;
      it.data = shared.data;
      it.resource = shared.resource;
      it.size = shared.size;
      it.kind = HfsItem::file;
      it.hardLink = true;
      std::memcpy(it.finderInfo, shared.finderInfo, 32);
    }
    out.push_back(std::move(it));
  }
  std::sort(out.begin(), out.end(), [](const HfsItem& a, const HfsItem& b) { return a.path < b.path; });
  // A compressed file's size is the one its compression header gives.
  for (HfsItem& it : out)
    if (it.compressed && it.kind == HfsItem::file) {
      loadAttributes();
      const auto& list = attributes_[it.id];
      auto d = std::find_if(list.begin(), list.end(), [](const RawAttribute& a) { return a.name == "com.apple.decmpfs"; });
      if (d == list.end() || d->isFork || d->inlineValue.size() < 16 || std::memcmp(d->inlineValue.data(), "fpmc", 4) != 0)
        refuse("\"" + it.path + "\" is compressed but carries no compression header");
      // Bytes 8 to 15 of the decmpfs header hold the uncompressed size, little-endian.
      it.size = le64(reinterpret_cast<const uint8_t*>(d->inlineValue.data()) + 8);
    }
  return out;
}

// Keys hold the file ID at 2, the name's length at 10 and the name from 12. A record holds an
// inline value (0x10: size at 12, bytes from 16), a fork (0x20: logical size at 8, up to eight
// extents from 24) or more extents (0x30), which must come after the fork record they extend.
// Afterwards each fork's extents are checked to lie in the volume and to hold its logical size.
void HfsVolume::loadAttributes() {
  if (attributesLoaded_ || !hasAttributes_) return;
  attributesLoaded_ = true;
  uint64_t total = 0;
  walkLeaves(attributesTree_, "the HFS+ attributes file", [&](const uint8_t* k, size_t kl, const uint8_t* r, size_t rl) {
    if (kl < 12 || rl < 4) refuse("the HFS+ attributes file holds a malformed record");
    const uint32_t fileID = be32(k + 2);
    const size_t units = be16(k + 10);
    if (12 + 2 * units > kl) refuse("the HFS+ attributes file holds a name longer than its key");
    RawAttribute a;
    a.name = utf8Name(k + 12, units);
    const uint32_t type = be32(r);
    if (type == 0x10) {
      if (rl < 16 || be32(r + 12) > rl - 16) refuse("the HFS+ attributes file holds a value longer than its record");
      a.inlineValue.assign(reinterpret_cast<const char*>(r + 16), be32(r + 12));
      total += a.inlineValue.size();
      if (total > kMaxInlineAttributeBytes) refuse("the HFS+ volume's extended attributes are over their limit");
    } else if (type == 0x20) {
      if (rl < 88) refuse("the HFS+ attributes file holds a record cut short");
      a.isFork = true;
      a.fork.logicalSize = be64(r + 8);
      for (size_t i = 0; i < 8; ++i)
        if (be32(r + 28 + 8 * i)) a.fork.extents.emplace_back(be32(r + 24 + 8 * i), be32(r + 28 + 8 * i));
    } else if (type == 0x30) {
      auto& list = attributes_[fileID];
      auto f = std::find_if(list.begin(), list.end(), [&](const RawAttribute& x) { return x.name == a.name && x.isFork; });
      if (f == list.end() || rl < 72) refuse("the HFS+ attributes file continues an attribute it does not hold");
      for (size_t i = 0; i < 8; ++i)
        if (be32(r + 12 + 8 * i)) f->fork.extents.emplace_back(be32(r + 8 + 8 * i), be32(r + 12 + 8 * i));
      return;
    } else {
      refuse("the HFS+ attributes file holds a record of an unknown kind");
    }
    attributes_[fileID].push_back(std::move(a));
  });
  for (const auto& [id, list] : attributes_)
    for (const RawAttribute& a : list) {
      uint64_t blocks = 0;
      for (const auto& [first, count] : a.fork.extents) {
        if (first > totalBlocks_ || count > totalBlocks_ - first)
          refuse("an extent of an extended attribute of HFS+ file " + std::to_string(id) + " lies outside the volume");
        blocks += count;
      }
      if (a.isFork && a.fork.logicalSize > blocks * blockSize_)
        refuse("the extents of an extended attribute of HFS+ file " + std::to_string(id) + " do not hold its data");
    }
}

// A compressed file's content comes from its inline decmpfs header through decompressed; any other
// file streams its data fork in pieces of at most 1 MiB.
void HfsVolume::readData(const HfsItem& item, const std::function<void(const uint8_t*, size_t)>& sink) {
  if (item.compressed) {
    loadAttributes();
    for (const RawAttribute& a : attributes_[item.id])
      if (a.name == "com.apple.decmpfs" && !a.isFork) {
        decompressed(item, a.inlineValue, sink);
        return;
      }
    refuse("\"" + item.path + "\" is compressed but carries no compression header");
  }
  std::vector<uint8_t> buffer(size_t(std::min<uint64_t>(kPiece, item.data.logicalSize)));
  for (uint64_t at = 0; at < item.data.logicalSize;) {
    const size_t n = size_t(std::min<uint64_t>(kPiece, item.data.logicalSize - at));
    readFork(item.data, at, buffer.data(), n, "\"" + item.path + "\"");
    sink(buffer.data(), n);
    at += n;
  }
}

// The 16-byte header holds the magic, the compression type at 4 and the size at 8. Type 3 keeps
// the zlib data right after the header. Type 4 keeps its table 4 bytes past the offset in the
// resource fork's first big-endian word: a block count, then offset and length pairs. The count
// must be the size in 64 KiB blocks, rounded up: 150000 bytes need 3 blocks, the last inflating to
// 18928 bytes. The returned string is always empty.
std::string HfsVolume::decompressed(const HfsItem& item, const std::string& header,
                                    const std::function<void(const uint8_t*, size_t)>& sink) {
  const auto* h = reinterpret_cast<const uint8_t*>(header.data());
  const std::string name = "\"" + item.path + "\"";
  if (header.size() < 16 || std::memcmp(h, "fpmc", 4) != 0) refuse(name + " carries a malformed compression header");
  const uint32_t type = le32(h + 4);
  const uint64_t size = le64(h + 8);
  std::vector<uint8_t> out;
  if (type == 3) {
    // Data kept in the header itself is a few KiB compressed; more than this is no real file's.
    if (size > kMaxInlineCompressed) refuse(name + ": its compression header gives a size no such file has");
    inflateInto(h + 16, header.size() - 16, out, size_t(size), name);
    sink(out.data(), out.size());
    return {};
  }
  if (type != 4) refuse(name + " is compressed in a kind not read here (" + std::to_string(type) + ")");
  // The resource fork holds a table of blocks, each 64 KiB of the file compressed on its own.
  const ForkExtents& rf = item.resource;
  uint8_t head[8];
  if (rf.logicalSize < 0x108) refuse(name + ": its compressed data is cut short");
  readFork(rf, 0, head, 4, name);
  const uint64_t base = uint64_t(be32(head)) + 4;
  if (base + 4 > rf.logicalSize) refuse(name + ": its compressed data is cut short");
  readFork(rf, base, head, 4, name);
  const uint64_t blocks = le32(head);
  if (blocks != (size + kCompressedBlock - 1) / kCompressedBlock || base + 4 + blocks * 8 > rf.logicalSize)
    refuse(name + ": its compressed block table does not match its size");
  std::vector<uint8_t> in;
  for (uint64_t i = 0; i < blocks; ++i) {
    uint8_t entry[8];
    readFork(rf, base + 4 + 8 * i, entry, 8, name);
    // Table offsets count from base. A compressed block may take at most twice the 64 KiB it
    // expands to.
    const uint64_t at = base + le32(entry), length = le32(entry + 4);
    if (at > rf.logicalSize || length > rf.logicalSize - at || length > 2 * kCompressedBlock)
      refuse(name + ": a compressed block lies outside its resource fork");
    in.resize(size_t(length));
    readFork(rf, at, in.data(), in.size(), name);
    // out is reused for every block; each block is inflated and handed to sink before the next one
    // is read.
    inflateInto(in.data(), in.size(), out, size_t(std::min<uint64_t>(kCompressedBlock, size - i * kCompressedBlock)), name);
    sink(out.data(), out.size());
  }
  return {};
}

// Each attribute counts against maxBytes in the order it is added. Stored attributes come first,
// skipping a compressed file's decmpfs header. The resource fork of an uncompressed file follows,
// and the Finder info comes last, only if a byte it shows is set. Values kept in forks are checked
// against the limit before their buffer is allocated.
std::vector<HfsAttribute> HfsVolume::attributes(const HfsItem& item, uint64_t maxBytes) {
  loadAttributes();
  std::vector<HfsAttribute> out;
  uint64_t total = 0;
  auto add = [&](std::string name, std::string value) {
    total += value.size();
    if (total > maxBytes) refuse("\"" + item.path + "\" carries more extended attributes than the limit");
    out.push_back({std::move(name), std::move(value)});
  };
  for (const RawAttribute& a : attributes_[item.id]) {
    if (item.compressed && a.name == "com.apple.decmpfs") continue;
    if (!a.isFork) {
      add(a.name, a.inlineValue);
      continue;
    }
    if (a.fork.logicalSize > maxBytes) refuse("\"" + item.path + "\" carries more extended attributes than the limit");
    std::string v(size_t(a.fork.logicalSize), '\0');
    readFork(a.fork, 0, reinterpret_cast<uint8_t*>(v.data()), v.size(), "\"" + item.path + "\"");
    add(a.name, std::move(v));
  }
  // A compressed file's resource fork holds its data; macOS hides it.
  if (!item.compressed && item.resource.logicalSize) {
    if (item.resource.logicalSize > maxBytes) refuse("\"" + item.path + "\" has a resource fork over the limit");
    std::string v(size_t(item.resource.logicalSize), '\0');
    readFork(item.resource, 0, reinterpret_cast<uint8_t*>(v.data()), v.size(), "\"" + item.path + "\"");
    add("com.apple.ResourceFork", std::move(v));
  }
  // macOS leaves out the fields the file system keeps for itself (document ID, date added, write
  // generation) and shows the rest only when something is set.
  uint8_t fi[32];
  std::memcpy(fi, item.finderInfo, 32);
  if (item.kind == HfsItem::symlink) std::memset(fi, 0, 8);  // the link's own type and creator
  std::memset(fi + 16, 0, 8);
  std::memset(fi + 28, 0, 4);
  if (std::any_of(fi, fi + 32, [](uint8_t b) { return b != 0; }))
    add("com.apple.FinderInfo", std::string(reinterpret_cast<const char*>(fi), 32));
  return out;
}

}  // namespace qv::containers
