/*
 * Reads and builds the big-endian containers of a code signature. SuperBlob checks an embedded
 * signature's header, its index and each entry's bounds once, in its constructor, so that
 * component() can follow offsets without checking them again. makeSuperBlob and makeBlobWrapper
 * build the same layouts. CodeDirectory checks only its magic and length when constructed;
 * checkIntegrity then checks version, strings, hash arrays, scatter vector and page count. The
 * slot accessors bound-check their own reads, and the cdhash is a digest of the whole directory.
 */
#include "codesign/blobs.h"

#include <algorithm>
#include <cstring>

#include "codesign/status.h"

namespace qv::cs {

// Unknown types give an empty string; the first alternate slot, kAlternateCD itself, is named
// "CodeRequirements-1".
std::string componentName(uint32_t t) {
  switch (t) {
    case 0:
      return "CodeDirectory";
    case 2:
      return "CodeRequirements";
    case 3:
      return "CodeResources";
    case 4:
      return "CodeTopDirectory";
    case 5:
      return "CodeEntitlements";
    case 6:
      return "CodeRepSpecific";
    case 7:
      return "CodeEntitlementDER";
    case 8:
      return "LaunchConstraintSelf";
    case 9:
      return "LaunchConstraintParent";
    case 10:
      return "LaunchConstraintResponsible";
    case 11:
      return "LibraryConstraint";
    case slot::kSignature:
      return "CodeSignature";
    default:
      break;
  }
  // Alternate CodeDirectories really are stored under the requirements prefix.
  if (t >= slot::kAlternateCD && t <= slot::kAlternateCDMax)
    return "CodeRequirements-" + std::to_string(t - slot::kAlternateCD + 1);
  return {};
}

// These slots point at a complete blob that is returned with its own header; component() expects a
// wrapper blob in any other slot and strips its 8-byte header.
bool slotHoldsWholeBlob(uint32_t t) {
  return t == 0 || t == 2 || t == 5 || t == 7 || (t >= 8 && t <= 11) ||
         (t >= slot::kAlternateCD && t <= slot::kAlternateCDMax);
}

// The header is magic, total length and count, and each index entry is 8 bytes of type and offset.
// With count 3 the index ends at 36, so a nonzero offset must be at least 36 and leave room for an
// 8-byte blob header. Offset 0 is kept as an absent entry.
SuperBlob::SuperBlob(Bytes data) : data_(std::move(data)) {
  if (data_.size() < 12 || be32(data_.data()) != blob::kEmbeddedSignature)
    fail(err::signatureInvalid, "embedded signature has a bad header");
  const uint64_t length = be32(data_.data() + 4);
  const uint64_t count = be32(data_.data() + 8);
  if (length != data_.size()) fail(err::signatureInvalid, "embedded signature length mismatch");
  // 64-bit arithmetic, so even a count of 0xFFFFFFFF cannot wrap.
  const uint64_t indexEnd = 12 + 8 * count;
  if (length < indexEnd) fail(err::signatureInvalid, "embedded signature index runs past its end");
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* e = data_.data() + 12 + 8 * i;
    Entry entry{be32(e), be32(e + 4)};
    if (entry.offset != 0) {
      if (entry.offset < indexEnd || uint64_t(entry.offset) + 8 > length)
        fail(err::signatureInvalid, "embedded signature entry " + std::to_string(i) + " has a bad offset");
      uint64_t subLength = be32(data_.data() + entry.offset + 4);
      if (entry.offset + subLength > length)
        fail(err::signatureInvalid, "embedded signature entry " + std::to_string(i) + " runs past the end");
    }
    // Entries stay in file order, duplicates included.
    entries_.push_back(entry);
  }
}

// Reads the 8-byte header first, so the length is checked against limit before the whole signature
// is read; the constructor then checks it all again.
SuperBlob SuperBlob::read(const ByteSource& src, uint64_t off, uint64_t limit) {
  uint8_t h[8];
  if (!src.read(off, h, 8)) fail(err::signatureInvalid, "embedded signature lies outside the file");
  const uint32_t magic = be32(h), length = be32(h + 4);
  if (magic != blob::kEmbeddedSignature) fail(err::signatureInvalid, "embedded signature has a bad magic");
  if (length < 12 || length > limit) fail(err::signatureInvalid, "embedded signature has a bad length");
  Bytes data;
  if (!src.readBytes(off, length, data)) fail(err::signatureInvalid, "embedded signature is truncated");
  return SuperBlob(std::move(data));
}

