// The base64 alphabet (RFC 4648): the readers of property lists and of disk-image tables decode
// its text themselves, each with its own rules for padding and whitespace; reports write it padded.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace qv::base {

inline constexpr char kBase64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of one base64 digit, 0-63; -1 for anything that is not one ('=' and whitespace included).
constexpr int base64DigitValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Padded base64 text of the bytes.
inline std::string base64Encode(std::span<const uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  for (size_t i = 0; i < data.size(); i += 3) {
    uint32_t v = uint32_t(data[i]) << 16;
    if (i + 1 < data.size()) v |= uint32_t(data[i + 1]) << 8;
    if (i + 2 < data.size()) v |= data[i + 2];
    out += kBase64Digits[(v >> 18) & 63];
    out += kBase64Digits[(v >> 12) & 63];
    out += i + 1 < data.size() ? kBase64Digits[(v >> 6) & 63] : '=';
    out += i + 2 < data.size() ? kBase64Digits[v & 63] : '=';
  }
  return out;
}

}  // namespace qv::base
