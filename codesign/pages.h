// Page hashing shared by the verifier and the signer: the signed range is read in large pieces,
// each byte once, and every page is fed to all the digests in hand.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "codesign/digest.h"
#include "codesign/source.h"

namespace qv::cs {

// Streams [base, base + limit) of src. pageShift 0 means one page over the whole range; the last
// page covers only the bytes that exist (no padding). After each page, pageDone(index) runs and
// may finish the digests. Returns false when the range is not inside the source.
bool hashPages(const ByteSource& src, uint64_t base, uint64_t limit, uint8_t pageShift, const std::vector<Digest*>& digests,
               const std::function<void(uint32_t index)>& pageDone);

}  // namespace qv::cs