std::optional<Bytes> SuperBlob::component(uint32_t type) const {
  for (const Entry& e : entries_) {
    if (e.type != type) continue;
    if (e.offset == 0) return std::nullopt;  // lookup stops at the first entry of the type
    const uint8_t* p = data_.data() + e.offset;
    const uint32_t len = be32(p + 4);
    if (slotHoldsWholeBlob(type)) return Bytes(p, p + len);
    if (be32(p) != blob::kBlobWrapper || len < 8)
      fail(err::signatureInvalid, "slot " + std::to_string(type) + " does not hold a wrapper blob");
    return Bytes(p + 8, p + len);
  }
  return std::nullopt;
}

// The length field starts as 0 and is patched once every item is appended. Items are laid out in
// the given order after the index and the padding; with two items and no padding the first starts
// at 28 and the second at 28 plus the first item's size.
Bytes makeSuperBlob(uint32_t magic, const std::vector<std::pair<uint32_t, Bytes>>& items, uint32_t indexPadding) {
  Bytes out;
  appendBe32(out, magic);
  appendBe32(out, 0);
  appendBe32(out, uint32_t(items.size()));
  uint32_t off = 12 + 8 * uint32_t(items.size()) + indexPadding;
  for (const auto& [type, b] : items) {
    appendBe32(out, type);
    appendBe32(out, off);
    off += uint32_t(b.size());
  }
  // Zero bytes between the index and the first item, matching the offsets computed above.
  out.resize(out.size() + indexPadding, 0);
  for (const auto& item : items) appendBytes(out, item.second);
  putBe32(out.data() + 4, uint32_t(out.size()));
  return out;
}

Bytes makeBlobWrapper(std::span<const uint8_t> payload) {
  Bytes out;
  appendBe32(out, blob::kBlobWrapper);
  appendBe32(out, uint32_t(8 + payload.size()));
  appendBytes(out, payload);
  return out;
}

// ---------------------------------------------------------------------------------------------
// CodeDirectory

namespace {
constexpr size_t kMinCodeDirectory = 96;  // Apple's in-memory struct up to preEncryptOffset
constexpr uint32_t kEarliestVersion = 0x20001;
constexpr uint32_t kCompatibilityLimit = 0x2F000;

// True only when a NUL byte lies at or after off, so a string read from there stops inside the
// data.
bool stringInside(const Bytes& d, uint64_t off) {
  if (off >= d.size()) return false;
  return std::find(d.begin() + off, d.end(), 0) != d.end();
}
}  // namespace

// Only the minimum size, the magic and the stored length are checked here; everything else waits
// for checkIntegrity.
CodeDirectory::CodeDirectory(Bytes data) : data_(std::move(data)) {
  if (data_.size() < kMinCodeDirectory) fail(err::signatureFailed, "CodeDirectory too short");
  if (be32(data_.data()) != blob::kCodeDirectory) fail(err::signatureFailed, "CodeDirectory has a bad magic");
  if (be32(data_.data() + 4) != data_.size()) fail(err::signatureFailed, "CodeDirectory length mismatch");
}

// From version 0x20300, a nonzero 64-bit limit at 0x38 takes precedence over the 32-bit one at
// 0x20.
uint64_t CodeDirectory::codeLimit() const {
  if (version() >= 0x20300) {
    uint64_t l64 = be64(data_.data() + 0x38);
    if (l64) return l64;
  }
  return field32(0x20);
}

