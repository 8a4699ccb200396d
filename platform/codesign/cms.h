// The CMS signature of a code signature: verification of what the 0x10000 slot holds, trust
// evaluation of the signer's certificate chain, and creation of such signatures for our signer.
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

#include "platform/codesign/digest.h"
#include "platform/codesign/status.h"

namespace qv::cs {

// One per CodeDirectory of the slice.
struct CDRef {
  uint8_t hashType;
  Bytes fullCdhash;  // untruncated cdhash (full SHA-256 for type 3)
};

struct CMSCheck {
  std::span<const uint8_t> cms;        // payload of the 0x10000 BlobWrapper: DER ContentInfo (may be empty/garbage)
  std::span<const uint8_t> primaryCD;  // the slot-0 CodeDirectory blob exactly as stored (detached content)
  std::vector<CDRef> cds;              // every CodeDirectory of the slice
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

// Throws CSError: -25257 (undecodable), -67061 (signature, digest, agility, timestamp),
// -26275 (agility v2 entries), -66997 (team ID), CSSM trust codes (chain policy).
CMSResult verifyCMS(const CMSCheck& in);

// A private key and its certificate chain, leaf first (the root last when the chain has one).
struct SigningIdentity {
  Bytes keyDer;              // PKCS#8 DER private key
  std::vector<Bytes> chain;  // DER certificates, leaf first
};

// Reads a PEM private key and a PEM file of certificates (leaf first). Throws CSError
// (100000 + errno when a file cannot be read, -67061 when the contents are unusable or the
// key does not belong to the first certificate).
SigningIdentity loadSigningIdentity(const std::string& keyPemPath, const std::string& certChainPemPath);

struct CMSSignOptions {
  std::optional<time_t> signingTime;                    // default: now
  const SigningIdentity* timestampAuthority = nullptr;  // adds an RFC 3161 token made by this identity
  std::optional<time_t> timestampTime;                  // genTime of that token; default: now
  bool omitSigningTime = false;
  // For tests of the verifier only: edit the DER Attributes before they are signed, and add
  // unsigned attributes after the timestamp token.
  std::function<void(std::vector<Bytes>& signedAttributes)> adjustSignedAttributes;
  std::vector<Bytes> extraUnsignedAttributes;
};

// The detached CMS signature over the primary CodeDirectory, as codesign writes it: id-data,
// SHA-256, signed attributes contentType, signingTime, messageDigest, hash agility v1 and v2;
// certificates = the identity's chain. Throws CSError(-67061) when the identity is unusable.
Bytes makeCMS(const SigningIdentity& identity, std::span<const uint8_t> primaryCD, const std::vector<CDRef>& cds,
              const CMSSignOptions& options = {});

// An RFC 3161 timestamp token (DER ContentInfo) by `authority`, whose leaf must carry a critical
// timeStamping purpose, over `signatureValue`, issued at `when`. Throws CSError(-67061).
Bytes makeTimestampToken(const SigningIdentity& authority, std::span<const uint8_t> signatureValue, time_t when);

// SHA-256 fingerprints of the Apple root certificates ("anchor apple generic").
bool isAppleRootCertificate(std::span<const uint8_t> der);

}  // namespace qv::cs
