/*
 * Pulls code-signature blobs out of Mach-O files with plain byte reads, and reshapes CMS
 * signatures for tests. readSliceSignatures splits a universal file into slices, and readThin
 * walks each slice's load commands to the signature command, then takes the CodeDirectories and
 * the CMS payload from its superblob. cmsCheckFor builds verifier input from one slice. locate
 * splits a ContentInfo down to the first SignerInfo's fields, which signerSignatureValue reads and
 * withUnsignedAttributes rebuilds. Bounds checks throw instead of reading past the data.
 */
#include "cms_corpus.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "codesign/cms_der.h"
#include "codesign/digest.h"

namespace qvtest {
namespace {

uint32_t be32(const qv::cs::Bytes& d, size_t off) {
  if (off + 4 > d.size()) throw std::runtime_error("truncated");
  return uint32_t(d[off]) << 24 | uint32_t(d[off + 1]) << 16 | uint32_t(d[off + 2]) << 8 | d[off + 3];
}
uint32_t le32(const qv::cs::Bytes& d, size_t off) {
  if (off + 4 > d.size()) throw std::runtime_error("truncated");
  return uint32_t(d[off + 3]) << 24 | uint32_t(d[off + 2]) << 16 | uint32_t(d[off + 1]) << 8 | d[off];
}

qv::cs::Bytes sub(const qv::cs::Bytes& d, size_t off, size_t len) {
  // The check is written as len > size - off after off is checked, so off + len cannot wrap
  // around.
  if (off > d.size() || len > d.size() - off) throw std::runtime_error("range outside the file");
  return qv::cs::Bytes(d.begin() + static_cast<long>(off), d.begin() + static_cast<long>(off + len));
}

void readThin(const qv::cs::Bytes& s, uint32_t cputype, std::vector<SliceSignature>& out) {
  // The magic is read little-endian, so only little-endian thin files pass; the 64-bit header is
  // 32 bytes, the 32-bit one 28, and the command count sits at byte 16 in both.
  uint32_t magic = le32(s, 0);
  if (magic != 0xfeedface && magic != 0xfeedfacf) throw std::runtime_error("not Mach-O");
  size_t pos = magic == 0xfeedfacf ? 32 : 28;
  uint32_t ncmds = le32(s, 16);
  for (uint32_t i = 0; i < ncmds; ++i) {
    uint32_t cmd = le32(s, pos), size = le32(s, pos + 4);
    if (cmd == 0x1d) {  // LC_CODE_SIGNATURE
      // The signature area is the file range given by the command's offset and size words at bytes
      // 8 and 12.
      qv::cs::Bytes sb = sub(s, le32(s, pos + 8), le32(s, pos + 12));
      SliceSignature sig;
      sig.cputype = cputype;
      uint32_t count = be32(sb, 8);
      // The superblob's index starts at byte 12 with 8-byte (type, offset) entries; each blob's
      // second word is its own length, so the blob is cut at its offset for that length.
      auto blobAt = [&](uint32_t type) -> qv::cs::Bytes {
        for (uint32_t k = 0; k < count; ++k)
          if (be32(sb, 12 + 8 * k) == type) {
            uint32_t off = be32(sb, 16 + 8 * k);
            return sub(sb, off, be32(sb, off + 4));
          }
        return {};
      };
      if (auto cd = blobAt(0); !cd.empty()) sig.cds.push_back(cd);
      // Alternate CodeDirectories are taken from 0x1000 upward in order, stopping at the first
      // absent slot.
      for (uint32_t t = 0x1000; t < 0x1005; ++t) {
        auto cd = blobAt(t);
        if (cd.empty()) break;
        sig.cds.push_back(cd);
      }
      // The wrapper's first 8 bytes are its header, so cms holds only what follows; a shorter
      // wrapper leaves cms empty.
      if (auto w = blobAt(0x10000); w.size() >= 8) sig.cms.assign(w.begin() + 8, w.end());
      out.push_back(std::move(sig));
      // Only the first signature command is read; a slice without one adds nothing to out.
      return;
    }
    // A size below 8 would not move pos past the command's own header, so it is rejected.
    if (size < 8) throw std::runtime_error("bad load command");
    pos += size;
  }
}

}  // namespace

std::vector<SliceSignature> readSliceSignatures(const std::string& path) {
  qv::cs::Bytes d = readFileBytes(path);
  std::vector<SliceSignature> out;
  if (be32(d, 0) == 0xcafebabe) {
    uint32_t n = be32(d, 4);
    for (uint32_t i = 0; i < n; ++i) {
      // Records follow the 8-byte header at 20 bytes each, with cputype at +0, offset at +8 and
      // size at +12; slice 1's record starts at byte 28.
      size_t rec = 8 + 20 * size_t(i);
      readThin(sub(d, be32(d, rec + 8), be32(d, rec + 12)), be32(d, rec), out);
    }
  } else {
    readThin(d, 0, out);
  }
  return out;
}

std::vector<qv::cs::CDRef> cdRefsFor(const std::vector<qv::cs::Bytes>& cds) {
  std::vector<qv::cs::CDRef> refs;
  for (auto& cd : cds) {
    // Byte 37 of a CodeDirectory is read as its hash type; at throws on a shorter blob.
    uint8_t type = cd.at(37);
    refs.push_back({type, qv::cs::Digest::fullOf(type, cd)});
  }
  return refs;
}

qv::cs::CMSCheck cmsCheckFor(const SliceSignature& slice) {
  qv::cs::CMSCheck c;
  c.cms = slice.cms;
  c.primaryCD = slice.cds.at(0);
  c.cds = cdRefsFor(slice.cds);
  const qv::cs::Bytes* best = nullptr;
  for (auto& cd : slice.cds)
    if (!best || qv::cs::hashTypeRank(cd.at(37)) > qv::cs::hashTypeRank(best->at(37))) best = &cd;
  c.bestHashType = best->at(37);
  c.expiresFlag = be32(*best, 12) & 0x400;
  // The team offset at byte 48 is read only when the version word at byte 8 is at least 0x20200,
  // and the ID runs to a NUL or to the blob's end.
  if (be32(*best, 8) >= 0x20200) {
    uint32_t teamOff = be32(*best, 48);
    if (teamOff) {
      for (size_t i = teamOff; i < best->size() && (*best)[i]; ++i) c.teamID.push_back(char((*best)[i]));
    }
  }
  return c;
}

namespace {

using qv::cs::der::Reader;
using qv::cs::der::Tlv;

std::vector<Tlv> elements(std::span<const uint8_t> content) {
  std::vector<Tlv> out;
  Reader r(content);
  while (!r.atEnd()) {
    auto t = r.next();
    if (!t) throw std::runtime_error("malformed DER");
    out.push_back(*t);
  }
  return out;
}

qv::cs::Bytes whole(const Tlv& t) { return qv::cs::Bytes(t.whole.begin(), t.whole.end()); }

struct Located {
  std::vector<Tlv> contentInfo, signedData, signerInfo;
};

// Path: the top element is the ContentInfo, its [0] holds SignedData, and the last element of
// SignedData is the signerInfos SET; the first SignerInfo's children are returned together with
// the two levels above them.
Located locate(std::span<const uint8_t> cms) {
  Located l;
  auto top = elements(cms);
  if (top.empty()) throw std::runtime_error("empty CMS");
  l.contentInfo = elements(top[0].content);               // OID, [0]
  auto sd = elements(l.contentInfo.at(1).content).at(0);  // SignedData
  l.signedData = elements(sd.content);                    // ..., signerInfos last
  l.signerInfo = elements(elements(l.signedData.back().content).at(0).content);
  return l;
}

}  // namespace

qv::cs::Bytes signerSignatureValue(std::span<const uint8_t> cms) {
  for (const Tlv& t : locate(cms).signerInfo)
    if (t.tag == qv::cs::der::kOctetString) return qv::cs::Bytes(t.content.begin(), t.content.end());
  throw std::runtime_error("no signature value");
}

qv::cs::Bytes withUnsignedAttributes(std::span<const uint8_t> cms, const std::vector<qv::cs::Bytes>& attributes) {
  Located l = locate(cms);
  qv::cs::Bytes signerInfo;
  for (const Tlv& t : l.signerInfo)
    if (t.tag != qv::cs::der::context(1)) signerInfo = qv::cs::der::concat({signerInfo, whole(t)});
  if (!attributes.empty()) {
    qv::cs::Bytes set = qv::cs::der::setOf(attributes);
    set[0] = qv::cs::der::context(1);
    signerInfo = qv::cs::der::concat({signerInfo, set});
  }
  qv::cs::Bytes signedData;
  // All SignedData fields before signerInfos are copied whole; signerInfos is rebuilt as a SET
  // that holds only the edited SignerInfo.
  for (size_t i = 0; i + 1 < l.signedData.size(); ++i)
    signedData = qv::cs::der::concat({signedData, whole(l.signedData[i])});
  signedData = qv::cs::der::concat(
      {signedData, qv::cs::der::tlv(qv::cs::der::kSet, qv::cs::der::tlv(qv::cs::der::kSequence, signerInfo))});
  return qv::cs::der::seq(
      {whole(l.contentInfo[0]),
       qv::cs::der::tlv(qv::cs::der::context(0), qv::cs::der::tlv(qv::cs::der::kSequence, signedData))});
}

}  // namespace qvtest
