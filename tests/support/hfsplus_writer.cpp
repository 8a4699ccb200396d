#include "hfsplus_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>

namespace qvtest::hfs {

namespace {

using Bytes = std::vector<uint8_t>;
using Units = std::vector<uint16_t>;

constexpr int64_t kHfsEpochOffset = 2082844800;  // 1904-01-01 to 1970-01-01
constexpr uint32_t kRootParent = 1, kRootFolder = 2, kPrivateFolder = 16, kFirstItem = 17;
constexpr uint16_t kThreadExists = 0x0002, kHasAttributes = 0x0004;
constexpr uint16_t kFolderType = 0040000, kFileType = 0100000, kSymlinkType = 0120000;
constexpr uint8_t kCompressedFlag = 0x20;  // UF_COMPRESSED, in the owner's flags
constexpr uint16_t kInvisible = 0x4000;    // Finder flags
constexpr size_t kCompressedBlock = 64 << 10;
constexpr uint32_t kOwner = 501, kGroup = 20;

[[noreturn]] void refuse(const std::string& why) { throw std::invalid_argument("HFS+ writer: " + why); }

void put16(uint8_t* p, uint64_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
void put32(uint8_t* p, uint64_t v) { put16(p, v >> 16), put16(p + 2, v); }
void put64(uint8_t* p, uint64_t v) { put32(p, v >> 32), put32(p + 4, v); }
void putLe32(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void putLe64(uint8_t* p, uint64_t v) { putLe32(p, v), putLe32(p + 4, v >> 32); }
uint32_t hfsTime(int64_t unixTime) { return uint32_t(unixTime + kHfsEpochOffset); }
uint32_t fourCC(const char* s) { return uint32_t(uint8_t(s[0])) << 24 | uint8_t(s[1]) << 16 | uint8_t(s[2]) << 8 | uint8_t(s[3]); }

// A name as the catalog holds it. Only ASCII and combining marks (the decomposed form HFS+ keeps
// accents in) are taken: those are the characters whose place in the catalog's order the fold
// below gets right.
Units unitsOf(const std::string& name) {
  if (name.empty()) refuse("an empty name");
  Units out;
  for (size_t i = 0; i < name.size();) {
    const auto c = uint8_t(name[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f) refuse("a control character in \"" + name + "\"");
      out.push_back(c == ':' ? '/' : c);
      ++i;
    } else if ((c & 0xe0) == 0xc0 && i + 1 < name.size()) {
      const uint16_t u = uint16_t((c & 0x1f) << 6 | (uint8_t(name[i + 1]) & 0x3f));
      if (u < 0x300 || u > 0x36f) refuse("a character the writer does not sort in \"" + name + "\"");
      out.push_back(u);
      i += 2;
    } else {
      refuse("a character the writer does not sort in \"" + name + "\"");
    }
  }
  if (out.size() > 255) refuse("a name longer than 255 characters");
  return out;
}

Units asciiUnits(const std::string& s) { return Units(s.begin(), s.end()); }

// HFS+ orders catalog names without regard to case, a NUL after every other character.
uint32_t folded(uint16_t c) {
  if (c == 0) return 0xffff;
  return c >= 'A' && c <= 'Z' ? c + 32u : c;
}

struct Record {
  Bytes key;  // with its length in front
  Bytes data;
};

Bytes catalogKey(uint32_t parent, const Units& name) {
  Bytes k(8 + 2 * name.size());
  put16(k.data(), 6 + 2 * name.size());
  put32(k.data() + 2, parent);
  put16(k.data() + 6, name.size());
  for (size_t i = 0; i < name.size(); ++i) put16(k.data() + 8 + 2 * i, name[i]);
  return k;
}

struct CatalogOrder {
  bool operator()(const std::pair<uint32_t, Units>& a, const std::pair<uint32_t, Units>& b) const {
    if (a.first != b.first) return a.first < b.first;
    return std::lexicographical_compare(a.second.begin(), a.second.end(), b.second.begin(), b.second.end(),
                                        [](uint16_t x, uint16_t y) { return folded(x) < folded(y); });
  }
};

Bytes zlibOf(const std::string& in) {
  uLongf n = compressBound(uLong(in.size()));
  Bytes out(n);
  if (compress2(out.data(), &n, reinterpret_cast<const Bytef*>(in.data()), uLong(in.size()), 9) != Z_OK)
    refuse("zlib failed");
  out.resize(n);
  return out;
}

// A compressed block as it is stored: zlib, or when asked, the 0xff marker and the bytes themselves.
Bytes storedBlock(const std::string& in, bool raw) {
  if (!raw) return zlibOf(in);
  Bytes out{0xff};
  out.insert(out.end(), in.begin(), in.end());
  return out;
}

// B-tree nodes: the descriptor, the records from the front, their offsets from the back.
class Node {
 public:
  Node(uint32_t size, int8_t kind, uint8_t height) : b_(size, 0) {
    b_[8] = uint8_t(kind);
    b_[9] = height;
    setFree(14);
  }
  bool fits(size_t bytes) const { return free_ + bytes + 2 * (count_ + 2) <= b_.size(); }
  void add(const Bytes& record) {
    if (!fits(record.size())) refuse("a B-tree record larger than its node");
    std::memcpy(b_.data() + free_, record.data(), record.size());
    ++count_;
    put16(b_.data() + 10, count_);
    setFree(free_ + record.size());
  }
  void link(uint32_t next, uint32_t previous) { put32(b_.data(), next), put32(b_.data() + 4, previous); }
  size_t count() const { return count_; }
  const Bytes& bytes() const { return b_; }

 private:
  void setFree(size_t at) {
    free_ = at;
    put16(b_.data() + b_.size() - 2 * (count_ + 1), at);
  }
  Bytes b_;
  size_t free_ = 0, count_ = 0;
};

// A whole B-tree file from its records in key order: a header node, the leaves, and above them one
// index node when there is more than one leaf.
Bytes buildTree(const std::vector<Record>& records, uint32_t nodeSize, uint16_t maxKeyLength, uint32_t flags) {
  std::vector<Node> leaves;
  std::vector<Bytes> firstKeys;
  for (const Record& r : records) {
    Bytes whole = r.key;
    whole.insert(whole.end(), r.data.begin(), r.data.end());
    if (leaves.empty() || !leaves.back().fits(whole.size())) {
      leaves.emplace_back(nodeSize, -1, 1);
      firstKeys.push_back(r.key);
    }
    leaves.back().add(whole);
  }
  const uint32_t leafCount = uint32_t(leaves.size());
  std::vector<Node> nodes;
  Node header(nodeSize, 1, 0);
  uint32_t root = leafCount ? 1 : 0, depth = leafCount ? 1 : 0;
  if (leafCount > 1) {
    Node index(nodeSize, 0, 2);
    for (uint32_t i = 0; i < leafCount; ++i) {
      Bytes r = firstKeys[i];  // keys of index records are as long as they are (variable-length)
      r.resize(r.size() + 4);
      put32(r.data() + r.size() - 4, 1 + i);
      if (!index.fits(r.size())) refuse("more leaves than one index node holds");
      index.add(r);
    }
    root = leafCount + 1;
    depth = 2;
    for (uint32_t i = 0; i < leafCount; ++i) leaves[i].link(i + 1 < leafCount ? i + 2 : 0, i ? i : 0);
    nodes.push_back(index);
  }
  const uint32_t total = 1 + leafCount + (leafCount > 1 ? 1 : 0);
  if (total > (nodeSize - 256) * 8) refuse("more nodes than the header's map covers");
  Bytes h(106, 0);
  put16(h.data(), depth);
  put32(h.data() + 2, root);
  put32(h.data() + 6, records.size());
  put32(h.data() + 10, leafCount ? 1 : 0);
  put32(h.data() + 14, leafCount);
  put16(h.data() + 18, nodeSize);
  put16(h.data() + 20, maxKeyLength);
  put32(h.data() + 22, total);
  put32(h.data() + 26, 0);
  put32(h.data() + 32, nodeSize);
  put32(h.data() + 38, flags);
  header.add(h);
  header.add(Bytes(128, 0));  // the user data record
  Bytes map(nodeSize - 256, 0);
  for (uint32_t n = 0; n < total; ++n) map[n / 8] |= uint8_t(0x80 >> (n % 8));
  header.add(map);
  Bytes out = header.bytes();
  for (const Node& n : leaves) out.insert(out.end(), n.bytes().begin(), n.bytes().end());
  for (const Node& n : nodes) out.insert(out.end(), n.bytes().begin(), n.bytes().end());
  return out;
}

// The resource fork of a file compressed into it: a resource file whose one resource, 'cmpf' 1,
// holds a table of the blocks (offset and length, little-endian, from the table's start) and the
// blocks, each 64 KiB of the file compressed on its own.
Bytes compressedResourceFork(const std::string& data, bool raw) {
  const size_t blocks = (data.size() + kCompressedBlock - 1) / kCompressedBlock;
  Bytes resource(4 + 8 * blocks, 0);
  putLe32(resource.data(), blocks);
  for (size_t i = 0; i < blocks; ++i) {
    const Bytes b = storedBlock(data.substr(i * kCompressedBlock, kCompressedBlock), raw);
    putLe32(resource.data() + 4 + 8 * i, resource.size());
    putLe32(resource.data() + 8 + 8 * i, b.size());
    resource.insert(resource.end(), b.begin(), b.end());
  }
  const size_t dataOffset = 0x100, dataLength = 4 + resource.size(), mapLength = 50;
  Bytes fork(dataOffset, 0);
  put32(fork.data(), dataOffset);
  put32(fork.data() + 4, dataOffset + dataLength);
  put32(fork.data() + 8, dataLength);
  put32(fork.data() + 12, mapLength);
  fork.resize(dataOffset + 4);
  put32(fork.data() + dataOffset, resource.size());
  fork.insert(fork.end(), resource.begin(), resource.end());
  // The map: a copy of the header, then its type list (one type, one resource) and an empty name list.
  Bytes map(mapLength, 0);
  std::memcpy(map.data(), fork.data(), 16);
  put16(map.data() + 24, 28);  // the type list's offset
  put16(map.data() + 26, mapLength);  // the name list's, at the end
  put16(map.data() + 28, 0);          // types - 1
  put32(map.data() + 30, fourCC("cmpf"));
  put16(map.data() + 34, 0);     // resources of the type - 1
  put16(map.data() + 36, 10);    // their list, from the type list's start
  put16(map.data() + 38, 1);     // the resource's ID
  put16(map.data() + 40, 0xffff);  // no name
  fork.insert(fork.end(), map.begin(), map.end());
  return fork;
}

// The com.apple.decmpfs attribute: "fpmc", the kind and the size (little-endian), then for the
// inline kinds the data.
std::string decmpfsHeader(const Item& item) {
  Bytes h(16, 0);
  std::memcpy(h.data(), "fpmc", 4);
  putLe32(h.data() + 4, item.compression);
  putLe64(h.data() + 8, item.data.size());
  Bytes payload;
  switch (item.compression) {
    case 3:
      payload = storedBlock(item.data, item.storeRaw);
      break;
    case 4:
      break;
    case 7:  // LZVN's marker for data kept as it is
      payload.push_back(0x06);
      payload.insert(payload.end(), item.data.begin(), item.data.end());
      break;
    case 11: {  // an LZFSE stream of one block kept as it is ("bvx-", its length), then its end ("bvx$")
      payload.assign({'b', 'v', 'x', '-', 0, 0, 0, 0});
      putLe32(payload.data() + 4, item.data.size());
      payload.insert(payload.end(), item.data.begin(), item.data.end());
      for (char c : std::string("bvx$")) payload.push_back(uint8_t(c));
      break;
    }
    default:
      refuse("\"" + item.path + "\": a compression kind the writer does not write");
  }
  h.insert(h.end(), payload.begin(), payload.end());
  return std::string(h.begin(), h.end());
}

class Volume {
 public:
  explicit Volume(const Options& o) : o_(o) {
    if (o.blockSize < 512 || o.blockSize > 65536 || (o.blockSize & (o.blockSize - 1))) refuse("a block size no volume has");
    if (o.nodeSize < 4096 || o.nodeSize > 32768 || (o.nodeSize & (o.nodeSize - 1))) refuse("a node size no volume has");
    // The first 1536 bytes hold the boot blocks and the volume header.
    next_ = uint32_t((1536 + o.blockSize - 1) / o.blockSize);
    disk_.resize(size_t(next_) * o.blockSize);
  }

  // The blocks of one fork, written at once; the 80 bytes that describe it. `fragments` extents with
  // a free block between each, so a reader that takes a fork for one run reads the wrong bytes.
  Bytes placeFork(const Bytes& data, uint32_t fragments = 1) {
    Bytes fork(80, 0);
    const uint64_t blocks = (data.size() + o_.blockSize - 1) / o_.blockSize;
    if (fragments < 1 || fragments > 8 || (fragments > 1 && fragments > blocks))
      refuse("a fork in more extents than it has blocks, or than its record holds");
    put64(fork.data(), data.size());
    put32(fork.data() + 8, o_.blockSize);
    put32(fork.data() + 12, blocks);
    uint64_t done = 0;
    for (uint32_t f = 0; f < fragments && blocks; ++f) {
      const uint64_t count = blocks / fragments + (f < blocks % fragments ? 1 : 0);
      if (f) ++next_;  // the free block between
      put32(fork.data() + 16 + 8 * f, next_);
      put32(fork.data() + 20 + 8 * f, count);
      disk_.resize(size_t(next_ + count) * o_.blockSize);
      const size_t from = size_t(done * o_.blockSize), n = std::min<size_t>(data.size() - from, count * o_.blockSize);
      std::memcpy(disk_.data() + size_t(next_) * o_.blockSize, data.data() + from, n);
      for (uint64_t b = 0; b < count; ++b) used_.insert(uint32_t(next_ + b));
      next_ += uint32_t(count);
      done += count;
    }
    return fork;
  }
  Bytes placeFork(const std::string& s, uint32_t fragments = 1) { return placeFork(Bytes(s.begin(), s.end()), fragments); }

  uint32_t nodeSize() const { return o_.nodeSize; }

  std::vector<uint8_t> finish(const Bytes& header) {
    // The bitmap goes last, before the blocks that hold the header's copy at the volume's end.
    const uint32_t tail = (1024 + o_.blockSize - 1) / o_.blockSize;
    const uint32_t slack = 8;
    uint32_t bitmapBlocks = 1, total = 0;
    for (;;) {
      total = next_ + bitmapBlocks + slack + tail;
      const uint32_t need = uint32_t((total / 8 + o_.blockSize) / o_.blockSize);
      if (need <= bitmapBlocks) break;
      bitmapBlocks = need;
    }
    Bytes bitmap(size_t(bitmapBlocks) * o_.blockSize, 0);
    for (uint32_t b = 0; b < (1536 + o_.blockSize - 1) / o_.blockSize; ++b) used_.insert(b);
    for (uint32_t b = total - tail; b < total; ++b) used_.insert(b);
    const uint32_t bitmapStart = next_;
    for (uint32_t b = 0; b < bitmapBlocks; ++b) used_.insert(bitmapStart + b);
    for (uint32_t b : used_) bitmap[b / 8] |= uint8_t(0x80 >> (b % 8));
    const Bytes bitmapFork = placeFork(bitmap);
    disk_.resize(size_t(total) * o_.blockSize);
    Bytes h = header;
    put32(h.data() + 40, o_.blockSize);
    put32(h.data() + 44, total);
    put32(h.data() + 48, total - uint32_t(used_.size()));
    put32(h.data() + 52, bitmapStart + bitmapBlocks);
    std::memcpy(h.data() + 112, bitmapFork.data(), 80);
    std::memcpy(disk_.data() + 1024, h.data(), 512);
    std::memcpy(disk_.data() + disk_.size() - 1024, h.data(), 512);
    return std::move(disk_);
  }

 private:
  Options o_;
  Bytes disk_;
  uint32_t next_ = 0;
  std::set<uint32_t> used_;
};

struct Folder {
  uint32_t id = 0;
  uint32_t valence = 0;
};

std::pair<std::string, std::string> splitPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

std::vector<uint8_t> makeVolume(const std::vector<Item>& items, const Options& options) {
  Volume volume(options);
  const uint32_t nodeSize = options.nodeSize;
  // An attribute is kept inline when its record leaves room for another of the largest key in the
  // node (half of what follows the descriptor, less that key and the record's head), as the file
  // system keeps them; a larger one in blocks of its own.
  const size_t maxInline = ((nodeSize - 20) / 2 - 268 - 16) & ~size_t(1);

  // The items checked first: their folders before them, files before the hard links that name them.
  std::map<std::string, Folder> folders{{"", {kRootFolder, 0}}};
  std::map<std::string, const Item*> files;
  std::map<std::string, std::vector<const Item*>> namesOf;  // a hard-linked file's path -> its other names
  std::set<std::string> paths;
  uint32_t nextID = kFirstItem;
  for (const Item& it : items) {
    const auto [parent, name] = splitPath(it.path);
    unitsOf(name);
    if (!folders.count(parent)) refuse("\"" + it.path + "\" comes before its folder, or its folder is no folder");
    std::string lower = it.path;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return char(std::tolower(uint8_t(c))); });
    if (!paths.insert(lower).second) refuse("\"" + it.path + "\" twice (names differ in more than case on HFS+)");
    if (it.mode > 07777) refuse("\"" + it.path + "\": a mode with more than permission bits");
    if (!it.finderInfo.empty() && it.finderInfo.size() != 32) refuse("\"" + it.path + "\": Finder information is 32 bytes");
    if (it.compression && (it.kind != Item::file || !it.resourceFork.empty()))
      refuse("\"" + it.path + "\": only a file without a resource fork of its own is compressed here");
    if (it.kind == Item::folder) folders[it.path] = {0, 0};
    if (it.kind == Item::file) files[it.path] = &it;
    if (it.kind == Item::hardLink) {
      auto f = files.find(it.linkTo);
      if (f == files.end()) refuse("\"" + it.path + "\" links to \"" + it.linkTo + "\", no file written before it");
      namesOf[it.linkTo].push_back(&it);
    }
    if (it.kind == Item::hardLink && (!it.data.empty() || !it.resourceFork.empty() || !it.finderInfo.empty() ||
                                      !it.attributes.empty() || it.compression))
      refuse("\"" + it.path + "\": a hard link's data and attributes are its file's");
    for (const Attribute& a : it.attributes)
      if (a.name.empty() || a.name.size() > 127 || a.name == "com.apple.decmpfs" ||
          std::any_of(a.name.begin(), a.name.end(), [](char c) { return c < 0x20 || c > 0x7e; }))
        refuse("\"" + it.path + "\": an attribute named \"" + a.name + "\" is not one the writer writes");
  }

  std::map<std::pair<uint32_t, Units>, Bytes, CatalogOrder> catalog;  // key -> record
  std::vector<std::pair<std::pair<uint32_t, Units>, Bytes>> attributeRecords;
  uint32_t fileCount = 0, folderCount = 0;
  auto addThread = [&](uint32_t id, uint16_t type, uint32_t parent, const Units& name) {
    Bytes t(10 + 2 * name.size(), 0);
    put16(t.data(), type);
    put32(t.data() + 4, parent);
    put16(t.data() + 8, name.size());
    for (size_t i = 0; i < name.size(); ++i) put16(t.data() + 10 + 2 * i, name[i]);
    catalog[{id, {}}] = t;
  };
  auto addAttributes = [&](uint32_t id, const std::vector<Attribute>& list) {
    for (const Attribute& a : list) {
      Bytes r;
      if (16 + a.value.size() <= maxInline) {
        r.assign(16 + a.value.size() + (a.value.size() & 1), 0);
        put32(r.data(), 0x10);
        put32(r.data() + 12, a.value.size());
        std::memcpy(r.data() + 16, a.value.data(), a.value.size());
      } else {
        r.assign(88, 0);
        put32(r.data(), 0x20);
        const Bytes fork = volume.placeFork(a.value);
        std::memcpy(r.data() + 8, fork.data(), 80);
      }
      attributeRecords.push_back({{id, asciiUnits(a.name)}, r});
    }
  };
  // The fields files and folders share: dates, the owner, the mode, the Finder's 32 bytes.
  auto common = [&](Bytes& r, uint16_t type, uint32_t id, const Item& it, uint16_t mode, bool hasAttributes) {
    put16(r.data(), type);
    if (hasAttributes) r[3] |= kHasAttributes;
    put32(r.data() + 8, id);
    for (int d = 0; d < 4; ++d) put32(r.data() + 12 + 4 * d, hfsTime(it.modified));
    put32(r.data() + 32, kOwner);
    put32(r.data() + 36, kGroup);
    put16(r.data() + 42, mode);
    if (!it.finderInfo.empty()) std::memcpy(r.data() + 48, it.finderInfo.data(), 32);
  };
  // A file record: the data and resource forks placed, the Finder type and creator when given.
  auto fileRecord = [&](const Item& it, uint32_t id, uint16_t mode, const char* type, const char* creator) {
    Bytes r(248, 0);
    std::vector<Attribute> attributes = it.attributes;
    Bytes dataFork, resourceFork;
    if (it.compression) {
      attributes.push_back({"com.apple.decmpfs", decmpfsHeader(it)});
      if (16 + attributes.back().value.size() > maxInline) refuse("\"" + it.path + "\": too large to compress inline");
      r[41] |= kCompressedFlag;
      if (it.compression == 4) resourceFork = compressedResourceFork(it.data, it.storeRaw);
    } else {
      dataFork.assign(it.data.begin(), it.data.end());
      resourceFork.assign(it.resourceFork.begin(), it.resourceFork.end());
    }
    r[3] = kThreadExists;
    common(r, 2, id, it, mode, !attributes.empty());
    if (type) put32(r.data() + 48, fourCC(type)), put32(r.data() + 52, fourCC(creator));
    std::memcpy(r.data() + 88, volume.placeFork(dataFork, it.fragments).data(), 80);
    std::memcpy(r.data() + 168, volume.placeFork(resourceFork).data(), 80);
    addAttributes(id, attributes);
    ++fileCount;
    return r;
  };

  std::map<std::string, std::pair<uint32_t, Units>> folderKeys;  // to set each folder's count of items last
  std::map<std::string, uint32_t> references;                    // a hard-linked file's path -> N of iNode<N>
  uint32_t privateValence = 0;
  for (const Item& it : items) {
    const auto [parentPath, name] = splitPath(it.path);
    Folder& parent = folders.at(parentPath);
    const Units units = unitsOf(name);
    const uint32_t id = nextID++;
    ++parent.valence;
    switch (it.kind) {
      case Item::folder: {
        folders[it.path].id = id;
        Bytes r(88, 0);
        common(r, 1, id, it, kFolderType | it.mode, !it.attributes.empty());
        addAttributes(id, it.attributes);
        catalog[{parent.id, units}] = r;
        folderKeys[it.path] = {parent.id, units};
        addThread(id, 3, parent.id, units);
        ++folderCount;
        break;
      }
      case Item::symlink:
        if (it.compression || !it.resourceFork.empty()) refuse("\"" + it.path + "\": a link with more than a target");
        catalog[{parent.id, units}] = fileRecord(it, id, kSymlinkType | it.mode, "slnk", "rhap");
        addThread(id, 4, parent.id, units);
        break;
      case Item::file:
      case Item::hardLink: {
        const std::string shared = it.kind == Item::file ? it.path : it.linkTo;
        if (!namesOf.count(shared)) {
          catalog[{parent.id, units}] = fileRecord(it, id, kFileType | it.mode, nullptr, nullptr);
          addThread(id, 4, parent.id, units);
          break;
        }
        // A file of several names lives in the private folder as iNode<N>, its link count in its
        // owner information; each name, its first too, is a link file of its own that gives N there.
        if (it.kind == Item::file) {
          const uint32_t inode = nextID++;
          const uint32_t reference = it.linkReference ? it.linkReference : inode;
          const Units inodeName = asciiUnits("iNode" + std::to_string(reference));
          if (catalog.count({kPrivateFolder, inodeName})) refuse("\"" + it.path + "\": its link number is taken");
          Bytes r = fileRecord(it, inode, kFileType | it.mode, nullptr, nullptr);
          put32(r.data() + 44, 1 + namesOf.at(shared).size());
          catalog[{kPrivateFolder, inodeName}] = r;
          addThread(inode, 4, kPrivateFolder, inodeName);
          ++privateValence;
          references[shared] = reference;
        }
        Item link;
        link.path = it.path;
        link.modified = it.modified;
        Bytes r = fileRecord(link, id, kFileType | 0444, "hlnk", "hfs+");
        put32(r.data() + 44, references.at(shared));
        catalog[{parent.id, units}] = r;
        addThread(id, 4, parent.id, units);
        break;
      }
    }
  }
  for (const auto& [path, key] : folderKeys) put32(catalog.at(key).data() + 4, folders.at(path).valence);

  // The root, and the private folder when hard links need it (hidden, as macOS makes it).
  const Units volumeName = unitsOf(options.volumeName);
  Item rootItem;
  rootItem.modified = 1700000000;
  {
    Bytes r(88, 0);
    common(r, 1, kRootFolder, rootItem, kFolderType | 0755, false);
    put32(r.data() + 4, folders.at("").valence + (references.empty() ? 0 : 1));
    catalog[{kRootParent, volumeName}] = r;
    addThread(kRootFolder, 3, kRootParent, volumeName);
  }
  if (!references.empty()) {
    Units privateName(4, 0);
    for (char c : std::string("HFS+ Private Data")) privateName.push_back(uint8_t(c));
    Bytes r(88, 0);
    common(r, 1, kPrivateFolder, rootItem, kFolderType, false);
    put32(r.data() + 4, privateValence);
    put16(r.data() + 56, kInvisible);
    catalog[{kRootFolder, privateName}] = r;
    addThread(kPrivateFolder, 3, kRootFolder, privateName);
    ++folderCount;
  }

  std::vector<Record> catalogRecords;
  for (const auto& [key, data] : catalog) catalogRecords.push_back({catalogKey(key.first, key.second), data});
  std::sort(attributeRecords.begin(), attributeRecords.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });  // ID, then the name's code units
  std::vector<Record> attributeTree;
  for (const auto& [key, data] : attributeRecords) {
    Bytes k(14 + 2 * key.second.size(), 0);
    put16(k.data(), 12 + 2 * key.second.size());
    put32(k.data() + 4, key.first);
    put16(k.data() + 12, key.second.size());
    for (size_t i = 0; i < key.second.size(); ++i) put16(k.data() + 14 + 2 * i, key.second[i]);
    attributeTree.push_back({k, data});
  }

  Bytes h(512, 0);
  std::memcpy(h.data(), "H+", 2);
  put16(h.data() + 2, 4);
  put32(h.data() + 4, 0x100);  // cleanly unmounted
  std::memcpy(h.data() + 8, "10.0", 4);
  for (int d = 0; d < 4; ++d) put32(h.data() + 16 + 4 * d, hfsTime(1700000000));
  put32(h.data() + 32, fileCount);
  put32(h.data() + 36, folderCount);
  put32(h.data() + 56, 65536);
  put32(h.data() + 60, 65536);
  put32(h.data() + 64, nextID);
  put32(h.data() + 68, 1);
  put64(h.data() + 72, 1);  // names in MacRoman's encoding
  std::memcpy(h.data() + 192, volume.placeFork(buildTree({}, nodeSize, 10, 2)).data(), 80);
  std::memcpy(h.data() + 272, volume.placeFork(buildTree(catalogRecords, nodeSize, 516, 6)).data(), 80);
  std::memcpy(h.data() + 352, volume.placeFork(buildTree(attributeTree, nodeSize, 266, 6)).data(), 80);
  return volume.finish(h);
}

}  // namespace qvtest::hfs
