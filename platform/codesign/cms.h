// CMS signatures over CodeDirectories: verification with the trust rules of code signing, and
// creation for the signer.
#pragma once

#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/codesign/digest.h"

namespace qv::cs {

struct CDRef {
  uint8_t hashType;
  Bytes fullCdhash;
};

struct CMSCheck {
  std::span<const uint8_t> cms;
  std::span<const uint8_t> primaryCD;
  std::vector<CDRef> cds;
  uint8_t bestHashType = 0;
  std::string teamID;
  bool expiresFlag = false;
  std::optional<time_t> now;
  std::vector<Bytes> extraTimestampAnchors;
};

struct CMSResult {
  std::vector<Bytes> chain;
  bool expired = false;
  std::optional<time_t> signingTime, timestampTime;
};

CMSResult verifyCMS(const CMSCheck&);  // throws CSError

// Placeholder shape until the CMS implementation provides the real one.
struct SigningIdentity {
  void* opaque = nullptr;
};
SigningIdentity loadSigningIdentity(const std::string& keyPem, const std::string& chainPem);

struct CMSSignOptions {
  std::optional<time_t> signingTime;
  const SigningIdentity* timestampAuthority = nullptr;
  std::optional<time_t> timestampTime;
  bool omitSigningTime = false;
};

Bytes makeCMS(const SigningIdentity&, std::span<const uint8_t> primaryCD, const std::vector<CDRef>& cds,
              const CMSSignOptions&);

}  // namespace qv::cs
