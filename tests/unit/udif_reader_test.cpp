// The disk image reader and the partition maps: every real image in shared/samples/dmg is read in
// place down to its file system's own header, whose checksum or fields must hold; small images the
// test writes itself carry the chunk kinds and the malformed tables the samples lack.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "containers/hfsplus.h"
#include "containers/partitions.h"
#include "containers/udif.h"
#include "support/qvtest.h"
#include "support/udif_writer.h"

namespace qc = qv::containers;
using Bytes = std::vector<uint8_t>;

namespace {

std::string samplePath(const std::string& name) { return qvtest::corpusPath("../samples/dmg/" + name); }

uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// APFS objects carry a Fletcher-64 checksum of everything after it: only a block decoded exactly
// matches its own.
bool apfsChecksumHolds(const Bytes& block) {
  uint64_t a = 0, b = 0;
  const uint64_t mod = 0xffffffff;
  for (size_t i = 8; i + 4 <= block.size(); i += 4) {
    uint32_t w;
    std::memcpy(&w, block.data() + i, 4);
    a = (a + w) % mod;
    b = (b + a) % mod;
  }
  const uint64_t c = mod - ((a + b) % mod), d = mod - ((a + c) % mod);
  return le64(block.data()) == (d << 32 | c);
}

// The file system's header, read through the reader, says what a real one says.
void expectFileSystemHeader(qc::UdifDisk& disk, const qc::Partition& p) {
  switch (p.fs) {
    case qc::FileSystem::apfs: {
      Bytes block(4096);
      disk.read(p.offset, block.data(), block.size());
      EXPECT_TRUE(apfsChecksumHolds(block)) << "container superblock";
      break;
    }
    case qc::FileSystem::hfsPlus: {
      uint8_t h[512];
      disk.read(p.offset + 1024, h, sizeof h);
      const uint32_t blockSize = be32(h + 40), blocks = be32(h + 44);
      EXPECT_TRUE(blockSize >= 512 && (blockSize & (blockSize - 1)) == 0) << blockSize;
      EXPECT_LE(uint64_t(blockSize) * blocks, p.length);
      // The alternate volume header, 1024 bytes before the volume's end, repeats the signature.
      uint8_t alt[2];
      disk.read(p.offset + uint64_t(blockSize) * blocks - 1024, alt, 2);
      EXPECT_EQ(std::memcmp(alt, h, 2), 0);
      break;
    }
    case qc::FileSystem::fat: {
      uint8_t b[512];
      disk.read(p.offset, b, sizeof b);
      EXPECT_EQ(b[11] | b[12] << 8, 512) << "bytes per sector";
      EXPECT_EQ(std::memcmp(b + 82, "FAT32", 5), 0);
      break;
    }
    default:
      ADD_FAILURE() << "no file system recognised";
  }
}

TEST(UdifReader, EveryRealImageIsReadDownToItsFileSystem) {
  struct Row {
    std::string file;
    qc::MapKind map;
    qc::FileSystem fs;
    uint32_t compression;  // the one compressed chunk kind of the image, or raw
  };
  const std::vector<Row> rows = {
      {"aprs_example.dmg", qc::MapKind::mbr, qc::FileSystem::fat, qc::chunk::kZlib},
      {"json-viewer.dmg", qc::MapKind::gpt, qc::FileSystem::apfs, qc::chunk::kBzip2},
      {"license-signed.dmg", qc::MapKind::gpt, qc::FileSystem::apfs, qc::chunk::kZlib},
      {"sparkle_SparkleTestCodeSignApp.dmg", qc::MapKind::apm, qc::FileSystem::hfsPlus, qc::chunk::kBzip2},
      {"sparkle_SparkleTestCodeSign_apfs.dmg", qc::MapKind::gpt, qc::FileSystem::apfs, qc::chunk::kBzip2},
      {"sparkle_SparkleTestCodeSign_apfs_lzma_aux_files.dmg", qc::MapKind::gpt, qc::FileSystem::apfs,
       qc::chunk::kLzma},
      {"sparkle_SparkleTestCodeSign_pkg.dmg", qc::MapKind::gpt, qc::FileSystem::apfs, qc::chunk::kLzma},
      {"steam.dmg", qc::MapKind::apm, qc::FileSystem::hfsPlus, qc::chunk::kZlib},
      {"test-readonly.dmg", qc::MapKind::gpt, qc::FileSystem::apfs, qc::chunk::kRaw},
      {"test.dmg", qc::MapKind::gpt, qc::FileSystem::apfs, qc::chunk::kZlib},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.file);
    qc::UdifDisk disk(samplePath(r.file), uint64_t(1) << 30);
    std::set<uint32_t> kinds;
    for (const qc::UdifChunk& c : disk.chunks())
      if (c.type != qc::chunk::kZero && c.type != qc::chunk::kIgnore) kinds.insert(c.type);
    EXPECT_EQ(kinds, std::set<uint32_t>{r.compression});
    std::vector<qc::Partition> parts;
    EXPECT_EQ(qc::readPartitions([&](uint64_t o, void* b, size_t n) { disk.read(o, b, n); }, disk.size(), &parts),
              r.map);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].fs, r.fs);
    expectFileSystemHeader(disk, parts[0]);
  }
  // What is no version 4 image is refused before anything is read.
  for (const char* other : {"npm-dmg-0.1.0_test.dmg", "test-encrypted-aes128.dmg"}) {
    SCOPED_TRACE(other);
    EXPECT_THROW(qc::UdifDisk(samplePath(other), uint64_t(1) << 30), qc::ContainerError);
  }
}

