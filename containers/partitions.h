// The partition map of a disk (GUID, Apple's, or the old PC one; or none, the whole disk one
// volume) and what file system each partition holds, told by its own signature.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qv::containers {

enum class MapKind { gpt, apm, mbr, none };
enum class FileSystem { apfs, hfsPlus, fat, other };

struct Partition {
  std::string name;  // as the map names it (or its type); "disk" for an unpartitioned one
  uint64_t offset = 0, length = 0;
  FileSystem fs = FileSystem::other;
};

// Reads `length` bytes of the disk at `offset`; throws when it cannot.
using DiskReader = std::function<void(uint64_t offset, void* buffer, size_t length)>;

// The map's kind and every partition that is not empty and lies wholly on the disk; throws
// ContainerError for a map whose entries cannot be read or lie outside the disk.
MapKind readPartitions(const DiskReader& read, uint64_t diskSize, std::vector<Partition>* partitions);

// "APFS", "HFS+", "FAT", "unknown".
const char* fileSystemName(FileSystem fs);
// "GPT", "APM", "MBR", "none".
const char* mapName(MapKind kind);

}  // namespace qv::containers
