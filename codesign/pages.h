// Page hashing shared by the verifier and the signer: the signed range is read in large pieces,
// each byte once, every page fed to one digest per hash type in hand, and the pieces spread over
// the cores.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "codesign/digest.h"
#include "codesign/source.h"

namespace qv::cs {

// Bytes of the range one thread claims at a time (whole pages).
inline constexpr uint64_t kPageChunk = uint64_t(1) << 20;
// Bytes one read brings in, which is also each thread's buffer: small enough that the digest finds
// what the read just copied still in the core's own cache, and few pages to fault in per thread.
inline constexpr uint64_t kPageRead = uint64_t(128) << 10;
// Threads page hashing uses at most, whatever the machine: beyond this the page cache, not the
// digests, is the limit, and each thread holds one chunk.
inline constexpr unsigned kMaxPageThreads = 8;

// Number of pages of a range of `limit` bytes; pageShift 0 means one page over the whole range.
uint64_t pageCount(uint64_t limit, uint8_t pageShift);

// Streams [base, base + limit) of src. pageShift 0 means one page over the whole range; the last
// page covers only the bytes that exist (no padding). For every page, pageDone(index, digests)
// runs with digests[i] holding that page for types[i]; it finishes them and may throw to reject.
//
// The range is cut into chunks of whole pages that up to `threads` threads (0 = one per core, at
// most kMaxPageThreads) read and hash side by side, so pageDone runs on several threads at once,
// once per page. The outcome is still the one a run in page order would have: the first failure
// in page order wins (pageDone throwing, a read throwing, or the file ending early), whatever the
// thread count and whichever thread saw it first. Returns false when the range is not inside the
// source or the file ended before it; rethrows the winning exception.
bool hashPages(const ByteSource& src, uint64_t base, uint64_t limit, uint8_t pageShift, std::span<const uint8_t> types,
               unsigned threads, const std::function<void(uint32_t index, std::span<Digest> digests)>& pageDone);

}  // namespace qv::cs
