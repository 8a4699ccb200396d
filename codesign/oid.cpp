/*
 * Converts object identifiers between dotted text and DER content bytes, and compares an OpenSSL
 * object with such bytes. oidFromText checks and collects the arcs, then writes each as base-128
 * groups. oidToTextIfWellFormed reads those groups back and splits the first value into two arcs.
 * oidToText shows malformed bytes as an empty string.
 */
#include "codesign/oid.h"

#include <openssl/objects.h>

#include <cstring>
#include <limits>
#include <vector>

namespace qv::cs {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<Bytes> oidFromText(std::string_view s) {
  std::vector<uint64_t> arcs;
  size_t i = 0;
  while (true) {
    size_t start = i;
    uint64_t v = 0;
    while (i < s.size() && isDigit(s[i])) {
      uint64_t digit = static_cast<uint64_t>(s[i] - '0');
      // Rejects the digit that would push v past 64 bits, checked before multiplying so the test
      // itself cannot wrap.
      if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
      v = v * 10 + digit;
      ++i;
    }
    // An empty arc fails, so "1..2", ".1" and a trailing dot as in "1.2." give none.
    if (i == start) return std::nullopt;
    arcs.push_back(v);
    if (i == s.size()) break;
    if (s[i] != '.') return std::nullopt;
    ++i;
  }
  if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] > 39)) return std::nullopt;
  // The first two arcs are stored as arcs[0] * 40 + arcs[1], which is at most 80 + arcs[1]; this
  // keeps that sum inside 64 bits when the first arc is 2.
  if (arcs[1] > std::numeric_limits<uint64_t>::max() - 80) return std::nullopt;
  Bytes der;
  // Writes v as big-endian seven-bit groups with the high bit set on all but the last; 840 becomes
  // 0x86 0x48. Ten groups cover 64 bits.
  auto put = [&der](uint64_t v) {
    uint8_t tmp[10];
    size_t n = 0;
    do {
      tmp[n++] = static_cast<uint8_t>(v & 0x7f);
      v >>= 7;
    } while (v);
    while (n > 1) der.push_back(static_cast<uint8_t>(tmp[--n] | 0x80));
    der.push_back(tmp[0]);
  };
  // For example "1.2" gives 42, the single byte 0x2A.
  put(arcs[0] * 40 + arcs[1]);
  for (size_t k = 2; k < arcs.size(); ++k) put(arcs[k]);
  return der;
}

std::optional<std::string> oidToTextIfWellFormed(std::span<const uint8_t> der) {
  std::string out;
  uint64_t v = 0;
  bool first = true;
  for (uint8_t b : der) {
    if (v >> 57) return std::nullopt;  // the next seven bits would not fit
    v = (v << 7) | (b & 0x7f);
    if (b & 0x80) continue;
    if (first) {
      // A first value below 80 splits by 40, so 42 gives "1.2"; anything larger goes under arc 2,
      // so 100 gives "2.20".
      uint64_t a = v < 80 ? v / 40 : 2;
      out += std::to_string(a) + "." + std::to_string(v - a * 40);
      first = false;
    } else {
      out += "." + std::to_string(v);
    }
    v = 0;
  }
  // Empty input leaves first set and is checked before back(); a final byte with its high bit set
  // means the last arc never ended.
  if (first || (der.back() & 0x80)) return std::nullopt;
  return out;
}

std::string oidToText(const Bytes& der) {
  // Certificates of a verified chain were already decoded by OpenSSL; text for anything else is
  // only ever shown, so a malformed one shows as nothing rather than failing.
  return oidToTextIfWellFormed(der).value_or(std::string());
}

bool objectIs(const ASN1_OBJECT* obj, const Bytes& der) {
  if (!obj) return false;
  size_t len = OBJ_length(obj);
  const unsigned char* data = OBJ_get0_data(obj);
  // Equal lengths with equal bytes; a zero-length object matches only empty der and skips memcmp.
  return len == der.size() && data && (len == 0 || std::memcmp(data, der.data(), len) == 0);
}

}  // namespace qv::cs
