// The base64 alphabet (RFC 4648), for the readers of property lists and of disk-image tables that
// decode its text themselves, each with its own rules for padding and whitespace.
#pragma once

namespace qv::base {

// The value of one base64 digit, 0-63; -1 for anything that is not one ('=' and whitespace included).
constexpr int base64DigitValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace qv::base
