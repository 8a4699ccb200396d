#include "codesign/pages.h"

#include <algorithm>
#include <memory>

namespace qv::cs {

bool hashPages(const ByteSource& src, uint64_t base, uint64_t limit, uint8_t pageShift, const std::vector<Digest*>& digests,
               const std::function<void(uint32_t index)>& pageDone) {
  constexpr uint64_t kChunk = 1 << 20;  // memory stays flat whatever the file size
  if (!src.contains(base, limit)) return false;
  const uint64_t page = (pageShift == 0 || pageShift >= 64) ? UINT64_MAX : (uint64_t(1) << pageShift);
  // One buffer per thread, left uninitialised: every byte hashed is read into it first, and a fresh
  // megabyte per executable (zeroed, or faulted in page by page) showed up in profiles of bundles
  // with many nested frameworks.
  const size_t bufSize = size_t(std::min<uint64_t>(kChunk, std::max<uint64_t>(limit, 1)));
  thread_local std::unique_ptr<uint8_t[]> threadBuffer;
  if (!threadBuffer) threadBuffer = std::make_unique_for_overwrite<uint8_t[]>(kChunk);
  uint8_t* const buffer = threadBuffer.get();
  uint32_t index = 0;
  uint64_t pageFill = 0;
  for (uint64_t pos = 0; pos < limit;) {
    const size_t n = size_t(std::min<uint64_t>(bufSize, limit - pos));
    if (!src.read(base + pos, buffer, n)) return false;
    for (size_t off = 0; off < n;) {
      const size_t take = size_t(std::min<uint64_t>(n - off, page - pageFill));
      for (Digest* d : digests) d->update(buffer + off, take);
      off += take;
      pageFill += take;
      if (pageFill == page || pos + off == limit) {
        pageDone(index++);
        pageFill = 0;
      }
    }
    pos += n;
  }
  return true;
}

}  // namespace qv::cs
