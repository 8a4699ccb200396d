// Reads the signatures of real Mach-O files by hand, so CMS tests can feed genuine blobs to the
// verifier without depending on the Mach-O readers under test elsewhere.
#pragma once

#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <vector>

#include "codesign/cms.h"
#include "qvtest.h"

namespace qvtest {

inline constexpr time_t kFarFuture = 4102444800;  // 2100-01-01

struct SliceSignature {
  uint32_t cputype = 0;            // 0 for a thin file
  std::vector<qv::cs::Bytes> cds;  // slot 0 first, then 0x1000... in slot order
  qv::cs::Bytes cms;               // payload of the 0x10000 wrapper (empty when absent)
};

// Every signed slice of a thin or universal Mach-O; throws std::runtime_error on a file it cannot read.
std::vector<SliceSignature> readSliceSignatures(const std::string& path);

// A CMSCheck over the slice's own CodeDirectories (team ID, 0x400 flag and best type taken from
// the best one). The check's spans point into `slice`.
qv::cs::CMSCheck cmsCheckFor(const SliceSignature& slice);

// CDRefs for CodeDirectory blobs (type read from each blob, cdhash computed).
std::vector<qv::cs::CDRef> cdRefsFor(const std::vector<qv::cs::Bytes>& cds);

// The signature value of the first SignerInfo of a CMS ContentInfo.
qv::cs::Bytes signerSignatureValue(std::span<const uint8_t> cms);

// The ContentInfo rebuilt with the first SignerInfo's unsigned attributes replaced by these
// Attribute encodings (none: no unsigned attributes). Everything signed stays byte for byte;
// the enclosing lengths become definite.
qv::cs::Bytes withUnsignedAttributes(std::span<const uint8_t> cms, const std::vector<qv::cs::Bytes>& attributes);

}  // namespace qvtest
