/*
 * Finds where the resource fork, a non-empty Finder info and the appended named attributes lie in
 * an AppleDouble blob, from its big-endian entry table. Entries or attributes reaching outside the
 * data are skipped, and a damaged attribute list ends early instead of failing.
 */
#include "appledouble.h"

#include <cstdint>
#include <utility>

namespace qv::tool {

namespace {

uint32_t be32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
uint32_t be32(const std::string& d, size_t off) { return be32(reinterpret_cast<const unsigned char*>(d.data()) + off); }
uint16_t be16(const std::string& d, size_t off) {
  return uint16_t((uint32_t(static_cast<unsigned char>(d[off])) << 8) | static_cast<unsigned char>(d[off + 1]));
}

}  // namespace

// Requiring 26 bytes lets the entry count at offset 24 be read.
bool isAppleDouble(const std::string& d) { return d.size() >= 26 && be32(d, 0) == 0x00051607; }

std::vector<AttributeSpan> appleDoubleSpans(const std::string& d) {
  std::vector<AttributeSpan> out;
  if (!isAppleDouble(d)) return out;
  const size_t n = be16(d, 24);
  bool fork = false, finder = false;
  for (size_t i = 0; i < n; ++i) {
    const size_t e = 26 + 12 * i;
    if (e + 12 > d.size()) break;
    const uint32_t id = be32(d, e), off = be32(d, e + 4), len = be32(d, e + 8);
    // Comparing len with size minus off keeps off + len from overflowing.
    if (off > d.size() || len > d.size() - off) continue;
    // std::exchange returns the earlier flag, so only the first entry of id 2 or 9 counts.
    if ((id == 2 && std::exchange(fork, true)) || (id == 9 && std::exchange(finder, true))) continue;
    if (id == 2 && len > 0) out.push_back({"com.apple.ResourceFork", off, len});
    if (id != 9 || len < 32) continue;
    // Finder info is reported only when one of its 32 bytes is non-zero.
    if (d.find_first_not_of('\0', off) < size_t(off) + 32) out.push_back({"com.apple.FinderInfo", off, 32});
    const size_t h = size_t(off) + 34;  // after the Finder info and two bytes of padding
    if (h + 36 > d.size() || be32(d, h) != 0x41545452 /* ATTR */) continue;
    const uint16_t count = be16(d, h + 34);
    size_t p = h + 36;
    for (uint16_t k = 0; k < count; ++k) {
      if (p + 11 > d.size()) break;
      const uint32_t aoff = be32(d, p), alen = be32(d, p + 4);
      const uint8_t namelen = static_cast<uint8_t>(d[p + 10]);
      if (namelen == 0 || p + 11 + namelen > d.size()) break;
      std::string name = d.substr(p + 11, namelen);
      if (!name.empty() && name.back() == '\0') name.pop_back();
      if (aoff <= d.size() && alen <= d.size() - aoff && !name.empty() && name.find('\0') == std::string::npos)
        out.push_back({std::move(name), aoff, alen});
      // Records are 11 bytes plus the name, rounded up to 4: a 5-byte name gives (16+3)&~3 = 16.
      p += (11 + namelen + 3) & ~size_t(3);
    }
  }
  return out;
}

}  // namespace qv::tool
