// Disk images (UDIF) as code objects: the image signs itself. Its signature is an embedded
// SuperBlob stored between the image's data and its 512-byte trailer ("koly", version 4), whose
// code signature fields name it. The CodeDirectory hashes the bytes before the signature as one
// code slot, and binds the trailer through special slot 6 (the trailer with its signature length
// zeroed, since that length is only known once the signature is made). A notarization ticket is
// stapled into the same SuperBlob at slot 0x10002, where adding it changes only that length.
//
// All trailer fields are big-endian; the offsets below are the ones this reader uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "codesign/blobs.h"
#include "codesign/rep.h"
#include "codesign/source.h"
#include "codesign/staticcode.h"

namespace qv::cs {

inline constexpr size_t kUdifTrailerSize = 512;
inline constexpr uint32_t kUdifVersion = 4;

namespace udif {
inline constexpr size_t kDataForkOffset = 24, kDataForkLength = 32;
inline constexpr size_t kResourceForkOffset = 40, kResourceForkLength = 48;
inline constexpr size_t kXmlOffset = 216, kXmlLength = 224;
inline constexpr size_t kSignatureOffset = 296, kSignatureLength = 304;
inline constexpr size_t kSectorCount = 492;
}  // namespace udif

// The slot a disk image staples its notarization ticket into (a BlobWrapper).
inline constexpr uint32_t kTicketSlot = 0x10002;

struct UdifTrailer {
  uint64_t trailerOffset = 0;  // where the trailer starts: the file's size less 512
  uint64_t signatureOffset = 0, signatureLength = 0;
  uint64_t xmlOffset = 0, xmlLength = 0;
  uint64_t dataForkOffset = 0, dataForkLength = 0;
  Bytes bytes;  // the 512 bytes as stored
  bool signed_() const { return signatureLength != 0; }
};

// The trailer in the last 512 bytes when it is a version 4 "koly" trailer; nothing otherwise.
std::optional<UdifTrailer> readUdifTrailer(const ByteSource& src);

// Whether the file at path is a disk image by that test. Unreadable files are not.
bool isDiskImageFile(const std::string& path);

// The signature of a disk image. Creating it checks the trailer and the SuperBlob's place and
// shape: a signature that does not fill the bytes from its offset up to the trailer exactly, or
// whose blobs leave gaps or overlap, is errSecCSBadDiskImageFormat (-67001). An image whose
// trailer names no signature is unsigned (no components).
class DiskImageRep : public CodeRep {
 public:
  explicit DiskImageRep(std::shared_ptr<const ByteSource> src);
  std::optional<Bytes> component(uint32_t slotType) override;
  const ByteSource& source() const override { return *src_; }
  uint64_t codeBase() const override { return 0; }
  uint64_t codeLength() const override { return codeEnd(); }
  uint64_t expectedCodeLimit() const override { return codeEnd(); }
  // The ticket payload stapled at kTicketSlot, when there is one.
  std::optional<Bytes> stapledTicket() override;
  const UdifTrailer& trailer() const { return trailer_; }

 private:
  uint64_t codeEnd() const { return trailer_.signed_() ? trailer_.signatureOffset : trailer_.trailerOffset; }
  std::shared_ptr<const ByteSource> src_;
  UdifTrailer trailer_;
  std::optional<SuperBlob> signature_;
};

// Validates the image's own signature as the platform's disk image code does: creation (above),
// core validation (CodeDirectory, CMS and chain, special slots with slot 6 the trailer, the one
// code hash), no resources, and with kSecCSStrictValidate the code limit at the signature's
// offset. Throws CSError; an unsigned image is errSecCSUnsigned.
void validateDiskImage(const std::string& path, uint32_t flags, const CoreOptions& options = {});

}  // namespace qv::cs
