#include "codesign/pages.h"

#include <algorithm>
#include <memory>

#include "base/workpool.h"
#include "codesign/sha256_lanes.h"

namespace qv::cs {

uint64_t pageCount(uint64_t limit, uint8_t pageShift) {
  if (limit == 0) return 0;
  if (pageShift == 0 || pageShift >= 64) return 1;
  return ((limit - 1) >> pageShift) + 1;
}

namespace {

// How a range is cut: pages of `page` bytes, grouped into chunks of kPageChunk bytes of whole pages
// (or a single page when pages are larger) that threads claim one at a time.
struct PagePlan {
  uint64_t base = 0, limit = 0;
  uint64_t page = 0;
  uint64_t pagesPerChunk = 0, chunkBytes = 0, chunks = 0;
  // Pages that tile a read exactly are hashed kSha256Lanes at a time, side by side on one core;
  // any other shape (one page over the whole range, pages larger than a read) one at a time.
  bool tiled = false;
};

PagePlan planPages(uint64_t base, uint64_t limit, uint8_t pageShift) {
  PagePlan p;
  p.base = base;
  p.limit = limit;
  p.page = (pageShift == 0 || pageShift >= 64) ? UINT64_MAX : (uint64_t(1) << pageShift);
  p.pagesPerChunk = p.page >= kPageChunk ? 1 : kPageChunk / p.page;
  p.chunkBytes = p.pagesPerChunk * p.page;
  const uint64_t pages = pageCount(limit, pageShift);
  p.chunks = (pages + p.pagesPerChunk - 1) / p.pagesPerChunk;
  p.tiled = p.page <= kPageRead && kPageRead % p.page == 0;
  return p;
}

using PageDone = std::function<void(uint32_t index, std::span<Digest> digests)>;

// One thread's share of the work: its digests (one set per lane) and its read buffer, and the
// chunks it claims, each hashed in page order.
class ChunkHasher {
 public:
  ChunkHasher(const ByteSource& src, const PagePlan& plan, std::span<const uint8_t> types, const PageDone& pageDone)
      : src_(src), plan_(plan), types_(types), pageDone_(pageDone), lanes_(plan.tiled ? kSha256Lanes : 1) {
    for (auto& d : lanes_) {
      d.reserve(types.size());
      for (uint8_t t : types) d.emplace_back(t);
    }
    // Left uninitialised and kept for the thread's life: every byte hashed is read into it first,
    // and a fresh megabyte per executable (zeroed, or faulted in page by page) showed up in profiles
    // of bundles with many nested frameworks.
    thread_local std::unique_ptr<uint8_t[]> buffer;
    if (!buffer) buffer = std::make_unique_for_overwrite<uint8_t[]>(kPageRead);
    buffer_ = buffer.get();
  }

  // False when the source ended before the chunk did.
  bool run(uint64_t chunk) {
    const uint64_t start = chunk * plan_.chunkBytes;
    const uint64_t end = plan_.limit - start <= plan_.chunkBytes ? plan_.limit : start + plan_.chunkBytes;
    uint64_t index = chunk * plan_.pagesPerChunk;
    uint64_t pageFill = 0;
    for (uint64_t pos = start; pos < end;) {
      const size_t n = size_t(std::min<uint64_t>(kPageRead, end - pos));
      if (!src_.read(plan_.base + pos, buffer_, n)) return false;
      if (plan_.tiled)
        hashTiled(n, index);
      else
        hashOneByOne(n, pos + n == end, index, pageFill);
      pos += n;
    }
    return true;
  }

 private:
  // The n bytes read, whole pages (the last one maybe short), up to kSha256Lanes pages side by side.
  void hashTiled(size_t n, uint64_t& index) {
    for (size_t off = 0; off < n;) {
      Digest* group[kSha256Lanes];
      std::span<const uint8_t> bytes[kSha256Lanes];
      size_t count = 0;
      for (size_t at = off; count < lanes_.size() && at < n; at += size_t(plan_.page), ++count)
        bytes[count] = {buffer_ + at, size_t(std::min<uint64_t>(plan_.page, n - at))};
      for (size_t t = 0; t < types_.size(); ++t) {
        for (size_t l = 0; l < count; ++l) group[l] = &lanes_[l][t];
        Digest::updateTogether({group, count}, {bytes, count});
      }
      for (size_t l = 0; l < count; ++l) {
        pageDone_(uint32_t(index++), lanes_[l]);
        off += bytes[l].size();
      }
    }
  }

  // The n bytes read into pages that may span reads; `last` when they end the chunk, which ends
  // its last page.
  void hashOneByOne(size_t n, bool last, uint64_t& index, uint64_t& pageFill) {
    std::span<Digest> digests = lanes_[0];
    for (size_t off = 0; off < n;) {
      const size_t take = size_t(std::min<uint64_t>(n - off, plan_.page - pageFill));
      for (Digest& d : digests) d.update(buffer_ + off, take);
      off += take;
      pageFill += take;
      if (pageFill == plan_.page || (last && off == n)) {
        pageDone_(uint32_t(index++), digests);
        pageFill = 0;
      }
    }
  }

  const ByteSource& src_;
  const PagePlan& plan_;
  std::span<const uint8_t> types_;
  const PageDone& pageDone_;
  std::vector<std::vector<Digest>> lanes_;
  uint8_t* buffer_ = nullptr;
};

}  // namespace

bool hashPages(const ByteSource& src, uint64_t base, uint64_t limit, uint8_t pageShift, std::span<const uint8_t> types,
               unsigned threads, const PageDone& pageDone) {
  if (!src.contains(base, limit)) return false;
  const PagePlan plan = planPages(base, limit, pageShift);
  if (plan.chunks == 0) return true;
  // Chunks are claimed in increasing order, so the first failure in chunk order is the first in
  // page order. The calling thread's digests are made first: an unsupported type or no memory
  // throws here, before any work.
  const unsigned wanted = std::min(base::WorkPool::resolveThreads(threads), kMaxPageThreads);
  return base::parallelForEachThread(wanted, size_t(plan.chunks), [&]() -> base::IndexJob {
    auto hasher = std::make_shared<ChunkHasher>(src, plan, types, pageDone);
    return [hasher](size_t chunk) { return hasher->run(chunk); };
  });
}

}  // namespace qv::cs
