// The HFS+ reader on volumes the test writes itself: hard links, extended attributes, resource
// forks, Finder information and compressed files, which the sample images hold few of or none.
// What the writer and the reader could both get wrong the same way is held to 7-Zip, a reader of
// HFS+ of its own, unpacking the same volume.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "containers/hfsplus.h"
#include "containers/udif.h"
#include "support/hfsplus_writer.h"
#include "support/qvtest.h"

namespace qc = qv::containers;
namespace hfs = qvtest::hfs;
using Bytes = std::vector<uint8_t>;

namespace {

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(seed + i * 7 + (i >> 9));
  return s;
}

// Text compresses; the pattern above, with its period of 256, compresses too. These do not.
std::string noise(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (char& c : s) {
    seed = seed * 1103515245 + 12345;
    c = char(seed >> 16);
  }
  return s;
}

std::string finderInfo(const std::string& typeCreator, uint16_t flags, const std::string& extended = std::string(16, '\0')) {
  std::string f = typeCreator + std::string(8 - typeCreator.size(), '\0');
  f += char(flags >> 8);
  f += char(flags);
  f += std::string(6, '\0');
  return f + extended;
}

hfs::Item folder(const std::string& path, uint16_t mode) {
  hfs::Item it;
  it.kind = hfs::Item::folder;
  it.path = path;
  it.mode = mode;
  return it;
}
hfs::Item file(const std::string& path, std::string data, uint16_t mode = 0644) {
  hfs::Item it;
  it.path = path;
  it.data = std::move(data);
  it.mode = mode;
  return it;
}
hfs::Item symlink(const std::string& path, const std::string& target) {
  hfs::Item it = file(path, target, 0755);
  it.kind = hfs::Item::symlink;
  return it;
}
hfs::Item hardLink(const std::string& path, const std::string& to) {
  hfs::Item it;
  it.kind = hfs::Item::hardLink;
  it.path = path;
  it.linkTo = to;
  return it;
}
hfs::Item compressed(const std::string& path, std::string data, uint32_t kind, bool raw = false) {
  hfs::Item it = file(path, std::move(data));
  it.compression = kind;
  it.storeRaw = raw;
  return it;
}
template <class F>
hfs::Item with(hfs::Item it, F change) {
  change(it);
  return it;
}

// One row: what is written, and what the reader shows for it beyond the item's own attributes.
struct Row {
  hfs::Item item;
  std::vector<hfs::Attribute> alsoShown = {};
};

// The extended half of Finder information: the fields the file system keeps for itself (date
// added, document ID, write generation) around the extended Finder flags.
std::string extended(uint64_t kept, uint16_t flags, uint32_t keptToo) {
  std::string e;
  for (int i = 7; i >= 0; --i) e += char(kept >> (8 * i));
  e += char(flags >> 8);
  e += char(flags);
  e += std::string(2, '\0');
  for (int i = 3; i >= 0; --i) e += char(keptToo >> (8 * i));
  return e;
}

