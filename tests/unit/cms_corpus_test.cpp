// Genuine signatures made by Apple's tools verify, with the details the trust rules imply.
#include "support/cms_corpus.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "codesign/cms.h"
#include "codesign/cms_der.h"
#include "signing/cms_sign.h"
#include "support/pki.h"

namespace qv::cs {
namespace {

using qvtest::corpusPath;
using qvtest::readSliceSignatures;

struct CorpusCase {
  const char* name;
  const char* path;
  size_t slices;
  size_t chainLength;
  bool timestamped;
  bool appleRoot;
};

const CorpusCase kCases[] = {
    // Self-signed, non-Apple certificate: accepted because the chain ends in a self-signed one.
    {"goodcert", "santa-goodcert/goodcert", 1, 1, false, false},
    // Certificate expired since; valid at its signingTime, so not even marked expired.
    {"yikes", "santa-yikes-universal_signed/yikes-universal_signed", 2, 3, false, true},
    // Both hash-agility attributes, two slices.
    {"apple_development", "santa-cert_hash_allowed_signingid_blocked/cert_hash_allowed_signingid_blocked", 2, 3, false,
     true},
    // Timestamped; the leaf expired 2026-02-08 but the timestamp lies inside its validity.
    {"dev_id_timestamped", "sparkle-DevSignedApp/DevSignedApp.app/Contents/MacOS/SignedApp", 1, 3, true, true},
    // SHA-1 primary + SHA-256 alternate; agility values stored out of DER order.
    {"out_of_order_attributes",
     "itunesvolumecontrol-1.6.0/iTunes Volume Control.app/Contents/Frameworks/Sparkle.framework/Versions/A/Sparkle", 1,
     3, false, true},
    {"captin", "captin-1.2.1/Captin.app/Contents/MacOS/Captin", 1, 3, true, true},
    {"captin_framework", "captin-1.2.1/Captin.app/Contents/Frameworks/Sparkle.framework/Versions/A/Sparkle", 1, 3, true,
     true},
};

class CorpusCMS : public ::testing::TestWithParam<CorpusCase> {};

TEST_P(CorpusCMS, Verifies) {
  const CorpusCase& c = GetParam();
  auto slices = readSliceSignatures(corpusPath(c.path));
  ASSERT_EQ(slices.size(), c.slices);
  for (auto& slice : slices) {
    CMSCheck check = qvtest::cmsCheckFor(slice);
    // A "now" far in the future must not matter: evaluation uses the signed times.
    check.now = qvtest::kFarFuture;
    CMSResult r;
    try {
      r = verifyCMS(check);
    } catch (const CSError& e) {
      FAIL() << "slice " << slice.cputype << ": " << e.code() << " " << e.detail();
    }
    EXPECT_EQ(r.chain.size(), c.chainLength);
    EXPECT_FALSE(r.expired);
    EXPECT_TRUE(r.signingTime.has_value());
    EXPECT_EQ(r.timestampTime.has_value(), c.timestamped);
    EXPECT_EQ(isAppleRootCertificate(r.chain.back()), c.appleRoot);
  }
}

INSTANTIATE_TEST_SUITE_P(Genuine, CorpusCMS, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The framework's signature really stores its hash-agility (v2) values out of DER order, so its
// acceptance above shows the attributes are checked as stored.
TEST(CorpusCMSOrder, FrameworkAgilityValuesAreNotInDerOrder) {
  auto slices = readSliceSignatures(corpusPath(
      "itunesvolumecontrol-1.6.0/iTunes Volume Control.app/Contents/Frameworks/Sparkle.framework/Versions/A/Sparkle"));
  const Bytes& cms = slices.at(0).cms;
  Bytes oid = der::tlv(der::kOid, der::oid::kOidAgilityV2);
  auto it = std::search(cms.begin(), cms.end(), oid.begin(), oid.end());
  ASSERT_NE(it, cms.end());
  der::Reader r(std::span<const uint8_t>(cms).subspan(static_cast<size_t>(it - cms.begin()) + oid.size()));
  auto set = r.expect(der::kSet);
  ASSERT_TRUE(set);
  std::vector<Bytes> values;
  der::Reader vr(set->content);
  while (auto v = vr.next()) values.emplace_back(v->whole.begin(), v->whole.end());
  ASSERT_EQ(values.size(), 2u);
  EXPECT_FALSE(std::is_sorted(values.begin(), values.end()));
}

// An old signature is evaluated at its signing time, where its certificate was valid: the
// "expires" flag of the CodeDirectory has nothing to act on.
TEST(CorpusCMSExpiry, ValidAtSigningTimeIgnoresExpiresFlag) {
  auto slices = readSliceSignatures(corpusPath("santa-yikes-universal_signed/yikes-universal_signed"));
  CMSCheck check = qvtest::cmsCheckFor(slices.at(0));
  check.now = qvtest::kFarFuture;
  check.expiresFlag = true;
  CMSResult r = verifyCMS(check);
  EXPECT_FALSE(r.expired);
}

// The DevSignedApp timestamp is by Apple's authority; a team ID differing from the leaf's OU on
// this Apple developer chain is refused.
TEST(CorpusCMSTeam, AppleDeveloperChainTeamMustMatchLeafOU) {
  auto slices = readSliceSignatures(corpusPath("sparkle-DevSignedApp/DevSignedApp.app/Contents/MacOS/SignedApp"));
  CMSCheck check = qvtest::cmsCheckFor(slices.at(0));
  ASSERT_EQ(check.teamID, "ZCK58M894E");
  check.teamID = "ZCK58M894F";
  try {
    verifyCMS(check);
    FAIL() << "team ID mismatch accepted";
  } catch (const CSError& e) {
    EXPECT_EQ(e.code(), err::badTeamIdentifier);
  }
}

// The timestamp is an unsigned attribute, so a genuine Apple signature can carry a token of our
// own authority over its real signature value: the rule that an Apple-rooted signer needs an
// Apple-rooted timestamp is then tested on its positive side.
TEST(CorpusCMSTimestamp, AppleSignerNeedsAppleTimestamp) {
  auto slices = readSliceSignatures(corpusPath("sparkle-DevSignedApp/DevSignedApp.app/Contents/MacOS/SignedApp"));
  const auto& slice = slices.at(0);
  const auto& pki = qvtest::testPki();
  Bytes signature = qvtest::signerSignatureValue(slice.cms);
  auto tokenAttribute = [](const Bytes& token) {
    return der::seq({der::tlv(der::kOid, der::oid::kOidTimestampToken), der::setOf({token})});
  };
  const time_t signedAt = 1678663721;  // the signature's own signingTime, 2023-03-12
  Bytes ours = tokenAttribute(makeTimestampToken(pki.tsa.signing, signature, signedAt));
  Bytes wrongImprint = tokenAttribute(makeTimestampToken(pki.tsa.signing, Bytes(16, 1), signedAt));

  struct Case {
    const char* name;
    std::vector<Bytes> unsignedAttributes;
    bool anchorOurRoot;
    OSStatus expected;
  } cases[] = {
      {"no_timestamp", {}, true, 0},
      {"our_trusted_tsa", {ours}, true, err::tpNotTrusted},
      {"our_tsa_not_anchored", {ours}, false, err::signatureFailed},
      {"token_over_other_bytes", {wrongImprint}, true, err::signatureFailed},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes cms = qvtest::withUnsignedAttributes(slice.cms, c.unsignedAttributes);
    qvtest::SliceSignature edited = slice;
    edited.cms = cms;
    CMSCheck check = qvtest::cmsCheckFor(edited);
    if (c.anchorOurRoot) check.extraTimestampAnchors = {pki.root.der};
    try {
      CMSResult r = verifyCMS(check);
      EXPECT_EQ(c.expected, 0);
      EXPECT_FALSE(r.timestampTime);
      EXPECT_EQ(r.signingTime, signedAt);
    } catch (const CSError& e) {
      EXPECT_EQ(e.code(), c.expected) << e.detail();
    }
  }
}

}  // namespace
}  // namespace qv::cs