// Our HFS+ reader against 7-Zip's, an independent reader of the same volumes: every regular file
// 7-Zip unpacks holds exactly the bytes ours reads, and ours finds every one of them.
TEST(UdifReader, HfsPlusFilesAgreeWithSevenZip) {
  const std::string sevenZip = qvtest::findProgram("7zz");
  for (const char* name : {"steam.dmg", "sparkle_SparkleTestCodeSignApp.dmg"}) {
    SCOPED_TRACE(name);
    qvtest::ScratchDir out;
    qvtest::Command c;
    c.program = sevenZip;
    // -snld: the apps hold relative links that leave their folder, which 7-Zip refuses by default.
    c.argv = {sevenZip, "x", "-snld", "-bd", "-y", "-o" + out.path(), samplePath(name)};
    c.env = qvtest::currentEnvironment();
    ASSERT_EQ(qvtest::runProcess(c).status, 0);
    // 7-Zip puts the volume's items in a folder named after the volume.
    std::string top;
    for (const auto& e : std::filesystem::directory_iterator(out.path()))
      if (e.is_directory()) top = e.path().string();
    ASSERT_FALSE(top.empty());

    qc::UdifDisk disk(samplePath(name), uint64_t(1) << 30);
    std::vector<qc::Partition> parts;
    qc::readPartitions([&](uint64_t o, void* b, size_t n) { disk.read(o, b, n); }, disk.size(), &parts);
    qc::HfsVolume volume([&](uint64_t o, void* b, size_t n) { disk.read(o, b, n); }, parts.at(0).offset,
                         parts.at(0).length);
    size_t compared = 0;
    std::set<std::string> ours;
    std::map<std::string, qc::HfsItem> byName;
    for (const qc::HfsItem& item : volume.list(100000)) {
      if (item.kind != qc::HfsItem::file) continue;
      byName.emplace(item.path, item);
      ours.insert(item.path);
      Bytes data;
      volume.readData(item, [&](const uint8_t* d, size_t n) { data.insert(data.end(), d, d + n); });
      EXPECT_EQ(data.size(), item.size) << item.path;
      const std::string theirs = top + "/" + item.path;
      if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(theirs))) continue;
      EXPECT_EQ(data, qvtest::readFileBytes(theirs)) << item.path;
      ++compared;
    }
    EXPECT_GT(compared, 5u);
    for (const auto& e : std::filesystem::recursive_directory_iterator(top)) {
      const std::string rel = e.path().string().substr(top.size() + 1);
      if (!e.is_regular_file() || e.is_symlink() || rel.find("HFS+ Private") != std::string::npos ||
          rel.rfind(".journal", 0) == 0)
        continue;
      // A resource fork, which 7-Zip writes beside its file and ours carries as an attribute.
      if (rel.size() > 5 && rel.compare(rel.size() - 5, 5, ":rsrc") == 0) {
        auto owner = byName.find(rel.substr(0, rel.size() - 5));
        ASSERT_NE(owner, byName.end()) << rel;
        std::string fork;
        for (const qc::HfsAttribute& a : volume.attributes(owner->second, uint64_t(1) << 24))
          if (a.name == "com.apple.ResourceFork") fork = a.value;
        const Bytes theirs = qvtest::readFileBytes(e.path().string());
        EXPECT_EQ(Bytes(fork.begin(), fork.end()), theirs) << rel;
        continue;
      }
      EXPECT_TRUE(ours.count(rel)) << rel << " is unpacked by 7-Zip but not found by our reader";
    }
  }
}

