// Page hashing on several threads: every page hashed once and right, and the reported failure the
// first in page order whatever the thread count and whichever thread meets its failure first; then
// the same through the verifier, on a real multi-megabyte Mach-O tampered far into its code.
#include "codesign/pages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "codesign/staticcode.h"
#include "signing/signer.h"
#include "support/codesign_fixtures.h"

using namespace qv::cs;
using qvtest::ByteVec;

namespace {

const unsigned kThreadCounts[] = {1, 2, 3, 8};

ByteVec pattern(size_t size) {
  ByteVec b(size);
  uint32_t x = 2463534242u;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = uint8_t(x);
  }
  return b;
}

// A source that throws a read error, or ends, at a given offset: a file failing or shrinking
// while it is hashed.
class FaultySource : public ByteSource {
 public:
  FaultySource(const ByteVec& data, uint64_t throwAt, uint64_t endAt) : mem_(data), throwAt_(throwAt), endAt_(endAt) {}
  uint64_t size() const override { return mem_.size(); }
  bool read(uint64_t off, void* buf, size_t len) const override {
    if (off <= throwAt_ && throwAt_ < off + len) fail(err::errnoBase + 5, "read failed at " + std::to_string(throwAt_));
    if (off + len > endAt_) return false;
    return mem_.read(off, buf, len);
  }

 private:
  MemorySource mem_;
  uint64_t throwAt_, endAt_;
};

TEST(PageHashing, EveryPageHashedOnceWithEachTypeWhateverTheThreadCount) {
  struct Case {
    const char* name;
    size_t size;
    uint8_t shift;
  };
  const Case cases[] = {
      {"4 KiB pages, partial last page", 5 * kPageChunk + 1234, 12},
      {"16 KiB pages, whole chunks only", 3 * kPageChunk, 14},
      {"pages larger than a chunk", 2 * kPageChunk * 2 + 77, 21},
      {"one page over the whole range", 3 * kPageChunk + 5, 0},
      {"smaller than one chunk", 10000, 12},
  };
  const std::vector<uint8_t> types{1, 2};
  for (const Case& c : cases) {
    const ByteVec data = pattern(c.size + 100);  // the range starts 100 bytes in
    MemorySource src(data);
    const uint64_t pages = pageCount(c.size, c.shift);
    for (unsigned threads : kThreadCounts) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      std::vector<std::vector<Bytes>> seen(pages);
      std::mutex m;
      ASSERT_TRUE(hashPages(src, 100, c.size, c.shift, types, threads, [&](uint32_t index, std::span<Digest> d) {
        std::vector<Bytes> h{d[0].finish(), d[1].finish()};
        std::lock_guard lock(m);
        ASSERT_LT(index, pages);
        EXPECT_TRUE(seen[index].empty()) << "page " << index << " twice";
        seen[index] = std::move(h);
      }));
      const uint64_t page = c.shift ? uint64_t(1) << c.shift : c.size;
      for (uint64_t i = 0; i < pages; ++i) {
        const size_t from = size_t(100 + i * page), len = size_t(std::min<uint64_t>(page, c.size - i * page));
        std::span<const uint8_t> bytes(data.data() + from, len);
        ASSERT_EQ(seen[i].size(), 2u) << "page " << i << " never hashed";
        EXPECT_EQ(seen[i][0], Digest::of(1, bytes)) << "page " << i;
        EXPECT_EQ(seen[i][1], Digest::of(2, bytes)) << "page " << i;
      }
    }
  }
  ByteVec small = pattern(100);
  MemorySource src(small);
  EXPECT_FALSE(hashPages(src, 50, 51, 12, std::vector<uint8_t>{2}, 2, [](uint32_t, std::span<Digest>) {}));
  EXPECT_TRUE(hashPages(src, 100, 0, 12, std::vector<uint8_t>{2}, 2, [](uint32_t, std::span<Digest>) { FAIL(); }));
}

