// Flat installer packages: the xar archive format, read as a stream from a descriptor.
//
// The form (all integers big-endian):
//
//   "xar!"  u16 header size  u16 version (1)  u64 compressed TOC length  u64 TOC length
//           u32 checksum algorithm (0 none, 1 SHA-1, 2 MD5, 3 named: the name follows, NUL-ended)
//   the table of contents: zlib-compressed XML
//   the heap: the TOC checksum first (the hash of the compressed TOC), the package signatures,
//             then every file's data, each at an offset the TOC gives relative to the heap
//
// The package comes from outside. Nothing it declares is believed before it is checked against
// the file: every offset and length is weighed against the file's size and the caller's limits,
// the TOC is inflated only up to its declared length (and a cap), names are single path
// components, and a file's data is hashed as it streams past, both as stored and as decoded, so a
// file that differs from what the TOC says is named as it is met.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::containers {

using Bytes = std::vector<uint8_t>;

struct XarError : std::runtime_error {
  // unreadable: the package could not be read (a short read, a decoder the file names that is not
  // one read here); otherwise its content is refused (a checksum differs, a path escapes).
  XarError(const std::string& what, bool unreadable) : std::runtime_error(what), unreadable(unreadable) {}
  bool unreadable;
};

struct XarLimits {
  uint64_t maxBytes = uint64_t(8) << 30;  // declared decoded bytes of all files
  uint64_t maxEntries = 1000000;
  uint64_t maxTocBytes = uint64_t(64) << 20;  // the inflated TOC
};

// Hash names as xar spells them ("sha1", "SHA256", ...), normalised to lower case; empty: none.
struct XarChecksum {
  std::string algorithm;
  Bytes value;
};

struct XarData {
  uint64_t offset = 0;   // in the heap
  uint64_t length = 0;   // stored bytes
  uint64_t size = 0;     // decoded bytes
  std::string encoding;  // MIME type as stored; empty: stored as is
  XarChecksum archived, extracted;
};

struct XarEntry {
  enum Type { file, directory, symlink, other };
  std::string path;  // components joined with "/"; each one a plain name
  Type type = other;
  std::string typeName;  // as stored, for the other kinds
  std::string linkTarget;
  uint32_t mode = 0644;
  std::optional<XarData> data;
};

// A signature element of the TOC: where its bytes lie in the heap and the certificates it lists
// (DER, in the order stored: the signer's first).
struct XarSignatureRef {
  std::string style;
  uint64_t offset = 0, size = 0;
  std::vector<Bytes> certificates;
};

struct XarToc {
  uint64_t fileSize = 0;
  uint64_t heapStart = 0;
  uint64_t headerSize = 0;
  std::string checksumAlgorithm;  // of the TOC checksum; empty: none
  Bytes tocChecksum;              // as stored at the start of the heap, equal to the hash of the TOC
  std::optional<XarSignatureRef> rsa, cms;
  std::vector<XarEntry> entries;  // every folder before what it holds
  uint64_t heapEnd = 0;           // one past the last heap byte anything in the TOC names, from the file's start
};

// Reads the header and the TOC and checks the TOC against its checksum. Throws XarError.
XarToc readXarToc(int fd, const XarLimits& limits);

// Reads `size` heap bytes at `offset` (signatures): throws XarError when they are not all in the file.
Bytes readXarHeap(int fd, const XarToc& toc, uint64_t offset, uint64_t size);

// Streams one file's data, decoded, to `sink`, checking its archived and extracted checksums and
// its decoded size. Throws XarError naming the entry's path when anything differs.
void readXarData(int fd, const XarToc& toc, const XarEntry& entry,
                 const std::function<void(const uint8_t*, size_t)>& sink);

// The digest named by a xar checksum style; empty for a style not known.
Bytes xarDigest(const std::string& algorithm, const uint8_t* data, size_t size);

}  // namespace qv::containers
