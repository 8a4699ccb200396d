// Signature blobs: the embedded SuperBlob with its component extraction rule, BlobWrapper, and the
// CodeDirectory with its integrity checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codesign/digest.h"
#include "codesign/source.h"

namespace qv::cs {

namespace blob {
inline constexpr uint32_t kEmbeddedSignature = 0xfade0cc0;
inline constexpr uint32_t kDetachedSignature = 0xfade0cc1;
inline constexpr uint32_t kCodeDirectory = 0xfade0c02;
inline constexpr uint32_t kRequirementSet = 0xfade0c01;
inline constexpr uint32_t kRequirement = 0xfade0c00;
inline constexpr uint32_t kEntitlements = 0xfade7171;
inline constexpr uint32_t kEntitlementsDER = 0xfade7172;
inline constexpr uint32_t kLaunchConstraint = 0xfade8181;
inline constexpr uint32_t kBlobWrapper = 0xfade0b01;
}  // namespace blob

// Every blob starts with its magic and its length, both big-endian 32-bit.
inline constexpr size_t kBlobHeaderSize = 8;

// CodeDirectory flags.
namespace cdflag {
inline constexpr uint32_t kAdhoc = 0x2;              // no CMS signature: the cdhash is the identity
inline constexpr uint32_t kForceExpiration = 0x400;  // the signature expires with its certificate
}  // namespace cdflag

namespace slot {
inline constexpr uint32_t kCodeDirectory = 0, kInfoPlist = 1, kRequirements = 2, kResourceDir = 3, kTopDirectory = 4,
                          kEntitlements = 5, kRepSpecific = 6, kEntitlementsDER = 7, kLaunchConstraintSelf = 8,
                          kLibraryConstraint = 11, kMaxSpecial = 11;
inline constexpr uint32_t kAlternateCD = 0x1000, kAlternateCDMax = 0x1004;  // at most five alternates
inline constexpr uint32_t kSignature = 0x10000;
}  // namespace slot

// File / extended-attribute name of a component stored outside a Mach-O ("CodeDirectory"...);
// empty for slots without storage (Info.plist).
std::string componentName(uint32_t slotType);

// True for slots whose component is the whole blob including its header; the other slots hold
// a BlobWrapper and the component is its payload.
bool slotHoldsWholeBlob(uint32_t slotType);

// An embedded signature SuperBlob (0xfade0cc0), index validated on construction.
class SuperBlob {
 public:
  // Throws CSError(errSecCSSignatureInvalid) when the blob or its index is malformed.
  explicit SuperBlob(Bytes data);
  // Reads the SuperBlob of a Mach-O slice: 8-byte header at off, length >= 12 and <= limit.
  // Throws CSError(errSecCSSignatureInvalid) on any failure.
  static SuperBlob read(const ByteSource& src, uint64_t off, uint64_t limit);

  // Component of the first index entry of this type, by the extraction rule; nullopt when absent.
  // Throws CSError(errSecCSSignatureInvalid) when a wrapped slot does not hold a BlobWrapper.
  std::optional<Bytes> component(uint32_t type) const;
  const Bytes& data() const { return data_; }
  struct Entry {
    uint32_t type, offset;
  };
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  Bytes data_;
  std::vector<Entry> entries_;
};

// Builds a SuperBlob of the given magic from (type, blob) pairs in the given order.
Bytes makeSuperBlob(uint32_t magic, const std::vector<std::pair<uint32_t, Bytes>>& items, uint32_t indexPadding = 0);
Bytes makeBlobWrapper(std::span<const uint8_t> payload);

// A CodeDirectory blob. Accessors never read fields beyond what the version holds.
class CodeDirectory {
 public:
  // Takes a component from slot 0 or 0x1000+. Throws CSError(errSecCSSignatureFailed) when shorter than 96 bytes,
  // when its length field differs from the component size, or the magic is wrong.
  explicit CodeDirectory(Bytes data);

  // Integrity checks of the CD in their documented order; throws CSError.
  void checkIntegrity() const;

  uint32_t version() const { return field32(0x08); }
  uint32_t flags() const { return field32(0x0c); }
  uint32_t hashOffset() const { return field32(0x10); }
  uint32_t identOffset() const { return field32(0x14); }
  uint32_t nSpecialSlots() const { return field32(0x18); }
  uint32_t nCodeSlots() const { return field32(0x1c); }
  uint8_t hashSize() const { return data_[0x24]; }
  uint8_t hashType() const { return data_[0x25]; }
  uint8_t platform() const { return data_[0x26]; }
  uint8_t pageSize() const { return data_[0x27]; }
  uint32_t scatterOffset() const { return version() >= 0x20100 ? field32(0x2c) : 0; }
  uint32_t teamOffset() const { return version() >= 0x20200 ? field32(0x30) : 0; }
  uint64_t codeLimit() const;  // codeLimit64 when the version has it and it is non-zero
  uint32_t preEncryptOffset() const { return version() >= 0x20500 ? field32(0x5c) : 0; }

  std::string identifier() const;  // valid after checkIntegrity
  std::string teamID() const;      // empty when none
  // Hash bytes of special slot k (1..nSpecialSlots) / code slot i; nullopt when outside the array.
  std::optional<std::span<const uint8_t>> specialSlot(uint32_t k) const;
  std::optional<std::span<const uint8_t>> codeSlot(uint32_t i) const;
  // Special slot present: k <= nSpecialSlots and not all zero.
  bool slotIsPresent(uint32_t k) const;

  Bytes cdhashFull() const;  // untruncated hash of the whole blob with the CD's own algorithm
  Bytes cdhash20() const;    // truncated to 20 bytes
  const Bytes& data() const { return data_; }

 private:
  uint32_t field32(size_t off) const { return be32(data_.data() + off); }
  Bytes data_;
};

}  // namespace qv::cs
