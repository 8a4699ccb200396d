#include "codesign/diskimage.h"

#include <algorithm>

#include "codesign/status.h"

namespace qv::cs {

namespace {

// The platform's disk image code takes only signatures whose blobs tile the SuperBlob: each
// starts where the one before it ends, the first right after the index, the last at the end. An
// image has no slack for anything to ride along in.
bool blobsTile(const SuperBlob& sb) {
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  const Bytes& data = sb.data();
  for (const SuperBlob::Entry& e : sb.entries()) {
    if (e.offset == 0) continue;
    spans.emplace_back(e.offset, e.offset + be32(data.data() + e.offset + 4));
  }
  std::sort(spans.begin(), spans.end());
  uint64_t at = 12 + 8 * uint64_t(sb.entries().size());
  for (const auto& [from, to] : spans) {
    if (from != at) return false;
    at = to;
  }
  return at == data.size();
}

}  // namespace

std::optional<UdifTrailer> readUdifTrailer(const ByteSource& src) {
  if (src.size() < kUdifTrailerSize) return std::nullopt;
  UdifTrailer t;
  t.trailerOffset = src.size() - kUdifTrailerSize;
  if (!src.readBytes(t.trailerOffset, kUdifTrailerSize, t.bytes)) return std::nullopt;
  const uint8_t* p = t.bytes.data();
  if (std::memcmp(p, "koly", 4) != 0 || be32(p + 4) != kUdifVersion) return std::nullopt;
  t.signatureOffset = be64(p + udif::kSignatureOffset);
  t.signatureLength = be64(p + udif::kSignatureLength);
  t.xmlOffset = be64(p + udif::kXmlOffset);
  t.xmlLength = be64(p + udif::kXmlLength);
  t.dataForkOffset = be64(p + udif::kDataForkOffset);
  t.dataForkLength = be64(p + udif::kDataForkLength);
  return t;
}

bool isDiskImageFile(const std::string& path) {
  try {
    FileSource src(path);
    return readUdifTrailer(src).has_value();
  } catch (const CSError&) {
    return false;
  }
}

DiskImageRep::DiskImageRep(std::shared_ptr<const ByteSource> src) : CodeRep(RepOptions{}), src_(std::move(src)) {
  auto trailer = readUdifTrailer(*src_);
  if (!trailer) fail(err::badDiskImageFormat, "no disk image trailer");
  trailer_ = std::move(*trailer);
  if (!trailer_.signed_()) return;
  if (trailer_.signatureOffset > trailer_.trailerOffset ||
      trailer_.signatureLength != trailer_.trailerOffset - trailer_.signatureOffset)
    fail(err::badDiskImageFormat, "the signature does not fill the bytes up to the image's trailer");
  uint8_t h[8];
  if (!src_->read(trailer_.signatureOffset, h, sizeof h) || be32(h) != blob::kEmbeddedSignature ||
      be32(h + 4) != trailer_.signatureLength)
    fail(err::badDiskImageFormat, "the image's signature is not one signature blob of the length its trailer names");
  try {
    signature_ = SuperBlob::read(*src_, trailer_.signatureOffset, trailer_.signatureLength);
  } catch (const CSError&) {
    fail(err::badDiskImageFormat, "the image's signature blob is malformed");
  }
  if (!blobsTile(*signature_)) fail(err::badDiskImageFormat, "the image's signature has gaps or overlapping blobs");
}

std::optional<Bytes> DiskImageRep::component(uint32_t slotType) {
  if (!signature_) return std::nullopt;
  // The trailer as it was when the signature was made: its signature length not yet known.
  if (slotType == slot::kRepSpecific) {
    Bytes t = trailer_.bytes;
    std::fill(t.begin() + udif::kSignatureLength, t.begin() + udif::kSignatureLength + 8, uint8_t(0));
    return t;
  }
  return signature_->component(slotType);
}

std::optional<Bytes> DiskImageRep::stapledTicket() {
  if (!signature_) return std::nullopt;
  // The ticket is not sealed: whatever stands there is judged as a ticket, and something that is
  // not even a wrapper is a malformed one, never a broken signature.
  try {
    return signature_->component(kTicketSlot);
  } catch (const CSError&) {
    return Bytes{};
  }
}

void validateDiskImage(const std::string& path, uint32_t flags, const CoreOptions& options) {
  DiskImageRep rep(std::make_shared<FileSource>(path));
  const SliceInfo info = validateCore(rep, options);
  CodeFile::validateNoResourceBase(info);
  if ((flags & kSecCSStrictValidate) && info.codeLimit != rep.expectedCodeLimit())
    fail(err::signatureInvalid,
         "signed length " + std::to_string(info.codeLimit) + " does not end where the image's signature starts");
}

}  // namespace qv::cs