std::vector<Row> rows() {
  const std::string script = "#!/bin/sh\necho tool\n";
  return {
      {with(folder("Tools", 0755),
            [](hfs::Item& i) {
              i.finderInfo = finderInfo("", 0x0400);  // a custom icon
              i.attributes = {{"com.example.folder", "on a folder"}};
            }),
       {{"com.apple.FinderInfo", finderInfo("", 0x0400)}}},
      {folder("Tools/Private", 0700)},
      {file("Tools/readme.txt", "hello\n")},
      {file("empty", "", 0600)},
      // Across five extents, free blocks between them.
      {with(file("Tools/big.bin", pattern(20000, 3), 0755), [](hfs::Item& i) { i.fragments = 5; })},
      {symlink("Tools/latest", "readme.txt")},
      {symlink("up", "../outside/of/the/volume")},
      // HFS+ keeps a name's ":" as "/"; accents decomposed.
      {file("a:b", "colon")},
      {file("cafe\xcc\x81", "decomposed")},
      // One file, three names; its attributes are the file's, under every name.
      {with(file("Tools/tool", script, 0755),
            [](hfs::Item& i) { i.attributes = {{"com.example.shared", "one file"}}; })},
      {hardLink("tool-alias", "Tools/tool")},
      {hardLink("Tools/Private/tool-again", "Tools/tool")},
      // As TN1150 has it, a link's number is not the file's ID; a file of several names compressed.
      {with(compressed("doc1", pattern(90000, 11), 4), [](hfs::Item& i) {
         i.mode = 0640;
         i.linkReference = 4711;
       })},
      {hardLink("doc2", "doc1")},
      // Named like the file the links point at, but a file of its own outside the private folder
      // (its folder's ID is above the private folder's, so it comes after that file in the catalog).
      {file("Tools/Private/iNode4711", "not the linked file")},
      {with(file("tagged", "data"),
            [](hfs::Item& i) {
              i.attributes = {{"com.apple.quarantine", "0081;5f123456;Safari;"},
                              {"com.example.empty", ""},
                              {"com.example.binary", std::string("\0\x01\x02\xff", 4)},
                              {"com.example.large", noise(5000, 7)}};  // too large for its record: in blocks
            })},
      // What the file system keeps for itself is not shown.
      {with(file("classic", "data fork"),
            [](hfs::Item& i) {
              i.resourceFork = noise(9000, 5);
              i.finderInfo = finderInfo("TEXTttxt", 0x0100, extended(0x5f1234560000abcd, 0x0004, 0x7f7f7f7f));
            }),
       {{"com.apple.ResourceFork", noise(9000, 5)},
        {"com.apple.FinderInfo", finderInfo("TEXTttxt", 0x0100, extended(0, 0x0004, 0))}}},
      {with(file("dated", "x"), [](hfs::Item& i) { i.finderInfo = finderInfo("", 0, extended(0x1122334455667788, 0, 9)); })},
      {with(compressed("zlib-inline", pattern(3000, 1), 3),
            [](hfs::Item& i) { i.attributes = {{"com.example.kept", "beside the compression"}}; })},
      {compressed("zlib-stored", "kept as it is", 3, true)},
      {compressed("zlib-fork", pattern(150000, 2), 4)},
      {compressed("zlib-fork-stored", noise(70000, 9), 4, true)},
      {compressed("lzvn", "lzvn data", 7)},
      {compressed("lzfse", "lzfse data", 11)},
  };
}

const std::set<std::string> kUnreadCompression = {"lzvn", "lzfse"};

std::string dataOf(qc::HfsVolume& volume, const qc::HfsItem& item) {
  std::string out;
  volume.readData(item, [&](const uint8_t* d, size_t n) { out.append(reinterpret_cast<const char*>(d), n); });
  return out;
}

std::vector<std::pair<std::string, std::string>> sorted(const std::vector<hfs::Attribute>& list) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& a : list) out.emplace_back(a.name, a.value);
  std::sort(out.begin(), out.end());
  return out;
}
std::vector<std::pair<std::string, std::string>> sorted(const std::vector<qc::HfsAttribute>& list) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& a : list) out.emplace_back(a.name, a.value);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<hfs::Item> itemsOf(const std::vector<Row>& table) {
  std::vector<hfs::Item> items;
  for (const Row& r : table) items.push_back(r.item);
  return items;
}

const Row& rowOf(const std::vector<Row>& table, const std::string& path) {
  for (const Row& r : table)
    if (r.item.path == path) return r;
  throw std::logic_error("no row " + path);
}

const hfs::Item& sharedFile(const std::vector<Row>& table, const hfs::Item& it) {
  return it.kind == hfs::Item::hardLink ? rowOf(table, it.linkTo).item : it;
}

bool hasLinks(const std::vector<Row>& table, const std::string& path) {
  return std::any_of(table.begin(), table.end(), [&](const Row& r) { return r.item.linkTo == path; });
}

qc::HfsVolume open(const Bytes& v) {
  return qc::HfsVolume([&v](uint64_t o, void* b, size_t n) {
    if (o > v.size() || n > v.size() - o) throw qc::ContainerError("a read past the volume's end");
    std::memcpy(b, v.data() + o, n);
  }, 0, v.size());
}

const std::vector<hfs::Options> kLayouts = {
    {.blockSize = 4096, .nodeSize = 4096},
    {.blockSize = 512, .nodeSize = 4096},
    {.blockSize = 4096, .nodeSize = 8192},  // every record in one leaf
};

}  // namespace

