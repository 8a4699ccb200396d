// The disk a UDIF disk image describes, read in place. The image is a list of chunks (the "blkx"
// tables of its XML resource fork), each covering a run of the disk's 512-byte sectors and stored
// raw, as zeros, or compressed (zlib, bzip2, LZMA, ADC). The disk is read through here at any
// offset: only the chunk under the offset is decoded, and the one after it while a run of chunks
// is read in order, so memory stays flat whatever the image's size.
//
// The image comes from outside. Every table is checked before anything is decoded: chunks lie
// inside the image's data and before its trailer, cover sectors of their own table without
// overlapping one another, decode to at most kMaxChunkBytes each and to exactly their sectors, and
// the disk as a whole is no larger than the limit the caller gives. LZFSE chunks are refused by name.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/fd.h"

namespace qv::containers {

struct ContainerError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr uint64_t kSectorSize = 512;
// Apple's tools write chunks of at most 1 MiB of disk; the largest ever seen is well below this.
inline constexpr uint64_t kMaxChunkBytes = uint64_t(64) << 20;
// The XML resource fork holds one table per partition: a few hundred KiB for the largest images.
inline constexpr uint64_t kMaxResourceForkXml = uint64_t(64) << 20;

namespace chunk {
inline constexpr uint32_t kZero = 0x00000000, kRaw = 0x00000001, kIgnore = 0x00000002, kComment = 0x7ffffffe,
                          kAdc = 0x80000004, kZlib = 0x80000005, kBzip2 = 0x80000006, kLzfse = 0x80000007,
                          kLzma = 0x80000008, kEnd = 0xffffffff;
}

struct UdifChunk {
  uint32_t type = 0;
  uint64_t sector = 0, sectorCount = 0;  // on the disk
  uint64_t offset = 0, length = 0;       // in the image file
  uint32_t table = 0;                    // which blkx table it belongs to
};

struct UdifTable {
  std::string name;  // "Apple_HFS", "GUID Partition Table", ... as the image names it
  uint64_t sector = 0, sectorCount = 0;
};

class UdifDisk {
 public:
  // Opens the image at path and checks its tables; throws ContainerError. maxDiskBytes bounds the
  // disk the image describes.
  UdifDisk(const std::string& path, uint64_t maxDiskBytes);
  ~UdifDisk();
  UdifDisk(const UdifDisk&) = delete;
  UdifDisk& operator=(const UdifDisk&) = delete;

  uint64_t size() const { return size_; }
  const std::vector<UdifTable>& tables() const { return tables_; }
  const std::vector<UdifChunk>& chunks() const { return chunks_; }
  // Reads [offset, offset + length) of the disk; throws ContainerError when it lies outside the
  // disk or a chunk under it cannot be decoded. Sectors no chunk covers read as zeros.
  void read(uint64_t offset, void* buffer, size_t length);

 private:
  class ReadAhead;
  const std::vector<uint8_t>& decoded(size_t index);
  std::string chunkName(const UdifChunk& c) const;
  base::ScopedFd fd_;
  uint64_t fileSize_ = 0, size_ = 0;
  std::vector<UdifTable> tables_;
  std::vector<UdifChunk> chunks_;  // by disk sector, data chunks only
  std::vector<uint8_t> compressed_, current_;
  size_t currentIndex_ = SIZE_MAX;
  std::unique_ptr<ReadAhead> ahead_;  // made on the first run of chunks read in order
};

}  // namespace qv::containers
