// Making CMS signatures over a CodeDirectory, the way Apple's signing tool writes them: for our
// signer, the tests and the benchmarks. Nothing the installer runs links this.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codesign/cms.h"

namespace qv::cs {

// A private key and its certificate chain, leaf first (the root last when the chain has one).
struct SigningIdentity {
  Bytes keyDer;              // PKCS#8 DER private key
  std::vector<Bytes> chain;  // DER certificates, leaf first
};

// Reads a PEM private key and a PEM file of certificates (leaf first). Throws CSError
// (err::errnoBase + errno when a file cannot be read, errSecCSSignatureFailed when the contents are unusable or the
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
// certificates = the identity's chain. Throws CSError(errSecCSSignatureFailed) when the identity is unusable.
Bytes makeCMS(const SigningIdentity& identity, std::span<const uint8_t> primaryCD, const std::vector<CDRef>& cds,
              const CMSSignOptions& options = {});

// An RFC 3161 timestamp token (DER ContentInfo) by `authority`, whose leaf must carry a critical
// timeStamping purpose, over `signatureValue`, issued at `when`. Throws CSError(errSecCSSignatureFailed).
Bytes makeTimestampToken(const SigningIdentity& authority, std::span<const uint8_t> signatureValue, time_t when);

}  // namespace qv::cs
