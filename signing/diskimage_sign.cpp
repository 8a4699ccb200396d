/*
 * Signs and staples UDIF images in memory. trailerOf reads the trailer and checks where it says
 * the signature lies. signDiskImage hashes the bytes before any old signature and binds a copy of
 * the trailer whose signature length is zero. Both paths rebuild the image as data, then
 * signature, then trailer, through assemble, which patches the new signature length in.
 */
#include "signing/diskimage_sign.h"

#include <algorithm>

#include "codesign/blobs.h"
#include "codesign/diskimage.h"
#include "codesign/status.h"

namespace qv::cs {

namespace {

UdifTrailer trailerOf(const Bytes& image) {
  MemorySource src(image);
  auto t = readUdifTrailer(src);
  if (!t) fail(err::badDiskImageFormat, "no disk image trailer");
  // A signed trailer must place its signature so that it ends exactly where the trailer begins; an
  // overlap or a gap throws.
  if (t->signed_() && (t->signatureOffset > t->trailerOffset ||
                       t->signatureLength != t->trailerOffset - t->signatureOffset))
    fail(err::badDiskImageFormat, "the signature does not fill the bytes up to the image's trailer");
  return std::move(*t);
}

Bytes assemble(const Bytes& image, uint64_t dataEnd, Bytes trailer, const Bytes& signature) {
  // The length is patched in after signing, since the signed copy of the trailer holds zero there.
  putBe64(trailer.data() + udif::kSignatureLength, signature.size());
  Bytes out(image.begin(), image.begin() + std::ptrdiff_t(dataEnd));
  out.insert(out.end(), signature.begin(), signature.end());
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

}  // namespace

Bytes signDiskImage(const Bytes& image, const SignOptions& options) {
  const UdifTrailer t = trailerOf(image);
  // An old signature is dropped by cutting the data off at its offset.
  const uint64_t dataEnd = t.signed_() ? t.signatureOffset : t.trailerOffset;
  Bytes trailer = t.bytes;
  putBe64(trailer.data() + udif::kSignatureOffset, dataEnd);
  putBe64(trailer.data() + udif::kSignatureLength, 0);
  SignOptions o = options;
  // A page size log of 0 makes the CodeDirectory hash the data as one slot.
  o.pageSizeLog2 = 0;
  o.repSpecific = trailer;
  MemorySource data(std::span<const uint8_t>(image.data(), size_t(dataEnd)));
  CodeRegion region;
  region.source = &data;
  region.limit = dataEnd;
  return assemble(image, dataEnd, std::move(trailer), embeddedSignature(buildSignature(o, region)));
}

Bytes stapleDiskImage(const Bytes& image, std::span<const uint8_t> ticket) {
  const UdifTrailer t = trailerOf(image);
  if (!t.signed_()) fail(err::badDiskImageFormat, "the image is not signed");
  SuperBlob sb(Bytes(image.begin() + std::ptrdiff_t(t.signatureOffset), image.begin() + std::ptrdiff_t(t.trailerOffset)));
  std::vector<std::pair<uint32_t, Bytes>> items;
  for (const SuperBlob::Entry& e : sb.entries()) {
    // Entries at offset 0 and any ticket stapled before are dropped, so a new staple replaces the
    // old one.
    if (e.type == kTicketSlot || e.offset == 0) continue;
    const uint8_t* p = sb.data().data() + e.offset;
    // Each blob is copied with the big-endian length read at offset 4 of its header.
    items.emplace_back(e.type, Bytes(p, p + be32(p + 4)));
  }
  items.emplace_back(kTicketSlot, makeBlobWrapper(ticket));
  // The trailer is reused unchanged apart from the signature length that assemble sets.
  return assemble(image, t.signatureOffset, t.bytes, makeSuperBlob(blob::kEmbeddedSignature, items));
}

}  // namespace qv::cs