using qvtest::Chunk;
using qvtest::makeImage;

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7 + (i >> 9));
  return b;
}

Bytes zlibOf(const Bytes& in) {
  uLongf n = compressBound(uLong(in.size()));
  Bytes out(n);
  EXPECT_EQ(compress(out.data(), &n, in.data(), uLong(in.size())), Z_OK);
  out.resize(n);
  return out;
}

// "abcd" over one sector, in ADC: a literal run, then copies four bytes back, long and short.
Bytes adcSector() {
  Bytes b{0x83, 'a', 'b', 'c', 'd'};
  for (int i = 0; i < 7; ++i) b.insert(b.end(), {uint8_t(0x40 | (67 - 4)), 0x00, 0x03});
  b.insert(b.end(), {uint8_t(((18 - 3) << 2) | 0), 0x03});  // 2-byte form: 18 bytes
  b.insert(b.end(), {uint8_t(0x40 | (21 - 4)), 0x00, 0x03});
  return b;
}

class UdifFixture : public ::testing::Test {
 protected:
  qvtest::ScratchDir dir_;
  std::string write(const Bytes& image) {
    const std::string p = dir_ / "image.dmg";
    qvtest::writeFile(p, std::string(image.begin(), image.end()));
    return p;
  }
};

TEST_F(UdifFixture, EveryChunkKindDecodesToItsSectors) {
  const Bytes raw = pattern(1024, 1), zipped = pattern(2048, 9);
  const Bytes image = makeImage({{qc::chunk::kRaw, 0, 2, raw},
                                 {qc::chunk::kZero, 2, 1, {}},
                                 {qc::chunk::kComment, 0, 0, {}},
                                 {qc::chunk::kAdc, 3, 1, adcSector()},
                                 {qc::chunk::kZlib, 4, 4, zlibOf(zipped)},
                                 {qc::chunk::kIgnore, 8, 2, {}}},
                                12);
  qc::UdifDisk disk(write(image), 1 << 20);
  ASSERT_EQ(disk.size(), 12u * 512);
  Bytes all(disk.size());
  // Read in odd pieces across chunk edges, so every edge is crossed mid-read.
  for (size_t at = 0; at < all.size(); at += 700) disk.read(at, all.data() + at, std::min<size_t>(700, all.size() - at));
  Bytes expected = raw;
  expected.resize(1536, 0);
  for (int i = 0; i < 128; ++i) expected.insert(expected.end(), {'a', 'b', 'c', 'd'});
  expected.insert(expected.end(), zipped.begin(), zipped.end());
  expected.resize(12 * 512, 0);  // ignored sectors and the two no chunk covers read as zeros
  EXPECT_EQ(all, expected);
}

