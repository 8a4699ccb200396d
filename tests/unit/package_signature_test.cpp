// The signature of a flat installer package judged in-process: RSA and CMS over the TOC checksum,
// made here by a test identity under the tests' own root (trusted in place of Apple's), and every
// way one of them fails to hold.
#include <gtest/gtest.h>

#include <functional>

#include "codesign/xarsig.h"
#include "support/pkgfix.h"
#include "support/pki.h"

namespace {

using namespace qv::cs;
using qvtest::Bytes;

const char* kDeveloperIdInstaller = "1.2.840.113635.100.6.1.14";
const char* kMacInstallerDistribution = "1.2.840.113635.100.6.1.8";

struct Signer {
  qvtest::IssuedCert leaf;
  std::vector<Bytes> chain;
};

// Builds a leaf under the test intermediate carrying the given marker OID as a critical extension.
// The test cases vary this marker to get each signer kind.
Signer installerSigner(const char* marker, time_t notAfter = 0) {
  const qvtest::TestPki& pki = qvtest::testPki();
  qvtest::CertSpec cert = qvtest::CertSpec::codeSigning("Developer ID Installer: Quorvel Test (TEAM123456)");
  cert.extensions.push_back({marker, "critical,DER:05:00"});
  // A zero notAfter keeps the spec's own validity dates, which the first test expects to end on
  // 2045-01-01.
  if (notAfter) {
    cert.notBefore = qvtest::utcDate(2020, 1, 1);
    cert.notAfter = notAfter;
  }
  Signer s{qvtest::issueCert(cert, qvtest::TestKey::rsa(2048), &pki.intermediate), {}};
  // The chain is leaf first, then intermediate, then root. The "root left out" case drops the last
  // entry, so it relies on this order.
  s.chain = {s.leaf.der, pki.intermediate.der, pki.root.der};
  return s;
}

// Returns a check that carries both an RSA and a CMS signature over one checksum, each with the
// full chain. Every test case starts from it and edits one thing.
PackageSignatureCheck signedCheck(const Signer& s, const std::string& algorithm = "sha1") {
  PackageSignatureCheck c;
  c.checksumAlgorithm = algorithm;
  // The checksum is filler sized to the algorithm: 32 bytes for "sha256" and 20 for anything else.
  c.tocChecksum = Bytes(algorithm == "sha256" ? 32 : 20, 0x5a);
  c.rsa = qvtest::rsaSignChecksum(s.leaf.key.pkey.get(), c.tocChecksum);
  c.rsaCertificates = s.chain;
  // The unpadded DER case passes false here, so true gives the other encoding.
  Bytes cms = qvtest::cmsSignChecksum(s.leaf.key.pkey.get(), s.chain, c.tocChecksum, true);
  // A nonzero byte in this tail must make the result broken, as the "something after the CMS but
  // zeros" case shows.
  cms.resize(cms.size() + 300, 0);  // the zeros of the reserved space
  c.cms = cms;
  c.cmsCertificates = s.chain;
  // Clearing this list is the "no trusted root" case, which must yield untrusted.
  c.extraAnchors = {qvtest::testPki().root.der};
  return c;
}

TEST(PackageSignature, TrustedDeveloperIdInstallerReportsItsChain) {
  const Signer s = installerSigner(kDeveloperIdInstaller);
  const PackageSignature r = checkPackageSignature(signedCheck(s));
  EXPECT_EQ(r.state, PackageSignatureState::trusted) << r.detail;
  EXPECT_EQ(r.kind, PackageSignerKind::developerIdInstaller);
  EXPECT_TRUE(r.rsa);
  EXPECT_TRUE(r.cms);
  EXPECT_EQ(packageSignatureText(r), "signed by a developer certificate issued by Apple for distribution");
  ASSERT_EQ(r.chain.size(), 3u);
  EXPECT_EQ(r.chain[0].commonName, "Developer ID Installer: Quorvel Test (TEAM123456)");
  EXPECT_EQ(r.chain[0].notAfter, qvtest::utcDate(2045, 1, 1));
  // Thirty-two bytes printed as two hex digits each, with one separator between them, give 32 * 3
  // - 1 = 95 characters.
  EXPECT_EQ(r.chain[0].sha256.size(), 32u * 3 - 1);  // "AB CD ..."
}

TEST(PackageSignature, EachWayOfSigningAndEachFault) {
  const Signer dev = installerSigner(kDeveloperIdInstaller);
  const Signer store = installerSigner(kMacInstallerDistribution);
  const Signer expired = installerSigner(kDeveloperIdInstaller, qvtest::utcDate(2021, 1, 1));
  struct Case {
    const char* name;
    const Signer* signer;
    std::string algorithm;
    // An empty edit leaves the freshly signed check unchanged.
    std::function<void(PackageSignatureCheck&)> edit;
    PackageSignatureState state;
    std::string text;
  };
  const std::string dist = "signed by a developer certificate issued by Apple for distribution";
  const std::vector<Case> cases = {
      {"sha256 checksum", &dev, "sha256", {}, PackageSignatureState::trusted, dist},
      {"RSA alone", &dev, "sha1", [](auto& c) { c.cms.reset(); }, PackageSignatureState::trusted, dist},
      {"CMS alone, DER, unpadded", &dev, "sha1",
       [&](auto& c) {
         // Dropping RSA shows that CMS alone suffices.
         c.rsa.reset();
         c.cms = qvtest::cmsSignChecksum(dev.leaf.key.pkey.get(), dev.chain, c.tocChecksum, false);
       },
       PackageSignatureState::trusted, dist},
      {"Mac Installer Distribution",
       &store,
       "sha1",
       {},
       PackageSignatureState::trusted,
       "signed by a certificate trusted by macOS for submission to the App Store"},
      {"no trusted root", &dev, "sha1", [](auto& c) { c.extraAnchors.clear(); }, PackageSignatureState::untrusted,
       "signed by untrusted certificate"},
      {"root left out of the TOC", &dev, "sha1",
       [](auto& c) {
         // The root stays in extraAnchors, yet a listed chain without its root must still come out
         // untrusted.
         c.rsaCertificates.pop_back();
         c.cmsCertificates.pop_back();
       },
       PackageSignatureState::untrusted, "signed by untrusted certificate"},
      {"expired leaf", &expired, "sha1", [](auto& c) { c.now = qvtest::utcDate(2024, 1, 1); },
       PackageSignatureState::expired, "signed by a certificate that has since expired"},
      {"RSA over another checksum", &dev, "sha1", [](auto& c) { c.rsa->back() ^= 1; }, PackageSignatureState::broken,
       "signature not valid"},
      {"CMS over another checksum", &dev, "sha1",
       [&](auto& c) {
         // The CMS is well formed but covers a checksum that differs in its first byte, so it
         // disagrees with the TOC.
         Bytes other = c.tocChecksum;
         other[0] ^= 1;
         c.cms = qvtest::cmsSignChecksum(dev.leaf.key.pkey.get(), dev.chain, other, true);
       },
       PackageSignatureState::broken, "signature not valid"},
      {"something after the CMS but zeros", &dev, "sha1", [](auto& c) { c.cms->back() = 1; },
       PackageSignatureState::broken, "signature not valid"},
      {"CMS by another signer than the TOC's", &dev, "sha1",
       [&](auto& c) {
         // The CMS is valid over the right checksum, but the RSA certificates still name the other
         // signer, so the two disagree.
         c.cms = qvtest::cmsSignChecksum(store.leaf.key.pkey.get(), store.chain, c.tocChecksum, true);
         c.cmsCertificates = store.chain;
       },
       PackageSignatureState::broken, "signature not valid"},
      {"no certificate listed", &dev, "sha1",
       [](auto& c) {
         // The RSA signature remains with no certificate to check it. This is broken, unlike
         // removing both signatures, which gives none.
         c.cms.reset();
         c.rsaCertificates.clear();
       },
       PackageSignatureState::broken, "signature not valid"},
      {"MD5 checksum", &dev, "sha1",
       [](auto& c) {
         c.checksumAlgorithm = "md5";
         // Shrinks the checksum to MD5's 16 bytes, so the old RSA signature no longer covers it
         // either.
         c.tocChecksum.resize(16);
       },
       PackageSignatureState::broken, "signature not valid"},
      {"no signature", &dev, "sha1",
       [](auto& c) {
         c.rsa.reset();
         c.cms.reset();
       },
       PackageSignatureState::none, "no signature"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case gets a fresh check, so no edit leaks into the next case.
    PackageSignatureCheck c = signedCheck(*k.signer, k.algorithm);
    if (k.edit) k.edit(c);
    const PackageSignature r = checkPackageSignature(c);
    EXPECT_EQ(r.state, k.state) << r.detail;
    EXPECT_EQ(packageSignatureText(r), k.text);
    // valid() holds for trusted and for unsigned packages, and fails for untrusted, expired and
    // broken ones.
    EXPECT_EQ(r.valid(), k.state == PackageSignatureState::trusted || k.state == PackageSignatureState::none);
  }
}

}  // namespace
