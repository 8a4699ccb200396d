// The signature of a flat installer package, judged offline as the installer judges it.
//
// A package signs the checksum of its table of contents, which in turn holds the checksum of every
// file: the RSA `signature` is PKCS#1 v1.5 with that checksum taken as the message digest (SHA-1 or
// SHA-256 by the checksum's own kind), the CMS `x-signature` a detached SignedData over the
// checksum bytes. Both name the certificates the TOC lists, the signer's first; the chain they
// build must end in one of Apple's roots, valid at the time of a trusted timestamp or else now.
// Real packages store the CMS in BER and padded with zeros up to the space reserved in the heap.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "codesign/cms.h"
#include "codesign/digest.h"

namespace qv::cs {

struct PackageSignatureCheck {
  std::string checksumAlgorithm;  // of the TOC checksum: "sha1", "sha256", ...
  Bytes tocChecksum;
  std::optional<Bytes> rsa;  // the signature bytes, as stored in the heap
  std::vector<Bytes> rsaCertificates;
  std::optional<Bytes> cms;
  std::vector<Bytes> cmsCertificates;
  std::optional<time_t> now;        // evaluation time when there is no timestamp (tests); default: the clock
  std::vector<Bytes> extraAnchors;  // roots standing in for Apple's (tests only)
};

enum class PackageSignatureState {
  none,       // no signature at all
  broken,     // a signature that does not verify over the checksum, or cannot be read
  untrusted,  // verifies, but its chain does not end in a trusted root
  expired,    // chains to a trusted root, but a certificate was not valid at the time judged
  trusted,
};

enum class PackageSignerKind { unknown, developerIdInstaller, macInstallerDistribution, development, apple };

struct PackageSignature {
  PackageSignatureState state = PackageSignatureState::none;
  PackageSignerKind kind = PackageSignerKind::unknown;
  bool rsa = false, cms = false;          // which of the two are present
  std::vector<CertificateFacts> chain;  // leaf first, as far as it could be built
  std::optional<time_t> timestampTime;
  std::string detail;  // why it is not trusted, for the report
  bool valid() const { return state == PackageSignatureState::none || state == PackageSignatureState::trusted; }
};

PackageSignature checkPackageSignature(const PackageSignatureCheck& in);

// The status line as the installer's own tool prints it: "no signature", "signed by a developer
// certificate issued by Apple for distribution", "signed by untrusted certificate", ...
std::string packageSignatureText(const PackageSignature& s);

}  // namespace qv::cs
