// Minimal DER reading and writing for the CMS code: just enough to see the signed attributes
// exactly as a signer stored them, and to write the structures our signer emits.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qv::cs::der {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kInteger = 0x02, kBitString = 0x03, kOctetString = 0x04, kNull = 0x05, kOid = 0x06,
                         kUtf8 = 0x0c, kUtcTime = 0x17, kGeneralizedTime = 0x18, kSequence = 0x30, kSet = 0x31;
inline constexpr uint8_t context(unsigned n, bool constructed = true) {
  return static_cast<uint8_t>(0x80 | (constructed ? 0x20 : 0) | n);
}

struct Tlv {
  uint8_t tag = 0;
  std::span<const uint8_t> whole;  // header and content
  std::span<const uint8_t> content;
};

// Walks the elements of one level. Low tag numbers only; definite lengths, and the indefinite
// lengths (BER) that the platform's signer uses for the outer CMS layers. Anything else, or a
// length running past the end, stops the walk as malformed.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data, int depth = 0) : rest_(data), depth_(depth) {}
  bool atEnd() const { return rest_.empty() || bad_; }
  bool bad() const { return bad_; }

  std::optional<Tlv> next() {
    if (bad_ || rest_.empty()) return std::nullopt;
    if (rest_.size() < 2 || (rest_[0] & 0x1f) == 0x1f) return fail();
    size_t pos = 2;
    size_t len = rest_[1];
    if (len == 0x80) {
      // Indefinite: constructed only; the content runs to the matching end-of-contents.
      if (!(rest_[0] & 0x20) || depth_ >= kMaxDepth) return fail();
      Reader inner(rest_.subspan(pos), depth_ + 1);
      size_t used = 0;
      for (;;) {
        if (inner.rest_.size() >= 2 && inner.rest_[0] == 0 && inner.rest_[1] == 0) break;
        auto t = inner.next();
        if (!t) return fail();
        used += t->whole.size();
      }
      Tlv t{rest_[0], rest_.subspan(0, pos + used + 2), rest_.subspan(pos, used)};
      rest_ = rest_.subspan(pos + used + 2);
      return t;
    }
    if (len & 0x80) {
      size_t n = len & 0x7f;
      if (n > 4 || rest_.size() < 2 + n) return fail();
      len = 0;
      for (size_t i = 0; i < n; ++i) len = (len << 8) | rest_[2 + i];
      pos += n;
    }
    if (len > rest_.size() - pos) return fail();
    Tlv t{rest_[0], rest_.subspan(0, pos + len), rest_.subspan(pos, len)};
    rest_ = rest_.subspan(pos + len);
    return t;
  }
  // The next element if it carries `tag`; otherwise nothing and the position is kept.
  std::optional<Tlv> optional(uint8_t tag) {
    if (bad_ || rest_.empty() || rest_[0] != tag) return std::nullopt;
    return next();
  }
  std::optional<Tlv> expect(uint8_t tag) {
    auto t = next();
    if (!t || t->tag != tag) return fail();
    return t;
  }
  int depth() const { return depth_; }

  static constexpr int kMaxDepth = 32;

 private:
  std::optional<Tlv> fail() {
    bad_ = true;
    return std::nullopt;
  }
  std::span<const uint8_t> rest_;
  int depth_;
  bool bad_ = false;
};

// DER contents (without tag and length) of the object identifiers the CMS code uses.
namespace oid {
inline constexpr uint8_t kOidData[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01};
inline constexpr uint8_t kOidSignedData[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02};
inline constexpr uint8_t kOidContentType[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x03};
inline constexpr uint8_t kOidMessageDigest[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x04};
inline constexpr uint8_t kOidSigningTime[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x05};
inline constexpr uint8_t kOidTimestampToken[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x10, 0x02, 0x0e};
inline constexpr uint8_t kOidTstInfo[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x10, 0x01, 0x04};
inline constexpr uint8_t kOidAgilityV1[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x63, 0x64, 0x09, 0x01};
inline constexpr uint8_t kOidAgilityV2[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x63, 0x64, 0x09, 0x02};
inline constexpr uint8_t kOidSha1[] = {0x2b, 0x0e, 0x03, 0x02, 0x1a};
inline constexpr uint8_t kOidSha256[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
inline constexpr uint8_t kOidSha384[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02};
inline constexpr uint8_t kOidSha512[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03};

inline constexpr uint8_t kOidRsaEncryption[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
inline constexpr uint8_t kOidEcdsaSha256[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02};
// The digest OID under which hash agility v2 lists a CodeDirectory of this type.
inline std::span<const uint8_t> agilityOidFor(uint8_t hashType) {
  switch (hashType) {
    case 1:
      return kOidSha1;
    case 2:
    case 3:
      return kOidSha256;
    case 4:
      return kOidSha384;
    default:
      return {};
  }
}

}  // namespace oid

inline Bytes tlv(uint8_t tag, std::span<const uint8_t> content) {
  Bytes out{tag};
  size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    uint8_t lenBytes[8];
    int k = 0;
    for (size_t v = n; v; v >>= 8) lenBytes[k++] = static_cast<uint8_t>(v & 0xff);
    out.push_back(static_cast<uint8_t>(0x80 | k));
    while (k) out.push_back(lenBytes[--k]);
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

inline Bytes concat(std::initializer_list<std::span<const uint8_t>> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes seq(std::initializer_list<std::span<const uint8_t>> parts) { return tlv(kSequence, concat(parts)); }

// Re-encodes an element with definite, minimal lengths and its elements in the stored order:
// what a decoder that keeps the order produces when it encodes the value again. For DER input
// the result is the input. Empty when the element is malformed.
inline std::optional<Bytes> reencodeKeepingOrder(const Tlv& t, int depth = 0) {
  if (!(t.tag & 0x20)) return tlv(t.tag, t.content);
  if (depth >= Reader::kMaxDepth) return std::nullopt;
  Bytes body;
  Reader r(t.content, depth + 1);
  while (!r.atEnd()) {
    auto e = r.next();
    if (!e) return std::nullopt;
    auto enc = reencodeKeepingOrder(*e, depth + 1);
    if (!enc) return std::nullopt;
    body.insert(body.end(), enc->begin(), enc->end());
  }
  if (r.bad()) return std::nullopt;
  return tlv(t.tag, body);
}

// DER SET OF: elements sorted by their encodings.
inline Bytes setOf(std::vector<Bytes> elements) {
  std::sort(elements.begin(), elements.end());
  Bytes body;
  for (auto& e : elements) body.insert(body.end(), e.begin(), e.end());
  return tlv(kSet, body);
}

}  // namespace qv::cs::der
