/*
 * Works out a disk's partition map from its first two 512-byte blocks and lists what each
 * partition holds. A GUID header in block 1 is tried first, then Apple's map (signatures in blocks
 * 0 and 1), then the old PC table in block 0, which is used only when the whole disk shows no file
 * system signature of its own. Every entry goes through add, which drops empty partitions, refuses
 * ones outside the disk and tags each with what probe finds in its first three blocks.
 */
#include "containers/partitions.h"

#include <cstring>

#include "containers/udif.h"

namespace qv::containers {

namespace {

constexpr uint64_t kBlock = 512;
// More entries than any map tool writes; a larger count is a map made to make us loop.
constexpr uint32_t kMaxEntries = 1024;

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
// Each wider value is built from two little-endian halves, low half first.
uint32_t le32(const uint8_t* p) { return uint32_t(le16(p)) | uint32_t(le16(p + 2)) << 16; }
uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }
uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Partitions shorter than 1536 bytes are never probed and count as other; a FAT boot sector needs
// both the 0x55 0xaa signature and "FAT" at one of two offsets.
FileSystem probe(const DiskReader& read, uint64_t offset, uint64_t length) {
  uint8_t b[kBlock * 3];
  if (length < sizeof b) return FileSystem::other;
  read(offset, b, sizeof b);
  if (std::memcmp(b + 32, "NXSB", 4) == 0) return FileSystem::apfs;
  if (std::memcmp(b + 1024, "H+", 2) == 0 || std::memcmp(b + 1024, "HX", 2) == 0) return FileSystem::hfsPlus;
  if (b[510] == 0x55 && b[511] == 0xaa && (std::memcmp(b + 54, "FAT", 3) == 0 || std::memcmp(b + 82, "FAT", 3) == 0))
    return FileSystem::fat;
  return FileSystem::other;
}

void add(const DiskReader& read, uint64_t diskSize, std::vector<Partition>* out, std::string name, uint64_t first,
         uint64_t count) {
  if (count == 0) return;
  // Tested without computing first + count, so huge values cannot wrap; with 2048 blocks, first
  // 2000 and count 100 gives 100 > 48 and throws. A trailing partial block is not counted.
  if (first > diskSize / kBlock || count > diskSize / kBlock - first)
    throw ContainerError("partition \"" + name + "\" lies outside the disk");
  Partition p{std::move(name), first * kBlock, count * kBlock, FileSystem::other};
  p.fs = probe(read, p.offset, p.length);
  out->push_back(std::move(p));
}

// Stops at the first zero unit; any unit of 0x80 or more becomes '?', so names stay ASCII.
std::string utf16Name(const uint8_t* p, size_t units) {
  std::string out;
  for (size_t i = 0; i < units; ++i) {
    const uint16_t c = le16(p + 2 * i);
    if (c == 0) break;
    out += c < 0x80 ? char(c) : '?';
  }
  return out;
}

std::string fixedName(const uint8_t* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len]) ++len;
  return std::string(reinterpret_cast<const char*>(p), len);
}

}  // namespace

MapKind readPartitions(const DiskReader& read, uint64_t diskSize, std::vector<Partition>* partitions) {
  partitions->clear();
  // Under 1024 bytes there is no room for a map: one block or none, and add drops the empty case.
  if (diskSize < 2 * kBlock) {
    add(read, diskSize, partitions, "disk", 0, diskSize / kBlock);
    return MapKind::none;
  }
  uint8_t b0[kBlock], b1[kBlock];
  read(0, b0, kBlock);
  read(kBlock, b1, kBlock);
  if (std::memcmp(b1, "EFI PART", 8) == 0) {
    const uint64_t table = le64(b1 + 72);
    const uint32_t count = le32(b1 + 80), size = le32(b1 + 84);
    // count ≤ 1024 and size ≤ 512 keep count * size far from overflow; the table must end inside
    // the disk.
    if (count > kMaxEntries || size < 128 || size > kBlock || table > diskSize / kBlock ||
        uint64_t(count) * size > diskSize - table * kBlock)
      throw ContainerError("the GUID partition table lies outside the disk");
    std::vector<uint8_t> e(size);
    for (uint32_t i = 0; i < count; ++i) {
      read(table * kBlock + uint64_t(i) * size, e.data(), size);
      static const uint8_t kUnused[16] = {};
      // An entry whose first 16 bytes are all zero is skipped as unused.
      if (std::memcmp(e.data(), kUnused, 16) == 0) continue;
      const uint64_t first = le64(e.data() + 32), last = le64(e.data() + 40);
      if (last < first) throw ContainerError("a GUID partition ends before it starts");
      // last is inclusive, so first 40 and last 409639 make 409600 blocks.
      add(read, diskSize, partitions, utf16Name(e.data() + 56, 36), first, last - first + 1);
    }
    return MapKind::gpt;
  }
  if (std::memcmp(b0, "ER", 2) == 0 && std::memcmp(b1, "PM", 2) == 0) {
    const uint32_t count = be32(b1 + 4);
    if (count > kMaxEntries) throw ContainerError("Apple's partition map has more entries than any map holds");
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t e[kBlock];
      // Entry i sits in block i + 1, which must lie wholly on the disk: entry 0 needs 1024 bytes.
      if (uint64_t(i + 2) * kBlock > diskSize) throw ContainerError("Apple's partition map lies outside the disk");
      read(uint64_t(i + 1) * kBlock, e, kBlock);
      if (std::memcmp(e, "PM", 2) != 0) throw ContainerError("Apple's partition map has a malformed entry");
      const std::string type = fixedName(e + 48, 32);
      // The map's own entry and free space are not partitions; an unnamed entry takes its type as
      // its name.
      if (type == "Apple_partition_map" || type == "Apple_Free") continue;
      std::string name = fixedName(e + 16, 32);
      add(read, diskSize, partitions, name.empty() ? type : name, be32(e + 8), be32(e + 12));
    }
    return MapKind::apm;
  }
  // Probing the whole disk first keeps a FAT volume at offset 0, whose boot block also ends in
  // 0x55 0xaa, from being read as a PC table.
  const FileSystem whole = probe(read, 0, diskSize);
  if (whole == FileSystem::other && b0[510] == 0x55 && b0[511] == 0xaa) {
    for (size_t i = 0; i < 4; ++i) {
      const uint8_t* e = b0 + 446 + 16 * i;
      // A zero type byte marks an unused slot.
      if (e[4] == 0) continue;
      add(read, diskSize, partitions, "partition " + std::to_string(i + 1), le32(e + 8), le32(e + 12));
    }
    return MapKind::mbr;
  }
  // Pushed directly rather than through add, so the whole disk is kept with the file system
  // already probed.
  partitions->push_back({"disk", 0, diskSize, whole});
  return MapKind::none;
}

const char* fileSystemName(FileSystem fs) {
  switch (fs) {
    case FileSystem::apfs:
      return "APFS";
    case FileSystem::hfsPlus:
      return "HFS+";
    case FileSystem::fat:
      return "FAT";
    default:
      return "unknown";
  }
}

const char* mapName(MapKind kind) {
  switch (kind) {
    case MapKind::gpt:
      return "GPT";
    case MapKind::apm:
      return "APM";
    case MapKind::mbr:
      return "MBR";
    default:
      return "none";
  }
}

}  // namespace qv::containers