// Every row read back: its path and kind, its mode, its data as macOS reads it, the attributes
// macOS shows for it; a hard link's every name is the shared file.
TEST(HfsPlusReader, ReadsBackWhatWasWritten) {
  const std::vector<Row> table = rows();
  for (const hfs::Options& layout : kLayouts) {
    SCOPED_TRACE("blocks of " + std::to_string(layout.blockSize) + ", nodes of " + std::to_string(layout.nodeSize));
    const Bytes image = hfs::makeVolume(itemsOf(table), layout);
    qc::HfsVolume volume = open(image);
    const std::vector<qc::HfsItem> listed = volume.list(1000);
    std::map<std::string, const qc::HfsItem*> byPath;
    for (const qc::HfsItem& it : listed) EXPECT_TRUE(byPath.emplace(it.path, &it).second) << it.path << " twice";
    EXPECT_EQ(listed.size(), table.size()) << "the private folder and its files are not listed";
    std::map<std::string, uint32_t> idOfShared;
    for (const Row& row : table) {
      const hfs::Item& written = row.item;
      SCOPED_TRACE(written.path);
      auto found = byPath.find(written.path);
      ASSERT_NE(found, byPath.end());
      const qc::HfsItem& item = *found->second;
      const hfs::Item& shared = sharedFile(table, written);
      const uint16_t type = written.kind == hfs::Item::folder    ? 0040000
                            : written.kind == hfs::Item::symlink ? 0120000
                                                                 : 0100000;
      EXPECT_EQ(item.mode, type | shared.mode);
      EXPECT_EQ(item.modified, written.modified);
      EXPECT_EQ(item.kind, written.kind == hfs::Item::folder    ? qc::HfsItem::folder
                           : written.kind == hfs::Item::symlink ? qc::HfsItem::symlink
                                                                : qc::HfsItem::file);
      const bool linked = written.kind == hfs::Item::hardLink || hasLinks(table, written.path);
      EXPECT_EQ(item.hardLink, linked);
      if (linked) {
        auto [first, fresh] = idOfShared.emplace(shared.path, item.id);
        EXPECT_EQ(item.id, first->second) << "every name of one file has its ID";
      }
      std::vector<hfs::Attribute> shown = shared.attributes;
      shown.insert(shown.end(), row.alsoShown.begin(), row.alsoShown.end());
      EXPECT_EQ(sorted(volume.attributes(item, 1 << 20)), sorted(shown));
      if (item.kind == qc::HfsItem::folder) continue;
      EXPECT_EQ(item.size, shared.data.size());
      EXPECT_EQ(item.compressed, shared.compression != 0);
      if (kUnreadCompression.count(written.path)) {
        try {
          dataOf(volume, item);
          ADD_FAILURE() << "read a compression kind the reader does not know";
        } catch (const qc::ContainerError& e) {
          EXPECT_NE(std::string(e.what()).find("\"" + written.path + "\""), std::string::npos) << e.what();
          EXPECT_NE(std::string(e.what()).find("(" + std::to_string(written.compression) + ")"), std::string::npos)
              << e.what();
        }
        continue;
      }
      EXPECT_EQ(dataOf(volume, item), shared.data);
    }
    EXPECT_EQ(idOfShared.size(), 2u);
  }
}