// Failures planted at several places; the one a run in page order meets first must be reported.
// The earliest failing page is made slow, so with several threads a later one fails first in time.
TEST(PageHashing, FirstFailureInPageOrderWinsWhicheverThreadSeesItFirst) {
  constexpr uint64_t kSize = 12 * kPageChunk + 300;
  constexpr uint64_t kPagesPerChunk = kPageChunk / 4096;
  const uint64_t none = UINT64_MAX;
  struct Case {
    const char* name;
    std::set<uint32_t> badPages;
    uint64_t throwAt, endAt;  // offsets where reads fail or the file ends
    std::string expected;     // what is thrown; empty: hashPages returns false
  };
  const Case cases[] = {
      {"two bad pages far apart",
       {uint32_t(2 * kPagesPerChunk + 7), uint32_t(11 * kPagesPerChunk)},
       none,
       none,
       "page " + std::to_string(2 * kPagesPerChunk + 7)},
      {"two bad pages in one chunk",
       {uint32_t(9 * kPagesPerChunk + 3), uint32_t(9 * kPagesPerChunk + 1)},
       none,
       none,
       "page " + std::to_string(9 * kPagesPerChunk + 1)},
      {"bad last partial page",
       {uint32_t(12 * kPagesPerChunk)},
       none,
       none,
       "page " + std::to_string(12 * kPagesPerChunk)},
      {"read error before a bad page",
       {uint32_t(10 * kPagesPerChunk)},
       5 * kPageChunk + 10,
       none,
       "read failed at " + std::to_string(5 * kPageChunk + 10)},
      {"bad page before a read error",
       {uint32_t(3 * kPagesPerChunk)},
       5 * kPageChunk + 10,
       none,
       "page " + std::to_string(3 * kPagesPerChunk)},
      {"file ends before a bad page", {uint32_t(11 * kPagesPerChunk)}, none, 7 * kPageChunk, ""},
      {"bad page before the file ends",
       {uint32_t(4 * kPagesPerChunk + 2)},
       none,
       7 * kPageChunk,
       "page " + std::to_string(4 * kPagesPerChunk + 2)},
  };
  const ByteVec data = pattern(kSize);
  for (const Case& c : cases) {
    FaultySource src(data, c.throwAt, c.endAt);
    for (unsigned threads : kThreadCounts) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      const uint32_t first = *c.badPages.begin();
      auto pageDone = [&](uint32_t index, std::span<Digest> d) {
        d[0].finish();
        if (!c.badPages.count(index)) return;
        if (index == first) std::this_thread::sleep_for(std::chrono::milliseconds(30));
        fail(err::signatureFailed, "page " + std::to_string(index));
      };
      std::string got;
      try {
        if (hashPages(src, 0, kSize, 12, std::vector<uint8_t>{2}, threads, pageDone)) got = "(no failure)";
      } catch (const CSError& e) {
        got = e.detail();
      }
      EXPECT_EQ(got, c.expected);
    }
  }
}

// The verifier over a real executable of several megabytes, signed by our signer (whose page
// hashes come from the same parallel code): it verifies, and a page tampered far into the code is
// reported the same way on one thread as on several, even with a second tampered page after it.
TEST(PageHashing, VerifierReportsTheSameTamperedPageOnAnyThreadCount) {
  qvtest::ScratchDir dir;
  qvtest::linkMachO(dir.path(), "arm64", qvtest::sampleProgram(3 * 1024 * 1024), dir / "big");
  SignOptions o;
  o.identifier = "com.example.big";
  o.hashTypes = {1, 2};
  const ByteVec signedImage = signMachOImage(qvtest::readFileBytes(dir / "big"), o);
  ASSERT_GT(signedImage.size(), 12 * kPageChunk);

  auto check = [&](const ByteVec& img, unsigned threads) {
    auto code = CodeFile::openMemory(std::make_shared<MemorySource>(img));
    auto rep = code->rep(0);
    CoreOptions core;
    core.threads = threads;
    try {
      validateCore(*rep, core);
      return std::string("valid");
    } catch (const CSError& e) {
      return std::to_string(e.code()) + " " + e.detail();
    }
  };
  for (unsigned threads : kThreadCounts) EXPECT_EQ(check(signedImage, threads), "valid") << threads << " threads";

  const uint64_t codeEnd = readSlice(MemorySource(signedImage), 0, signedImage.size()).codeSignature->offset;
  ByteVec tampered = signedImage;
  const uint64_t farPage = (codeEnd - 3 * kPageChunk) / 4096;
  tampered[farPage * 4096 + 17] ^= 1;
  tampered[codeEnd - 5] ^= 1;  // the last page, in a later chunk
  const std::string expected =
      std::to_string(err::signatureFailed) + " code page " + std::to_string(farPage) + " does not match its hash";
  for (unsigned threads : kThreadCounts) EXPECT_EQ(check(tampered, threads), expected) << threads << " threads";

  // Through the whole file check too, which runs on every core.
  qvtest::saveBytes(dir / "tampered", tampered, 0755);
  std::string detail;
  EXPECT_EQ(checkStaticValidity(dir / "tampered", kSecCSCheckAllArchitectures | kSecCSStrictValidate, &detail),
            err::signatureFailed);
  EXPECT_EQ(detail, "code page " + std::to_string(farPage) + " does not match its hash");
}

}  // namespace
