/*
 * Maps CodeDirectory hash type numbers to stored sizes, ranks and seal keys, and computes digests
 * through OpenSSL or, for the two SHA-256 types, through the lane code that hashes several
 * messages at once. Each Digest settles its path on its first non-empty update: a lone update
 * commits it to OpenSSL, updateTogether to the lanes. Finishing resets that choice, so a Digest
 * can be reused for a new message by either path. Type 3 is hashed as full SHA-256 and only finish
 * truncates it.
 */
#include "codesign/digest.h"

#include <openssl/evp.h>

#include <utility>

#include "codesign/sha256_lanes.h"
#include "codesign/status.h"

namespace qv::cs {

bool hashTypeSupported(uint8_t type) { return type >= 1 && type <= 4; }

size_t hashTypeStoredSize(uint8_t type) {
  switch (type) {
    case 1:
      return 20;
    case 2:
      return 32;
    case 3:
      return 20;
    case 4:
      return 48;
    default:
      return 0;
  }
}

// Type 5 and unknown types rank 0, so they never make a CodeDirectory best.
int hashTypeRank(uint8_t type) {
  switch (type) {
    case 4:
      return 4;
    case 2:
      return 3;
    case 3:
      return 2;
    case 1:
      return 1;
    default:
      return 0;
  }
}

const char* hashTypeSealKey(uint8_t type) {
  switch (type) {
    case 1:
      return "hash";
    case 2:
      return "hash2";
    case 3:
      return "hash3";
    case 4:
      return "hash4";
    default:
      return "";
  }
}

// A SHA-256 message goes to OpenSSL when it is fed alone, whose code is the faster for one message
// (1.6 against 1.5 GB/s), and to the lanes when fed together with others; which one is settled by
// the first bytes of each message.
struct Digest::Ctx {
  enum class Way : uint8_t { undecided, openssl, lanes };
  EVP_MD_CTX* md = nullptr;
  Sha256State sha;
  // True only for types 2 and 3 on a processor the lane code supports.
  bool lanesPossible = false;
  Way way = Way::undecided;
  ~Ctx() { EVP_MD_CTX_free(md); }
};

// Fetched once and kept: a digest context set up with the built-in EVP_sha256() and the like looks
// its implementation up again (under a lock) on every initialisation, and code pages initialise
// one per 4 KiB page.
static const EVP_MD* mdFor(uint8_t type) {
  // A failed fetch leaves null, and the built-in method below is used instead.
  static const EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  static const EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static const EVP_MD* const sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
  switch (type) {
    case 1:
      return sha1 ? sha1 : EVP_sha1();
    case 2:
    case 3:
      return sha256 ? sha256 : EVP_sha256();
    case 4:
      return sha384 ? sha384 : EVP_sha384();
    default:
      return nullptr;
  }
}

Digest::Digest(uint8_t type) : type_(type), ctx_(std::make_unique<Ctx>()) {
  ctx_->lanesPossible = (type == 2 || type == 3) && sha256LanesAvailable();
  const EVP_MD* md = mdFor(type);
  if (!md) fail(err::signatureUnsupported, "unsupported hash type " + std::to_string(type));
  ctx_->md = EVP_MD_CTX_new();
  // The OpenSSL context is set up even when the lanes end up used, so a message can still fall
  // back to it.
  if (!ctx_->md || EVP_DigestInit_ex(ctx_->md, md, nullptr) != 1) fail(err::allocate, "digest init");
}

Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

void Digest::update(const void* data, size_t len) {
  if (!len) return;
  // Undecided becomes openssl here; once a message is on the lanes, later lone updates stay on the
  // lanes, one lane wide.
  if (ctx_->way != Ctx::Way::lanes) {
    ctx_->way = Ctx::Way::openssl;
    EVP_DigestUpdate(ctx_->md, data, len);
    return;
  }
  Sha256State* state = &ctx_->sha;
  const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(data), len);
  sha256Update({&state, 1}, {&bytes, 1});
}

void Digest::updateTogether(std::span<Digest* const> digests, std::span<const std::span<const uint8_t>> data) {
  Sha256State* states[kSha256Lanes];
  std::span<const uint8_t> bytes[kSha256Lanes];
  size_t count = 0;
  for (size_t i = 0; i < digests.size(); ++i) {
    Ctx& c = *digests[i]->ctx_;
    // Empty data goes through update, which returns early and leaves the way undecided.
    if (!c.lanesPossible || c.way == Ctx::Way::openssl || data[i].empty()) {
      digests[i]->update(data[i]);
      continue;
    }
    c.way = Ctx::Way::lanes;
    states[count] = &c.sha;
    bytes[count] = data[i];
    // Each full batch is hashed at once; the remainder, possibly none, is hashed after the loop.
    if (++count == kSha256Lanes) {
      sha256Update({states, count}, {bytes, count});
      count = 0;
    }
  }
  sha256Update({states, count}, {bytes, count});
}

Bytes Digest::finishFull() {
  // Resetting to undecided lets the next message pick its path again.
  const Ctx::Way way = std::exchange(ctx_->way, Ctx::Way::undecided);
  if (way == Ctx::Way::lanes) {
    // The OpenSSL context had no input for this message, so it is still freshly initialised and
    // needs no reset.
    Bytes out(32);
    sha256Finish(ctx_->sha, out.data());
    return out;
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_->md, out, &n);
  // Re-initialised so the next message starts clean.
  EVP_DigestInit_ex(ctx_->md, mdFor(type_), nullptr);
  return Bytes(out, out + n);
}

Bytes Digest::finish() {
  Bytes full = finishFull();
  // Only type 3 shrinks, from 32 to 20 bytes; types 1, 2 and 4 already have their stored length.
  full.resize(hashTypeStoredSize(type_));
  return full;
}

Bytes Digest::of(uint8_t type, std::span<const uint8_t> data) {
  Digest d(type);
  d.update(data);
  return d.finish();
}

Bytes Digest::fullOf(uint8_t type, std::span<const uint8_t> data) {
  Digest d(type);
  d.update(data);
  return d.finishFull();
}

std::string toHex(std::span<const uint8_t> data) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(data.size() * 2);
  for (uint8_t b : data) {
    // High nibble first: 0xa5 becomes "a5".
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

}  // namespace qv::cs
