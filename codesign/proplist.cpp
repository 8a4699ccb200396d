#include "codesign/proplist.h"

#include <cstring>
#include <limits>
#include <vector>

#include "base/file.h"

namespace qv::cs {

namespace {

bool readBE(std::span<const uint8_t> b, uint64_t at, unsigned size, uint64_t& out) {
  if (size == 0 || size > 8 || at > b.size() || b.size() - at < size) return false;
  out = 0;
  for (unsigned i = 0; i < size; ++i) out = (out << 8) | b[at + i];
  return true;
}

}  // namespace

bool binaryPlistHasNulString(std::span<const uint8_t> b) {
  constexpr size_t kHeader = 8, kTrailer = 32;
  if (b.size() < kHeader + kTrailer) return true;
  const uint64_t trailer = b.size() - kTrailer;
  const unsigned offsetSize = b[trailer + 6];
  uint64_t count = 0, tableOffset = 0;
  if (!readBE(b, trailer + 8, 8, count) || !readBE(b, trailer + 24, 8, tableOffset)) return true;
  if (offsetSize < 1 || offsetSize > 8 || tableOffset < kHeader || tableOffset > trailer) return true;
  if (count > (trailer - tableOffset) / offsetSize) return true;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t off = 0;
    if (!readBE(b, tableOffset + i * offsetSize, offsetSize, off)) return true;
    if (off < kHeader || off >= tableOffset) return true;
    const uint8_t marker = b[off];
    const unsigned type = marker >> 4;
    if (type != 5 && type != 6 && type != 7) continue;  // ASCII, UTF-16 and UTF-8 strings
    uint64_t length = marker & 0xF;
    uint64_t at = off + 1;
    if (length == 0xF) {
      if (at >= b.size() || (b[at] >> 4) != 1) return true;
      const unsigned size = 1u << (b[at] & 0xF);
      if (!readBE(b, at + 1, size, length)) return true;
      at += 1 + size;
    }
    const uint64_t unit = type == 6 ? 2 : 1;
    if (at > tableOffset || length > (tableOffset - at) / unit) return true;
    for (uint64_t k = 0; k < length; ++k) {
      if (unit == 1 ? b[at + k] == 0 : (b[at + 2 * k] == 0 && b[at + 2 * k + 1] == 0)) return true;
    }
  }
  return false;
}

plist_t parsePropertyList(std::span<const uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return nullptr;
  const char* data = reinterpret_cast<const char*>(bytes.data());
  const auto size = static_cast<uint32_t>(bytes.size());
  if (plist_is_binary(data, size) && binaryPlistHasNulString(bytes)) return nullptr;
  plist_t root = nullptr;
  plist_from_memory(data, size, &root);
  return root;
}

bool isTrue(plist_t node) {
  if (!isType(node, PLIST_BOOLEAN)) return false;
  uint8_t value = 0;
  plist_get_bool_val(node, &value);
  return value != 0;
}

std::string stringValue(plist_t node) {
  if (!isType(node, PLIST_STRING)) return {};
  uint64_t length = 0;
  const char* p = plist_get_string_ptr(node, &length);
  return p ? std::string(p, length) : std::string();
}

Bytes dataValue(plist_t node) {
  if (!isType(node, PLIST_DATA)) return {};
  uint64_t length = 0;
  const char* p = plist_get_data_ptr(node, &length);
  if (!p) return {};
  return Bytes(reinterpret_cast<const uint8_t*>(p), reinterpret_cast<const uint8_t*>(p) + length);
}

PlistPtr parseDictionary(std::span<const uint8_t> bytes) {
  PlistPtr root(parsePropertyList(bytes));
  if (root && plist_get_node_type(root.get()) != PLIST_DICT) root.reset();
  return root;
}

PlistPtr loadInfoDictionary(const std::string& path) {
  if (path.empty()) return PlistPtr();
  std::vector<uint8_t> data;
  if (base::readFileWithMaxSize(path, kMaxInfoPlistSize, &data) != 0) return PlistPtr();
  return parseDictionary(data);
}

}  // namespace qv::cs