// The listing and the attributes macOS shows are held to the caller's bounds: exactly the bound
// passes, one less does not. The volume's bookkeeping (the root's own record, the private folder
// and its files) is not counted as items; attributes count whichever record or fork they are in.
TEST(HfsPlusReader, ListingAndAttributesAreBounded) {
  const std::vector<Row> table = rows();
  const Bytes image = hfs::makeVolume(itemsOf(table));
  qc::HfsVolume volume = open(image);
  const std::vector<qc::HfsItem> listed = volume.list(1000);
  struct Case {
    const char* path;
    uint64_t fits;  // the least bound that takes them all
  } cases[] = {
      {"tagged", 21 + 0 + 4 + 5000},
      {"classic", 9000 + 32},
      {"Tools/Private/tool-again", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto it = std::find_if(listed.begin(), listed.end(), [&](const qc::HfsItem& i) { return i.path == c.path; });
    ASSERT_NE(it, listed.end());
    EXPECT_NO_THROW(volume.attributes(*it, c.fits));
    EXPECT_THROW(volume.attributes(*it, c.fits - 1), qc::ContainerError);
  }
  EXPECT_NO_THROW(volume.list(table.size()));
  EXPECT_THROW(volume.list(table.size() - 1), qc::ContainerError);
}

// 7-Zip unpacks the same volume. Every file it writes holds what our reader reads: a file's data,
// a symbolic link's target, a resource fork ("NAME:rsrc") or an extended attribute
// ("NAME:ATTRIBUTE"); and every file and attribute ours reads is among them, but the Finder
// information, which 7-Zip leaves out. 7-Zip does not follow hard links:
// it unpacks the private folder's iNode<N> as it is, and each name as the empty link file, so a
// hard link's data is held to the iNode file its link number names.
TEST(HfsPlusReader, AgreesWithSevenZip) {
  const std::string sevenZip = qvtest::findProgram("7zz");
  const std::vector<Row> table = rows();
  const mode_t mask = ::umask(022);
  ::umask(mask);
  for (const hfs::Options& layout : kLayouts) {
    SCOPED_TRACE("blocks of " + std::to_string(layout.blockSize) + ", nodes of " + std::to_string(layout.nodeSize));
    const Bytes image = hfs::makeVolume(itemsOf(table), layout);
    qvtest::ScratchDir dir;
    {
      std::ofstream f(dir / "volume.hfs", std::ios::binary);
      f.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
      ASSERT_TRUE(f.good());
    }
    qvtest::Command c;
    c.program = sevenZip;
    // -snld: links as links, that one leading out of the volume too. LZFSE inside a file is not
    // read by 7-Zip either.
    c.argv = {sevenZip, "x", "-snld", "-bd", "-y", "-o" + dir.path() + "/out", "-x!Fixture/lzfse", dir / "volume.hfs"};
    c.env = qvtest::currentEnvironment();
    const qvtest::ProcessResult r = qvtest::runProcess(c);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string top = dir.path() + "/out/Fixture";

    qc::HfsVolume volume = open(image);
    std::map<std::string, qc::HfsItem> ours;  // by the name 7-Zip gives it
    std::set<std::string> unmatched;
    for (const qc::HfsItem& item : volume.list(1000)) {
      // A name's "/" on the volume (":" to macOS) is "_" to 7-Zip.
      std::string theirs = item.path;
      const size_t slash = theirs.rfind('/');
      std::replace(theirs.begin() + std::ptrdiff_t(slash == std::string::npos ? 0 : slash + 1), theirs.end(), ':', '_');
      if (item.hardLink) {
        const hfs::Item& shared = sharedFile(table, rowOf(table, item.path).item);
        theirs = "[HFS+ Private Data]/iNode" + std::to_string(shared.linkReference ? shared.linkReference : item.id);
      }
      if (item.path == "lzfse") continue;
      if (item.kind != qc::HfsItem::folder) unmatched.insert(theirs);
      // 7-Zip writes every attribute beside its file but the Finder information.
      for (const qc::HfsAttribute& a : volume.attributes(item, 1 << 20))
        if (a.name != "com.apple.FinderInfo")
          unmatched.insert(theirs + ":" + (a.name == "com.apple.ResourceFork" ? "rsrc" : a.name));
      ours.emplace(theirs, item);
    }

    auto read = [](const std::string& path) {
      const Bytes b = qvtest::readFileBytes(path);
      return std::string(b.begin(), b.end());
    };
    size_t compared = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(top)) {
      const std::string rel = e.path().string().substr(top.size() + 1);
      SCOPED_TRACE(rel);
      struct stat st {};
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
      if (S_ISDIR(st.st_mode)) continue;
      // The empty link files of hard links.
      if (!ours.count(rel) && st.st_size == 0 &&
          (hasLinks(table, rel) || std::any_of(table.begin(), table.end(), [&](const Row& row) {
             return row.item.path == rel && row.item.kind == hfs::Item::hardLink;
           })))
        continue;
      if (auto it = ours.find(rel); it != ours.end()) {
        const qc::HfsItem& item = it->second;
        unmatched.erase(rel);
        if (item.kind == qc::HfsItem::symlink) {
          ASSERT_TRUE(S_ISLNK(st.st_mode));
          EXPECT_EQ(std::filesystem::read_symlink(e.path()).string(), dataOf(volume, item));
        } else if (kUnreadCompression.count(item.path)) {
          EXPECT_EQ(read(e.path()), rowOf(table, item.path).item.data) << "the writer's form of a kind ours refuses";
        } else {
          EXPECT_EQ(read(e.path()), dataOf(volume, item));
          EXPECT_EQ(st.st_mode & 0777, item.mode & 0777 & ~mask);
        }
        ++compared;
        continue;
      }
      // A stream beside its file: the longest name of ours before a ":".
      std::string owner = rel;
      std::string stream;
      for (size_t colon = rel.rfind(':'); colon != std::string::npos && colon > 0; colon = rel.rfind(':', colon - 1))
        if (ours.count(rel.substr(0, colon))) {
          owner = rel.substr(0, colon);
          stream = rel.substr(colon + 1);
          break;
        }
      ASSERT_FALSE(stream.empty()) << "unpacked by 7-Zip, unknown to our reader";
      const std::string wanted = stream == "rsrc" ? "com.apple.ResourceFork" : stream;
      std::string value;
      bool found = false;
      for (const qc::HfsAttribute& a : volume.attributes(ours.at(owner), 1 << 20))
        if (a.name == wanted) value = a.value, found = true;
      EXPECT_TRUE(found) << "no attribute " << wanted;
      unmatched.erase(rel);
      EXPECT_EQ(read(e.path()), value);
      ++compared;
    }
    for (const std::string& path : unmatched) ADD_FAILURE() << path << ": read by ours, not unpacked by 7-Zip";
    EXPECT_GE(compared, table.size());
  }
}
