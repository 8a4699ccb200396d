#include "codesign/pages.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/workpool.h"
#include "codesign/sha256_lanes.h"

namespace qv::cs {

uint64_t pageCount(uint64_t limit, uint8_t pageShift) {
  if (limit == 0) return 0;
  if (pageShift == 0 || pageShift >= 64) return 1;
  return ((limit - 1) >> pageShift) + 1;
}

namespace {

// The first failure in page order among the chunks run so far. Chunks are claimed in increasing
// order, so once chunk k has failed no chunk after it needs to run, and every chunk before it
// still does: the winner is the one a run in order would have met.
class FirstFailure {
 public:
  uint64_t chunk() const { return chunk_.load(std::memory_order_acquire); }
  void record(uint64_t chunk, std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    if (chunk >= chunk_.load(std::memory_order_relaxed)) return;
    error_ = std::move(error);  // null: the file ended early
    chunk_.store(chunk, std::memory_order_release);
  }
  bool failed() const { return chunk() != UINT64_MAX; }
  const std::exception_ptr& error() const { return error_; }

 private:
  std::mutex mutex_;
  std::atomic<uint64_t> chunk_{UINT64_MAX};
  std::exception_ptr error_;
};

}  // namespace

// Planning, the lanes and the threads in one body: past the complexity ceiling until they are split.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
bool hashPages(const ByteSource& src, uint64_t base, uint64_t limit, uint8_t pageShift, std::span<const uint8_t> types,
               unsigned threads, const std::function<void(uint32_t index, std::span<Digest> digests)>& pageDone) {
  if (!src.contains(base, limit)) return false;
  const uint64_t pages = pageCount(limit, pageShift);
  if (pages == 0) return true;
  const uint64_t page = (pageShift == 0 || pageShift >= 64) ? UINT64_MAX : (uint64_t(1) << pageShift);
  // A chunk is kPageChunk bytes of whole pages, or a single page when pages are larger.
  const uint64_t pagesPerChunk = page >= kPageChunk ? 1 : kPageChunk / page;
  const uint64_t chunkBytes = pagesPerChunk * page;
  const uint64_t chunks = (pages + pagesPerChunk - 1) / pagesPerChunk;

  std::atomic<uint64_t> next{0};
  FirstFailure failure;

  // Pages that tile a read exactly are hashed kSha256Lanes at a time, side by side on one core;
  // any other shape (one page over the whole range, pages larger than a read) one at a time.
  const bool tiled = page <= kPageRead && kPageRead % page == 0;

  // One chunk, in page order, into this thread's digests (one set per lane) and buffer.
  auto runChunk = [&](uint64_t c, std::span<std::vector<Digest>> lanes, uint8_t* buffer) {
    const uint64_t start = c * chunkBytes;
    const uint64_t end = limit - start <= chunkBytes ? limit : start + chunkBytes;
    uint64_t index = c * pagesPerChunk;
    uint64_t pageFill = 0;
    for (uint64_t pos = start; pos < end;) {
      const size_t n = size_t(std::min<uint64_t>(kPageRead, end - pos));
      if (!src.read(base + pos, buffer, n)) {
        failure.record(c, nullptr);
        return;
      }
      if (tiled) {
        for (size_t off = 0; off < n;) {
          Digest* group[kSha256Lanes];
          std::span<const uint8_t> bytes[kSha256Lanes];
          size_t count = 0;
          for (size_t at = off; count < lanes.size() && at < n; at += size_t(page), ++count)
            bytes[count] = {buffer + at, size_t(std::min<uint64_t>(page, n - at))};
          for (size_t t = 0; t < types.size(); ++t) {
            for (size_t l = 0; l < count; ++l) group[l] = &lanes[l][t];
            Digest::updateTogether({group, count}, {bytes, count});
          }
          for (size_t l = 0; l < count; ++l) {
            pageDone(uint32_t(index++), lanes[l]);
            off += bytes[l].size();
          }
        }
        pos += n;
        continue;
      }
      std::span<Digest> digests = lanes[0];
      for (size_t off = 0; off < n;) {
        const size_t take = size_t(std::min<uint64_t>(n - off, page - pageFill));
        for (Digest& d : digests) d.update(buffer + off, take);
        off += take;
        pageFill += take;
        if (pageFill == page || pos + off == end) {
          pageDone(uint32_t(index++), digests);
          pageFill = 0;
        }
      }
      pos += n;
    }
  };
  auto work = [&](std::span<std::vector<Digest>> lanes, uint8_t* buffer) {
    for (;;) {
      const uint64_t c = next.fetch_add(1, std::memory_order_relaxed);
      if (c >= chunks || c > failure.chunk()) return;
      try {
        runChunk(c, lanes, buffer);
      } catch (...) {
        failure.record(c, std::current_exception());
      }
    }
  };
  auto digestsFor = [&] {
    std::vector<std::vector<Digest>> lanes(tiled ? kSha256Lanes : 1);
    for (auto& d : lanes) {
      d.reserve(types.size());
      for (uint8_t t : types) d.emplace_back(t);
    }
    return lanes;
  };

  // The calling thread's digests and buffer: an unsupported type or no memory throws here,
  // before any work. Its buffer is left uninitialised and kept for the thread's life: every byte
  // hashed is read into it first, and a fresh megabyte per executable (zeroed, or faulted in page
  // by page) showed up in profiles of bundles with many nested frameworks.
  std::vector<std::vector<Digest>> own = digestsFor();
  thread_local std::unique_ptr<uint8_t[]> ownBuffer;
  if (!ownBuffer) ownBuffer = std::make_unique_for_overwrite<uint8_t[]>(kPageRead);
  const uint64_t wanted = std::min<uint64_t>({base::WorkPool::resolveThreads(threads), kMaxPageThreads, chunks});
  std::vector<std::thread> helpers;
  for (uint64_t i = 1; i < wanted; ++i) {
    try {
      helpers.emplace_back([&] {
        std::vector<std::vector<Digest>> mine;
        std::unique_ptr<uint8_t[]> buffer;
        try {
          mine = digestsFor();
          buffer = std::make_unique_for_overwrite<uint8_t[]>(kPageRead);
        } catch (...) {
          return;  // the threads that could start take its share
        }
        work(mine, buffer.get());
      });
    } catch (const std::system_error&) {
      break;  // no more threads to be had: fewer do the work
    }
  }
  work(own, ownBuffer.get());
  for (std::thread& t : helpers) t.join();
  if (!failure.failed()) return true;
  if (failure.error()) std::rethrow_exception(failure.error());
  return false;
}

}  // namespace qv::cs
