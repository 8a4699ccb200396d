// The Payload of a component package: a cpio archive (odc or newc), compressed with gzip, bzip2
// or xz as a whole, or in Apple's chunked "pbzx" form, which libarchive does not read. The chunked
// form is turned back into the plain cpio stream here, chunk by chunk, so memory stays bounded by
// one chunk's decoder whatever the payload's size:
//
//   "pbzx"  u64 chunk size   then chunks: u64 flags  u64 stored length  stored bytes
//
// all big-endian; a chunk stored as long as the chunk size is kept as it is, any other is an xz
// stream of its own.
#pragma once

#include <cstdint>
#include <functional>

namespace qv::containers {

// Whether the file starts with the chunked form's magic.
bool isPbzx(int fd);

// Decodes the chunked form read from `in` into `out` (both descriptors, read and written from
// their current offsets), refusing more than `maxBytes` of output. Throws XarError.
void decodePbzx(int in, int out, uint64_t maxBytes);

}  // namespace qv::containers
