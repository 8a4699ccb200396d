// Bounded random access to the bytes of a code object.
//
// Every read names an offset and a length and is checked against the real size first, so hostile
// offsets in headers can never make us read past the end or allocate more than the file holds.
// Code pages are read through here piece by piece; nothing loads a whole executable into memory.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "base/fd.h"
#include "codesign/digest.h"

namespace qv::cs {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t size() const = 0;
  // Reads exactly len bytes at off. Returns false when [off, off+len) is not inside the source;
  // a failing read of an existing range throws CSError(err::errnoBase + errno).
  virtual bool read(uint64_t off, void* buf, size_t len) const = 0;

  bool contains(uint64_t off, uint64_t len) const { return off <= size() && len <= size() - off; }
  // Reads [off, off+len) into a new buffer; false when outside the source.
  bool readBytes(uint64_t off, uint64_t len, Bytes& out) const;
};

// A regular file, read with pread. Its size is taken once, when it is opened.
class FileSource : public ByteSource {
 public:
  // Throws CSError: errSecCSStaticCodeNotFound when the path does not exist, err::errnoBase + errno for other failures.
  // Opened non-blocking; anything but a regular file throws errSecCSBadObjectFormat unread.
  explicit FileSource(const std::string& path);
  uint64_t size() const override { return size_; }
  bool read(uint64_t off, void* buf, size_t len) const override;
  int fd() const { return fd_.get(); }

 private:
  base::ScopedFd fd_;
  uint64_t size_ = 0;
};

// Bytes already in memory (fuzzing, signing, small components).
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::span<const uint8_t> data) : data_(data) {}
  uint64_t size() const override { return data_.size(); }
  bool read(uint64_t off, void* buf, size_t len) const override;

 private:
  std::span<const uint8_t> data_;
};

// Big-endian and host helpers for fixed-layout structures.
inline uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint64_t be64(const uint8_t* p) { return (uint64_t(be32(p)) << 32) | be32(p + 4); }
inline void putBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
inline void putBe64(uint8_t* p, uint64_t v) {
  putBe32(p, uint32_t(v >> 32));
  putBe32(p + 4, uint32_t(v));
}
// Both grow the vector first and write in place: g++ 12 at -O3 takes an insert at the end of a
// short vector for a write past its bounds (-Wstringop-overflow, -Warray-bounds) in paths the
// insert never takes.
inline void appendBe32(Bytes& b, uint32_t v) {
  const size_t at = b.size();
  b.resize(at + 4);
  putBe32(b.data() + at, v);
}
inline void appendBytes(Bytes& b, std::span<const uint8_t> data) {
  if (data.empty()) return;
  const size_t at = b.size();
  b.resize(at + data.size());
  std::memcpy(b.data() + at, data.data(), data.size());
}
// Fields in a file's own byte order; `swapped` when that order is not the host's (Mach-O headers).
inline uint32_t rd32(const uint8_t* p, bool swapped) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return swapped ? __builtin_bswap32(v) : v;
}
inline uint64_t rd64(const uint8_t* p, bool swapped) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return swapped ? __builtin_bswap64(v) : v;
}

}  // namespace qv::cs
