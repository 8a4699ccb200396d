// Streaming digests for the hash types a CodeDirectory can name, on OpenSSL's accelerated code, or
// for SHA-256 on the processor's own instructions several messages at a time (sha256_lanes.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qv::cs {

using Bytes = std::vector<uint8_t>;

// CodeDirectory hashType values.
enum class HashType : uint8_t { none = 0, sha1 = 1, sha256 = 2, sha256Truncated = 3, sha384 = 4, sha512 = 5 };

// True for the four types the verifier can hash (1-4).
bool hashTypeSupported(uint8_t type);
// Bytes stored per hash in a CodeDirectory (20, 32, 20, 48); 0 when unsupported.
size_t hashTypeStoredSize(uint8_t type);
// Rank for choosing the "best" CodeDirectory: sha384 > sha256 > sha256Truncated > sha1; 0 = never best.
int hashTypeRank(uint8_t type);
// Key of a resource seal digest in files2: "hash", "hash2", "hash3", "hash4".
const char* hashTypeSealKey(uint8_t type);

class Digest {
 public:
  // Throws CSError(signatureUnsupported) for a type it cannot compute.
  explicit Digest(uint8_t type);
  ~Digest();
  Digest(Digest&&) noexcept;
  Digest& operator=(Digest&&) noexcept;
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void update(const void* data, size_t len);
  void update(std::span<const uint8_t> data) { update(data.data(), data.size()); }
  // digests[i]->update(data[i]) for every i (each digest at most once): independent messages, such
  // as code pages or files, hash several per core this way.
  static void updateTogether(std::span<Digest* const> digests, std::span<const std::span<const uint8_t>> data);
  // The stored form: truncated to 20 bytes for sha256Truncated. Resets for reuse.
  Bytes finish();
  // The untruncated form (full SHA-256 for type 3), as cdhashes use. Resets for reuse.
  Bytes finishFull();
  uint8_t type() const { return type_; }

  static Bytes of(uint8_t type, std::span<const uint8_t> data);
  static Bytes fullOf(uint8_t type, std::span<const uint8_t> data);

 private:
  uint8_t type_;
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

std::string toHex(std::span<const uint8_t> data);

}  // namespace qv::cs
