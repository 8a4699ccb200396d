/*
 * SHA-256 compression for up to kSha256Lanes independent messages at once, using the x86 SHA
 * instructions. sha256Update first tops up each message's unfinished 64-byte tail, then queues its
 * whole blocks. updateGroup hands the queued blocks to compressLanes, which picks the compress<N>
 * instance for the lane count. sha256Finish pads the tail and compresses it on one lane. Callers
 * must check sha256LanesAvailable first, because compressLanes aborts where the instructions are
 * not compiled in.
 */
#include "codesign/sha256_lanes.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define QV_SHA256_LANES 1
#endif

namespace qv::cs {

namespace {

// The SHA-256 initial hash values; reset copies them into h.
constexpr uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

std::atomic<bool> enabled{true};

#if QV_SHA256_LANES

// The 64 SHA-256 round constants, four per 16-byte aligned load in compress.
alignas(16) constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// `blocks` 64-byte blocks of each of N messages. The instructions keep the eight words as two
// registers, (A,B,E,F) and (C,D,G,H); every loop below has a bound known at compile time, so the
// lanes' instructions interleave and each waits on its own lane only.
template <int N>
__attribute__((target("sha,sse4.1"))) void compress(Sha256State* const* states, const uint8_t* const* data,
                                                    size_t blocks) {
  // Shuffle mask that reverses the bytes of each 32-bit word, since SHA-256 reads message words
  // big-endian.
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i abef[N], cdgh[N];
#pragma GCC unroll 4
  for (int l = 0; l < N; ++l) {
    const __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(states[l]->h)), 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(states[l]->h + 4)), 0x1B);
    abef[l] = _mm_alignr_epi8(abcd, efgh, 8);
    cdgh[l] = _mm_blend_epi16(efgh, abcd, 0xF0);
  }
  for (size_t b = 0; b < blocks; ++b) {
    // w[l] is a ring of four vectors holding lane l's last sixteen schedule words.
    __m128i savedAbef[N], savedCdgh[N], w[N][4];
#pragma GCC unroll 4
    for (int l = 0; l < N; ++l) {
      savedAbef[l] = abef[l];
      savedCdgh[l] = cdgh[l];
      const uint8_t* block = data[l] + 64 * b;
#pragma GCC unroll 4
      for (int i = 0; i < 4; ++i)
        w[l][i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * size_t(i))), byteSwap);
    }
#pragma GCC unroll 16
    // Sixteen steps of four rounds each make the 64 rounds; from step 4 on, w[l][r & 3] is
    // overwritten with schedule words 4r..4r+3.
    for (int r = 0; r < 16; ++r) {
      const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * size_t(r)));
#pragma GCC unroll 4
      for (int l = 0; l < N; ++l) {
        __m128i& words = w[l][r & 3];
        if (r >= 4) {
          // The next four schedule words from the sixteen before them.
          const __m128i partial = _mm_sha256msg1_epu32(words, w[l][(r + 1) & 3]);
          const __m128i shifted = _mm_alignr_epi8(w[l][(r + 3) & 3], w[l][(r + 2) & 3], 4);
          words = _mm_sha256msg2_epu32(_mm_add_epi32(partial, shifted), w[l][(r + 3) & 3]);
        }
        const __m128i m = _mm_add_epi32(words, k);
        cdgh[l] = _mm_sha256rnds2_epu32(cdgh[l], abef[l], m);
        // Each sha256rnds2 does two rounds; shuffle 0x0E moves the upper two message-plus-constant
        // sums down for the second pair.
        abef[l] = _mm_sha256rnds2_epu32(abef[l], cdgh[l], _mm_shuffle_epi32(m, 0x0E));
      }
    }
#pragma GCC unroll 4
    // Feed-forward: the block's result is added to the chaining value it started from.
    for (int l = 0; l < N; ++l) {
      abef[l] = _mm_add_epi32(abef[l], savedAbef[l]);
      cdgh[l] = _mm_add_epi32(cdgh[l], savedCdgh[l]);
    }
  }
#pragma GCC unroll 4
  for (int l = 0; l < N; ++l) {
    const __m128i feba = _mm_shuffle_epi32(abef[l], 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh[l], 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(states[l]->h), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(states[l]->h + 4), _mm_alignr_epi8(dchg, feba, 8));
  }
}

// Any count other than 1 to 4 aborts, so callers never pass more than kSha256Lanes states.
void compressLanes(Sha256State* const* states, const uint8_t* const* data, size_t count, size_t blocks) {
  switch (count) {
    case 1:
      return compress<1>(states, data, blocks);
    case 2:
      return compress<2>(states, data, blocks);
    case 3:
      return compress<3>(states, data, blocks);
    case 4:
      return compress<4>(states, data, blocks);
    default:
      std::abort();
  }
}