TEST_F(UdifFixture, MalformedTablesAndChunksAreRefusedByName) {
  const Bytes sector = pattern(512, 3);
  struct Case {
    std::string what;
    Bytes image;
    uint64_t limit;
    std::string opening, reading;  // a piece of the error opening gives, or else reading sector 0
  };
  const std::vector<Case> cases = {
      {"an LZFSE chunk", makeImage({{qc::chunk::kLzfse, 0, 1, sector}}, 1), 1 << 20, "",
       "LZFSE chunk at sectors 0-0 of \"whole disk & more\" is compressed with LZFSE, which is not read"},
      {"a chunk of an unknown kind", makeImage({{0x80000009, 0, 1, sector}}, 1), 1 << 20, "of an unknown kind (0x80000009)",
       ""},
      {"chunk data past the data fork", makeImage({{qc::chunk::kRaw, 0, 1, sector, 100}}, 1), 1 << 20,
       "lies outside the image's data", ""},
      {"a raw chunk shorter than its sectors", makeImage({{qc::chunk::kRaw, 0, 2, sector}}, 2), 1 << 20,
       "not as long as its sectors", ""},
      {"two chunks over one sector",
       makeImage({{qc::chunk::kRaw, 0, 1, sector}, {qc::chunk::kZero, 0, 1, {}}}, 1), 1 << 20,
       "cover the same sectors", ""},
      {"a chunk past its table", makeImage({{qc::chunk::kZero, 1, 4, {}}}, 2), 1 << 20,
       "lies outside its table's sectors", ""},
      {"more chunks claimed than written", makeImage({{qc::chunk::kZero, 0, 1, {}}}, 1, 1000), 1 << 20, "cut short",
       ""},
      {"a disk over the caller's limit", makeImage({{qc::chunk::kZero, 0, 4096, {}}}, 4096), 1 << 20,
       "is over the limit of 1048576 bytes", ""},
      {"a zlib chunk short of its sectors", makeImage({{qc::chunk::kZlib, 0, 2, zlibOf(sector)}}, 2), 1 << 20, "",
       "its zlib data is corrupt or of the wrong length"},
      {"corrupt bzip2 data", makeImage({{qc::chunk::kBzip2, 0, 1, sector}}, 1), 1 << 20, "",
       "its bzip2 data is corrupt"},
      {"corrupt LZMA data", makeImage({{qc::chunk::kLzma, 0, 1, sector}}, 1), 1 << 20, "", "its LZMA data is corrupt"},
      {"ADC copying from before its start", makeImage({{qc::chunk::kAdc, 0, 1, Bytes{0x40, 0x00, 0x03}}}, 1), 1 << 20,
       "", "its ADC data is corrupt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = write(c.image);
    try {
      qc::UdifDisk disk(path, c.limit);
      EXPECT_TRUE(c.opening.empty()) << "opened, but should have been refused: " << c.opening;
      uint8_t b[512];
      disk.read(0, b, sizeof b);
      ADD_FAILURE() << "read, but should have been refused: " << c.reading;
    } catch (const qc::ContainerError& e) {
      const std::string& want = c.opening.empty() ? c.reading : c.opening;
      EXPECT_NE(std::string(e.what()).find(want), std::string::npos) << e.what();
    }
  }
}

// While chunks are read in order, the next one is decoded ahead: the bytes are the same in any
// order of reading, and a chunk that cannot be decoded fails only the read that asks for it.
TEST_F(UdifFixture, ChunksDecodedAheadGiveTheSameBytesAndTheirOwnErrors) {
  std::vector<Chunk> chunks;
  Bytes expected;
  for (uint64_t i = 0; i < 8; ++i) {
    const Bytes part = pattern(1024, uint8_t(i * 31));
    expected.insert(expected.end(), part.begin(), part.end());
    // Chunk 5 claims to be zlib but holds the raw bytes.
    chunks.push_back({qc::chunk::kZlib, i * 2, 2, i == 5 ? part : zlibOf(part)});
  }
  qc::UdifDisk disk(write(makeImage(chunks, 16)), 1 << 20);
  auto readChunk = [&](uint64_t i) {
    Bytes b(1024);
    disk.read(i * 1024, b.data(), b.size());
    return b;
  };
  auto expectedChunk = [&](uint64_t i) {
    return Bytes(expected.begin() + long(i * 1024), expected.begin() + long(i * 1024 + 1024));
  };
  // In order up to the bad chunk, which is decoded ahead and fails there unasked; asked for, it
  // fails with its own name, from the decode ahead and then from a decode of its own.
  for (uint64_t i = 0; i < 5; ++i) EXPECT_EQ(readChunk(i), expectedChunk(i)) << i;
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      readChunk(5);
      ADD_FAILURE() << "the corrupt chunk was read";
    } catch (const qc::ContainerError& e) {
      EXPECT_NE(std::string(e.what()).find("zlib chunk at sectors 10-11"), std::string::npos) << e.what();
    }
  }
  // Out of order past it, then back in order.
  for (uint64_t i : {7, 6, 7, 0, 1, 2}) EXPECT_EQ(readChunk(i), expectedChunk(i)) << i;
  EXPECT_EQ(readChunk(4), Bytes(expected.begin() + 4096, expected.begin() + 5120));
  EXPECT_EQ(readChunk(6), Bytes(expected.begin() + 6144, expected.begin() + 7168));
}

}  // namespace
