// The CMS signature of a code signature: verification of what the 0x10000 slot holds and trust
// evaluation of the signer's certificate chain. Making such signatures is the signer's
// (signing/cms_sign.h).
//
// Self-contained: bytes in, verdict out. Failures are thrown as CSError with the status the
// platform's own verifier would report for the same bytes.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codesign/digest.h"
#include "codesign/status.h"

namespace qv::cs {

// One per CodeDirectory of the slice.
struct CDRef {
  uint8_t hashType;
  Bytes fullCdhash;  // untruncated cdhash (full SHA-256 for type 3); empty for a type we cannot hash
};

struct CMSCheck {
  std::span<const uint8_t> cms;        // payload of the 0x10000 BlobWrapper: DER ContentInfo (may be empty/garbage)
  std::span<const uint8_t> primaryCD;  // the slot-0 CodeDirectory blob exactly as stored (detached content)
  std::vector<CDRef> cds;              // every CodeDirectory of the slice, whatever its hash type
  uint8_t bestHashType = 0;
  std::string teamID;         // team ID of the best CD, empty when none
  bool expiresFlag = false;   // best CD flag 0x400
  std::optional<time_t> now;  // evaluation time when neither timestamp nor signingTime (tests); default: time(nullptr)
  std::vector<Bytes>
      extraTimestampAnchors;  // DER roots trusted for timestamp authorities besides the Apple roots (tests only)
};

struct CMSResult {
  std::vector<Bytes> chain;  // DER certificates, leaf first, ending with the self-signed anchor
  bool expired = false;      // accepted only after allowing expiry
  std::optional<time_t> signingTime, timestampTime;
};

// Throws CSError: errSecUnknownFormat (undecodable), errSecCSSignatureFailed (signature, digest, agility, timestamp),
// errSecDecode (agility v2 entries), errSecCSBadTeamIdentifier (team ID), CSSM trust codes (chain policy).
CMSResult verifyCMS(const CMSCheck& in);

// A certificate as the reports show it: its subject's common name, when it expires, and its SHA-256
// fingerprint as Apple's tools print one (upper-case hex pairs separated by spaces).
struct CertificateFacts {
  std::string commonName;
  std::optional<time_t> notAfter;
  std::string sha256;
};

// What cannot be parsed as a certificate keeps its fingerprint and nothing else.
CertificateFacts certificateFacts(std::span<const uint8_t> der);

// SHA-256 fingerprints of the Apple root certificates ("anchor apple generic").
bool isAppleRootCertificate(std::span<const uint8_t> der);

// The public key (DER SubjectPublicKeyInfo, P-384) of Apple Root CA - G3, the root whose fingerprint
// is pinned above. Notarization tickets carry their chain without the root; this key closes it.
std::span<const uint8_t> appleRootG3PublicKey();

}  // namespace qv::cs
