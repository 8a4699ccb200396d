// Signer: builds CodeDirectories and signatures and writes them into Mach-O files (thin and
// universal, re-signing in place) or next to other files (extended attributes or a
// _CodeSignature directory). The bundle signer reuses buildSignature and the storage writers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codesign/blobs.h"
#include "codesign/macho.h"
#include "codesign/source.h"
#include "signing/cms_sign.h"

namespace qv::cs {

struct SignOptions {
  std::string identifier;                // required
  std::string teamID;                    // empty: none
  std::vector<uint8_t> hashTypes{2};     // one CodeDirectory per type
  std::optional<uint8_t> pageSizeLog2;   // default: 12 for Mach-O, 0 (one hash) for other files
  uint32_t flags = 0;                    // CodeDirectory flags; adhoc (0x2) is added without identity
  std::optional<uint32_t> version;       // default: the lowest version that holds the data
  std::optional<Bytes> infoPlist;        // slot 1 bytes; Mach-O: default __TEXT,__info_plist if any
  std::optional<Bytes> codeResources;    // slot 3 bytes
  std::optional<Bytes> requirements;     // whole 0xfade0c01 blob; default: the empty set
  std::optional<Bytes> entitlementsXML;  // plist payload, stored as a 0xfade7171 blob (slot 5)
  std::optional<Bytes> entitlementsDER;  // DER payload, stored as a 0xfade7172 blob (slot 7)
  std::optional<Bytes> repSpecific;      // slot 6 bytes, hashed but not stored (a disk image's trailer)
  // Slot 4 ("top directory"): the slots the signature holds, as u32 values. An empty list is
  // filled in from the signature itself; a non-empty one is written as given (tests).
  std::optional<std::vector<uint32_t>> topDirectory;
  uint8_t platform = 0;
  uint32_t runtime = 0;                       // hardened-runtime version (CD 0x20500)
  const SigningIdentity* identity = nullptr;  // none: ad hoc
  CMSSignOptions cms;
};

// The bytes one signature covers and the executable segment it names.
struct CodeRegion {
  const ByteSource* source = nullptr;
  uint64_t base = 0;   // start of the signed range in source
  uint64_t limit = 0;  // signed length (codeLimit)
  std::optional<Range> execSegment;
  uint64_t execSegFlags = 0;
};

struct Signature {
  // Components in slot order as a SuperBlob holds them (whole blobs, or wrappers for slot 4):
  // slot 0, 2, 4, 5, 7, 0x1000...
  std::vector<std::pair<uint32_t, Bytes>> components;
  Bytes cms;  // raw DER; empty for ad hoc
  Bytes primaryCD() const { return components.front().second; }
};

// The empty requirement set (12 bytes) codesign writes.
Bytes emptyRequirementSet();

// Builds CodeDirectories (slot 0 = SHA-1 if present else the lowest type; the others at 0x1000..
// in ascending type order), the other components and the CMS signature. Throws CSError.
Signature buildSignature(const SignOptions& options, const CodeRegion& region);

// Embedded SuperBlob 0xfade0cc0: components plus the CMS in a BlobWrapper at 0x10000 (an empty
// wrapper for ad hoc signatures).
Bytes embeddedSignature(const Signature& sig);

// Re-signs a thin or universal Mach-O image whose slices carry LC_CODE_SIGNATURE; the signature
// area grows as needed (LC_CODE_SIGNATURE.datasize, __LINKEDIT sizes, slice/file sizes), and
// universal slices are re-laid with their alignment. Throws CSError.
Bytes signMachOImage(const Bytes& image, const SignOptions& options);
// The same on a file, replaced atomically.
void signMachOFile(const std::string& path, const SignOptions& options);

// Signs any file as one object; components go to user.com.apple.cs.* extended attributes (CMS as
// raw DER, empty for ad hoc), or as files into signatureDir. Stale components are removed.
void signFileWithXattrs(const std::string& path, const SignOptions& options);
void signFileToDirectory(const std::string& path, const std::string& signatureDir, const SignOptions& options);
// The (name, stored bytes) pairs those writers store.
std::vector<std::pair<std::string, Bytes>> storedComponents(const Signature& sig);

// Combines thin Mach-O images into a universal file (like lipo), each slice aligned to its page.
Bytes makeUniversal(const std::vector<Bytes>& thinImages);

Bytes readWholeFile(const std::string& path);
void writeWholeFile(const std::string& path, std::span<const uint8_t> data, unsigned mode = 0644);

}  // namespace qv::cs