void CodeDirectory::checkIntegrity() const {
  const uint64_t length = data_.size();
  const uint32_t v = version();
  if (v > kCompatibilityLimit || v < kEarliestVersion)
    fail(err::signatureUnsupported, "CodeDirectory version " + std::to_string(v) + " not supported");
  if (!stringInside(data_, identOffset())) fail(err::signatureFailed, "CodeDirectory identifier out of bounds");
  if (teamOffset() != 0 && !stringInside(data_, teamOffset()))
    fail(err::signatureFailed, "CodeDirectory team ID out of bounds");
  // [hashOffset - hashSize*nSpecial, hashOffset + hashSize*nCode) inside [8, length]; 64-bit math,
  // so no count can wrap.
  const uint64_t hs = hashSize();
  const uint64_t specialBytes = hs * nSpecialSlots(), codeBytes = hs * nCodeSlots();
  // Special slots lie below hashOffset and code slots above it. With a hash size of 32 and 7
  // special slots, hashOffset must be at least 8 + 224 = 232.
  if (uint64_t(hashOffset()) < 8 + specialBytes || uint64_t(hashOffset()) + codeBytes > length)
    fail(err::signatureFailed, "CodeDirectory hash array out of bounds");
  // The pre-encryption hashes form an array as long as the code hashes.
  if (uint32_t pre = preEncryptOffset(); pre != 0 && uint64_t(pre) + codeBytes > length)
    fail(err::signatureFailed, "CodeDirectory pre-encryption hashes out of bounds");
  // The scatter vector holds 24-byte records whose first field is a count and whose second is a
  // base slot; a record with count 0 ends it, and that record must fit as well.
  if (uint32_t sc = scatterOffset(); sc != 0) {
    uint64_t pos = sc;
    for (;;) {
      if (pos + 24 > length) fail(err::signatureFailed, "CodeDirectory scatter vector out of bounds");
      uint32_t count = field32(pos), base = field32(pos + 4);
      if (count == 0) break;
      if (uint64_t(hashOffset()) + (uint64_t(base) + count) * hs > length)
        fail(err::signatureFailed, "CodeDirectory scatter slots out of bounds");
      pos += 24;
    }
  }
  const uint64_t limit = codeLimit();
  if (pageSize() != 0) {
    if (limit == 0) fail(err::signatureFailed, "CodeDirectory pages without a code limit");
    // pageSize holds the log2 of the page size. With limit 10000 and pageSize 12, ((9999 >> 12) +
    // 1) gives 3 pages. A shift of 64 or more would be undefined, so such a size counts as one
    // page.
    uint64_t expected = pageSize() >= 64 ? 1 : ((limit - 1) >> pageSize()) + 1;
    if (nCodeSlots() != expected) fail(err::signatureFailed, "CodeDirectory page count does not match its code limit");
  } else if (nCodeSlots() != (limit > 0 ? 1u : 0u)) {
    fail(err::signatureFailed, "CodeDirectory single-hash count does not match its code limit");
  }
  // Slots are strided by hashSize but compared over the algorithm's length: treat a disagreement
  // as a broken signature rather than comparing half a hash.
  if (size_t want = hashTypeStoredSize(hashType()); want != 0 && want != hs)
    fail(err::signatureFailed, "CodeDirectory hash size does not match its hash type");
}

// Expects checkIntegrity to have passed, so that identOffset lies inside the data; strnlen stops
// at the end of the buffer.
std::string CodeDirectory::identifier() const {
  const char* p = reinterpret_cast<const char*>(data_.data() + identOffset());
  return std::string(p, strnlen(p, data_.size() - identOffset()));
}

std::string CodeDirectory::teamID() const {
  uint32_t off = teamOffset();
  if (off == 0 || off >= data_.size()) return {};
  const char* p = reinterpret_cast<const char*>(data_.data() + off);
  return std::string(p, strnlen(p, data_.size() - off));
}

// Special slot k sits k hashes below hashOffset; with hashOffset 232 and a hash size of 32, slot 2
// starts at 168. k = 0 is not a special slot.
std::optional<std::span<const uint8_t>> CodeDirectory::specialSlot(uint32_t k) const {
  if (k == 0 || k > nSpecialSlots() || uint64_t(k) * hashSize() > hashOffset()) return std::nullopt;
  uint64_t off = uint64_t(hashOffset()) - uint64_t(k) * hashSize();
  if (off + hashSize() > data_.size()) return std::nullopt;
  return std::span<const uint8_t>(data_.data() + off, hashSize());
}

std::optional<std::span<const uint8_t>> CodeDirectory::codeSlot(uint32_t i) const {
  if (i >= nCodeSlots()) return std::nullopt;
  uint64_t off = uint64_t(hashOffset()) + uint64_t(i) * hashSize();
  if (off + hashSize() > data_.size()) return std::nullopt;
  return std::span<const uint8_t>(data_.data() + off, hashSize());
}

// An all-zero hash counts as an empty slot.
bool CodeDirectory::slotIsPresent(uint32_t k) const {
  auto s = specialSlot(k);
  if (!s) return false;
  return std::any_of(s->begin(), s->end(), [](uint8_t b) { return b != 0; });
}

// Digest of the whole CodeDirectory, with the hash type it declares.
Bytes CodeDirectory::cdhashFull() const { return Digest::fullOf(hashType(), data_); }

// Longer digests are cut to their first 20 bytes; shorter ones are returned unchanged.
Bytes CodeDirectory::cdhash20() const {
  Bytes h = cdhashFull();
  if (h.size() > 20) h.resize(20);
  return h;
}

}  // namespace qv::cs