bool processorHasLanes() {
  unsigned a, b, c, d;
  // CPUID leaf 1 must report SSE4.1 and SSSE3, and leaf 7 must report the SHA extensions.
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSE4_1) || !(c & bit_SSSE3)) return false;
  return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_SHA);
}

#else

void compressLanes(Sha256State* const*, const uint8_t* const*, size_t, size_t) { std::abort(); }
bool processorHasLanes() { return false; }

#endif

// Up to kSha256Lanes messages, each already past its unfinished block: whole blocks of all of them
// together for as long as all have some, then of those left, and so on.
void updateGroup(Sha256State** states, const uint8_t** data, size_t* blocks, size_t count) {
  // Example with blocks {3, 5, 5, 1}: common is 1, so all four lanes compress one block. The lane
  // with 1 is dropped and the rest keep {2, 4, 4}. Three lanes then do 2 blocks, and the last two
  // do 2 more.
  while (count > 0) {
    size_t common = blocks[0];
    for (size_t i = 1; i < count; ++i) common = std::min(common, blocks[i]);
    if (common > 0) compressLanes(states, data, count, common);
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i) {
      if (blocks[i] == common) continue;
      states[kept] = states[i];
      data[kept] = data[i] + 64 * common;
      blocks[kept] = blocks[i] - common;
      ++kept;
    }
    count = kept;
  }
}

}  // namespace

void Sha256State::reset() {
  std::memcpy(h, kInitial, sizeof h);
  tailLength = 0;
  length = 0;
}

bool sha256LanesAvailable() {
  // The CPUID probe runs once, at the first call; later calls only read the runtime switch.
  static const bool hardware = processorHasLanes();
  return hardware && enabled.load(std::memory_order_relaxed);
}

void setSha256LanesEnabled(bool on) { enabled.store(on, std::memory_order_relaxed); }

void sha256Update(std::span<Sha256State* const> states, std::span<const std::span<const uint8_t>> data) {
  Sha256State* group[kSha256Lanes];
  const uint8_t* next[kSha256Lanes];
  size_t blocks[kSha256Lanes];
  size_t count = 0;
  for (size_t i = 0; i < states.size(); ++i) {
    Sha256State& s = *states[i];
    const uint8_t* p = data[i].data();
    size_t n = data[i].size();
    s.length += n;
    // Input first completes a pending tail. If the tail is still short, every byte went into it (n
    // is now 0) and the message has no whole blocks to queue.
    if (s.tailLength > 0) {
      const size_t take = std::min<size_t>(n, 64 - s.tailLength);
      std::memcpy(s.tail + s.tailLength, p, take);
      s.tailLength += uint32_t(take);
      p += take;
      n -= take;
      if (s.tailLength < 64) continue;
      Sha256State* one = &s;
      const uint8_t* block = s.tail;
      compressLanes(&one, &block, 1, 1);
      s.tailLength = 0;
    }
    // The trailing partial bytes are saved into tail now. Only whole blocks are queued, and they
    // are read later straight from the caller's buffer, so that buffer must stay valid for the
    // rest of the call. Each state should appear only once per call, since its queued blocks are
    // hashed after the later entries are handled.
    if (n % 64) {
      std::memcpy(s.tail, p + n - n % 64, n % 64);
      s.tailLength = uint32_t(n % 64);
    }
    if (n < 64) continue;
    group[count] = &s;
    next[count] = p;
    blocks[count] = n / 64;
    if (++count == kSha256Lanes) {
      updateGroup(group, next, blocks, count);
      count = 0;
    }
  }
  updateGroup(group, next, blocks, count);
}

void sha256Finish(Sha256State& s, uint8_t out[32]) {
  uint8_t last[128] = {};
  std::memcpy(last, s.tail, s.tailLength);
  last[s.tailLength] = 0x80;
  // The 0x80 byte and the 8-byte length need 9 bytes. A tail of 55 bytes fits in one block (55 + 9
  // = 64); a tail of 56 needs two.
  const size_t blocks = s.tailLength + 9 <= 64 ? 1 : 2;
  const uint64_t bits = s.length * 8;
  // The message length in bits goes big-endian into the last 8 bytes of the final block.
  for (int i = 0; i < 8; ++i) last[blocks * 64 - 1 - i] = uint8_t(bits >> (8 * i));
  Sha256State* one = &s;
  const uint8_t* block = last;
  compressLanes(&one, &block, 1, blocks);
  for (size_t i = 0; i < 8; ++i) {
    out[4 * i] = uint8_t(s.h[i] >> 24);
    out[4 * i + 1] = uint8_t(s.h[i] >> 16);
    out[4 * i + 2] = uint8_t(s.h[i] >> 8);
    out[4 * i + 3] = uint8_t(s.h[i]);
  }
  // Reset so the same state can start a new message right away.
  s.reset();
}

}  // namespace qv::cs
