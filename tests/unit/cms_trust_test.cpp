// Trust evaluation of the signer's chain: the code-signing policy checks, their priority,
// expiry with and without a timestamp, timestamp authorities and team identifiers.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <functional>

#include "codesign/cms.h"
#include "codesign/cms_der.h"
#include "signing/cms_sign.h"
#include "support/pki.h"

namespace qv::cs {
namespace {

using qvtest::CertSpec;
using qvtest::issueCert;
using qvtest::IssuedCert;
using qvtest::TestIdentity;
using qvtest::TestKey;
using qvtest::testPki;
using qvtest::utcDate;

// The one time every case signs at and, through checkFor, also evaluates at. Cases that test
// expiry replace it through signOptions or adjustCheck.
const time_t kSigned = utcDate(2026, 6, 1);
// The CodeDirectory bytes every signature here covers. Only their stability matters, because
// refs() derives its digest from these same bytes and the pair stays consistent if they change.
const Bytes kPrimaryCD = {0xfa, 0xde, 0x0c, 0x02, 0, 0, 0, 12, 7, 7, 7, 2};

// Built once on first call and then shared by run and checkFor, so the signer and the verifier see
// the same list. Its single entry uses hash type 2, which matches the bestHashType that checkFor
// sets.
const std::vector<CDRef>& refs() {
  static const std::vector<CDRef> r = {{2, Digest::fullOf(2, kPrimaryCD)}};
  return r;
}

// Describes to the verifier a signature made over kPrimaryCD and refs(), evaluated at kSigned. The
// test root is added as an extra timestamp anchor, which is why a token from a TSA under that root
// is accepted. The tsa_root_not_an_anchor case clears the list and gets signatureFailed.
CMSCheck checkFor(const Bytes& cms) {
  CMSCheck c;
  c.cms = cms;
  c.primaryCD = kPrimaryCD;
  c.cds = refs();
  c.bestHashType = 2;
  c.now = kSigned;
  c.extraTimestampAnchors = {testPki().root.der};
  return c;
}

// An identity whose leaf is `want` issued by `issuer` (self-signed when null), with the given
// certificates after it.
TestIdentity identity(const std::string& name, const CertSpec& want, const IssuedCert* issuer,
                      const std::vector<Bytes>& rest, TestKey key = TestKey::ec()) {
  // The key is moved into the new leaf. `rest` follows the leaf in the written chain exactly as
  // given, so leaving out an element (as missing_intermediate does) produces a chain with a gap.
  return qvtest::writeIdentity(testPki().dir, name, issueCert(want, std::move(key), issuer), rest);
}
// Places the leaf under the shared intermediate and includes the whole path up to the root. With
// that, a refusal in the leaf-policy cases can only come from the leaf's own spec.
TestIdentity underIntermediate(const std::string& name, const CertSpec& want) {
  const auto& pki = testPki();
  return identity(name, want, &pki.intermediate, {pki.intermediate.der, pki.root.der});
}
// A leaf under a custom intermediate (itself under the test root).
TestIdentity underCustomIntermediate(const std::string& name, const CertSpec& leaf, const CertSpec& inter,
                                     TestKey interKey = TestKey::ec()) {
  // The custom intermediate is a local value. Only its DER is copied into the chain, so it does
  // not need to outlive this call.
  const auto& pki = testPki();
  IssuedCert mid = issueCert(inter, std::move(interKey), &pki.root);
  return identity(name, leaf, &mid, {mid.der, pki.root.der});
}

// Each call returns a fresh spec, so cases can change their own copy without affecting the others.
CertSpec leafSpec() { return CertSpec::codeSigning("Quorvel Policy Leaf"); }
// Assigns the extension list instead of appending to it, so the caller names every extension
// wanted. That is how the no_eku_extension and no_key_usage leaves are built.
CertSpec leafWith(std::vector<std::pair<std::string, std::string>> extensions) {
  CertSpec s = leafSpec();
  s.extensions = std::move(extensions);
  return s;
}
// Extension name and value pairs for the spec. Together, these three are what a leaf that passes
// carries.
const std::pair<std::string, std::string> kBasic = {"basicConstraints", "critical,CA:FALSE"};
const std::pair<std::string, std::string> kDigitalSignature = {"keyUsage", "critical,digitalSignature"};
const std::pair<std::string, std::string> kCodeSigning = {"extendedKeyUsage", "critical,codeSigning"};

// One row of a table-driven trust test. An expected value of 0 means the signature must be
// accepted. `expired` is compared only on acceptance.
struct TrustCase {
  const char* name;
  std::function<TestIdentity()> makeIdentity;
  OSStatus expected;
  bool expired = false;
  // Runs after run() has set signingTime to kSigned, so it can override the time or add a
  // timestamp.
  std::function<void(CMSSignOptions&)> signOptions = {};
  // Runs after checkFor, so it can change now, teamID, expiresFlag or the anchors.
  std::function<void(CMSCheck&)> adjustCheck = {};
};

// Each case builds its identity, signs kPrimaryCD, verifies, and compares the result. If the
// verifier accepts, EXPECT_EQ(0, expected) fails with "accepted" for every case that wanted an
// error. If it throws, the thrown code is compared, so a case expecting 0 that throws fails as
// well, showing the detail.
void run(const std::vector<TrustCase>& cases) {
  for (const TrustCase& c : cases) {
    // Labels every failure in this iteration with the case name, since all cases share the same
    // assertions.
    SCOPED_TRACE(c.name);
    TestIdentity id = c.makeIdentity();
    CMSSignOptions o;
    o.signingTime = kSigned;
    if (c.signOptions) c.signOptions(o);
    Bytes cms = makeCMS(id.signing, kPrimaryCD, refs(), o);
    CMSCheck check = checkFor(cms);
    if (c.adjustCheck) c.adjustCheck(check);
    try {
      CMSResult r = verifyCMS(check);
      EXPECT_EQ(0, c.expected) << "accepted";
      EXPECT_EQ(r.expired, c.expired);
      // The reported chain must begin with exactly the leaf bytes the identity wrote.
      EXPECT_EQ(r.chain.front(), id.chain.front());
    } catch (const CSError& e) {
      EXPECT_EQ(e.code(), c.expected) << e.detail();
    }
  }
}

// Every case except weak_rsa_key and self_signed_leaf changes only the leaf and keeps the shared
// intermediate and root, so the issuer checks pass.
TEST(CMSTrust, LeafPolicy) {
  const auto& pki = testPki();
  CertSpec emptySubject = leafSpec();
  emptySubject.emptySubject = true;
  // This copy differs from emptySubject only by a critical subjectAltName. That case is accepted
  // while the bare empty subject is refused with appleTpInvalidEmptySubject.
  CertSpec emptySubjectWithSan = emptySubject;
  emptySubjectWithSan.extensions.push_back({"subjectAltName", "critical,email:signer@example.com"});
  run({
      {"no_code_signing_eku", [&] { return pki.noCodeSigningEku; }, err::appleTpInvalidExtendedKeyUsage},
      {"any_eku_only",
       [] {
         // anyExtendedKeyUsage on its own does not count as code signing, so this is refused the
         // same way as a leaf with no code-signing EKU.
         return underIntermediate("any-eku",
                                  leafWith({kBasic, kDigitalSignature, {"extendedKeyUsage", "anyExtendedKeyUsage"}}));
       },
       err::appleTpInvalidExtendedKeyUsage},
      {"no_eku_extension",
       [] {
         return underIntermediate("no-eku-ext", leafWith({kBasic, kDigitalSignature}));
       },
       err::appleTpInvalidExtendedKeyUsage},
      {"key_usage_without_signing",
       [] {
         // keyEncipherment gives no signing right, so this is refused. In contrast, nonRepudiation
         // alone is accepted in the next case.
         return underIntermediate("ku-encipher",
                                  leafWith({kBasic, {"keyUsage", "critical,keyEncipherment"}, kCodeSigning}));
       },
       err::appleTpInvalidKeyUsage},
      {"key_usage_non_repudiation",
       [] {
         return underIntermediate("ku-nonrep",
                                  leafWith({kBasic, {"keyUsage", "critical,nonRepudiation"}, kCodeSigning}));
       },
       0},
      // A leaf that states no key usage at all does not say it may sign: refused like a wrong one.
      {"no_key_usage",
       [] {
         return underIntermediate("no-ku", leafWith({kBasic, kCodeSigning}));
       },
       err::appleTpInvalidKeyUsage},
      {"unknown_critical_extension",
       [] {
         // An unrecognised extension marked critical is refused. The same OID without the critical
         // mark is accepted in the next case.
         return underIntermediate(
             "crit",
             leafWith({kBasic, kDigitalSignature, kCodeSigning, {"1.3.6.1.4.1.55555.1", "critical,DER:05:00"}}));
       },
       err::appleTpUnknownCriticalExten},
      {"unknown_noncritical_extension",
       [] {
         return underIntermediate(
             "noncrit", leafWith({kBasic, kDigitalSignature, kCodeSigning, {"1.3.6.1.4.1.55555.1", "DER:05:00"}}));
       },
       0},
      {"apple_marker_critical",
       [] {
         // This OID is accepted even though it is marked critical, so the verifier must recognise
         // it.
         return underIntermediate(
             "apple-marker",
             leafWith({kBasic, kDigitalSignature, kCodeSigning, {"1.2.840.113635.100.6.1.13", "critical,DER:05:00"}}));
       },
       0},
      {"duplicate_extension",
       [] {
         // keyUsage appears twice in the extension list. A certificate that repeats an extension
         // is refused as invalid.
         return underIntermediate("dup", leafWith({kBasic, kDigitalSignature, kDigitalSignature, kCodeSigning}));
       },
       err::tpInvalidCertificate},
      {"empty_subject", [&] { return underIntermediate("empty-subject", emptySubject); },
       err::appleTpInvalidEmptySubject},
      {"empty_subject_critical_san", [&] { return underIntermediate("empty-subject-san", emptySubjectWithSan); }, 0},
      {"weak_rsa_key",
       [] {
         // The leaf key is a 512-bit RSA key. The chain is otherwise the normal intermediate and
         // root path, and the certificate is refused as invalid.
         return identity("weak", leafSpec(), &testPki().intermediate, {testPki().intermediate.der, testPki().root.der},
                         TestKey::rsa(512));
       },
       err::tpInvalidCertificate},
      {"self_signed_leaf", [&] { return pki.selfSigned; }, 0},
  });
}

// Each case keeps a normal code-signing leaf and breaks something above it: a missing link, a bad
// intermediate, a path-length limit, a key identifier or the issuer's digest.
TEST(CMSTrust, IssuerPolicy) {
  const auto& pki = testPki();
  CertSpec noBasicConstraints = CertSpec::authority("No BC CA");
  // Replaces authority()'s extension list so that this CA carries only keyUsage and no
  // basicConstraints.
  noBasicConstraints.extensions = {{"keyUsage", "critical,keyCertSign"}};
  CertSpec notCa = CertSpec::authority("Not A CA");
  // Claims keyCertSign but states CA:FALSE. The case expects appleTpInvalidCA.
  notCa.extensions = {{"basicConstraints", "critical,CA:FALSE"}, {"keyUsage", "critical,keyCertSign"}};
  CertSpec md5 = leafSpec();
  // The issuer signs the leaf certificate with MD5. Only the signature on the certificate changes,
  // not the leaf key.
  md5.digest = "MD5";
  run({
      {"missing_intermediate", [&] { return identity("orphan", leafSpec(), &pki.intermediate, {pki.root.der}); },
       err::tpNotTrusted},
      {"leaf_alone", [&] { return identity("alone", leafSpec(), &pki.intermediate, {}); }, err::tpNotTrusted},
      {"intermediate_without_basic_constraints",
       [&] { return underCustomIntermediate("no-bc", leafSpec(), noBasicConstraints); },
       err::appleTpNoBasicConstraints},
      {"intermediate_not_ca", [&] { return underCustomIntermediate("not-ca", leafSpec(), notCa); },
       err::appleTpInvalidCA},
      {"path_length_exceeded",
       [&] {
         // Overwrites entry 0 of authority()'s list in place instead of appending, and limits this
         // root to no CA below it.
         CertSpec r = CertSpec::authority("Path Len Root");
         r.extensions[0] = {"basicConstraints", "critical,CA:TRUE,pathlen:0"};
         IssuedCert root = issueCert(r, nullptr);
         // A CA issued directly under the pathlen:0 root already exceeds that limit. The leaf
         // under it therefore gets appleTpInvalidCA.
         IssuedCert mid = issueCert(CertSpec::authority("Below PathLen 0"), &root);
         return identity("pathlen", leafSpec(), &mid, {mid.der, root.der});
       },
       err::appleTpInvalidCA},
      {"authority_key_id_mismatch",
       [&] {
         CertSpec s = leafSpec();
         // With keyIdentifiers cleared, the leaf gets exactly the two identifiers pushed below.
         // The authority one is a fixed constant, not the intermediate's key identifier, and the
         // case expects appleTpInvalidAuthorityId.
         s.keyIdentifiers = false;
         s.extensions.push_back({"subjectKeyIdentifier", "hash"});
         s.extensions.push_back({"authorityKeyIdentifier", "DER:30:06:80:04:01:02:03:04"});
         return underIntermediate("aki", s);
       },
       err::appleTpInvalidAuthorityId},
      {"md5_signed_leaf",
       [&] {
         // An RSA intermediate under the test root issues the MD5-signed leaf, and the result is
         // cspInvalidDigestAlgorithm. The self-signed MD5 case that follows is accepted, so the
         // digest rule is not applied to a certificate's own self-signature.
         IssuedCert rsaCa = issueCert(CertSpec::authority("RSA CA"), TestKey::rsa(1024), &pki.root);
         return identity("md5", md5, &rsaCa, {rsaCa.der, pki.root.der});
       },
       err::cspInvalidDigestAlgorithm},
      {"md5_self_signed", [&] { return identity("md5-self", md5, nullptr, {}, TestKey::rsa(1024)); }, 0},
  });
}

// Lower class wins (format < validity < not trusted < other), then the certificate nearest the leaf.
TEST(CMSTrust, FailurePriority) {
  // Each case combines two faults to show which one the verifier reports, following the order
  // stated above.
  const auto& pki = testPki();
  // This leaf has basicConstraints and keyUsage but no EKU. On its own it would fail with
  // appleTpInvalidExtendedKeyUsage.
  CertSpec noEku = leafWith({kBasic, kDigitalSignature});
  CertSpec critical =
      leafWith({kBasic, kDigitalSignature, kCodeSigning, {"1.3.6.1.4.1.55555.1", "critical,DER:05:00"}});
  CertSpec noBasicConstraints = CertSpec::authority("No BC CA");
  noBasicConstraints.extensions = {{"keyUsage", "critical,keyCertSign"}};
  // This CA's validity ends in 2020, well before kSigned in 2026. That makes the first evaluation
  // fail on time.
  CertSpec expiredCa = CertSpec::authority("Expired CA");
  expiredCa.notBefore = utcDate(2019, 1, 1);
  expiredCa.notAfter = utcDate(2020, 1, 1);
  // In the first case, the intermediate's missing basicConstraints outranks the leaf's missing EKU
  // even though the leaf is nearer. In the third case, both faults fall in the same class, so the
  // leaf's own critical extension is reported. In the last case, signing in 2050 does not hide the
  // gap in the chain, and tpNotTrusted is reported. The expired=false there is never compared,
  // because the verifier throws.
  run({
      {"format_beats_eku", [&] { return underCustomIntermediate("p1", noEku, noBasicConstraints); },
       err::appleTpNoBasicConstraints},
      {"not_trusted_beats_eku", [&] { return identity("p2", noEku, &pki.intermediate, {pki.root.der}); },
       err::tpNotTrusted},
      {"nearest_leaf_wins_a_tie", [&] { return underCustomIntermediate("p3", critical, noBasicConstraints); },
       err::appleTpUnknownCriticalExten},
      // Expired first, then the retry that allows expiry finds the purpose missing.
      {"eku_after_expiry_retry", [&] { return underCustomIntermediate("p4", noEku, expiredCa); },
       err::appleTpInvalidExtendedKeyUsage},
      {"expired_orphan", [&] { return identity("p5", leafSpec(), &pki.intermediate, {pki.root.der}); },
       err::tpNotTrusted, false, [](CMSSignOptions& o) { o.signingTime = utcDate(2050, 1, 1); }},
  });
}

TEST(CMSTrust, Expiry) {
  // Every case signs with this one leaf and varies only the signing time, the timestamp, now and
  // expiresFlag.
  const auto& pki = testPki();  // expiredLeaf: 2020-01-01 .. 2021-01-01
  auto expired = [&] { return pki.expiredLeaf; };
  // Returns a sign-option setter that fixes the signing time to t, captured by value.
  auto signedAt = [](time_t t) { return [t](CMSSignOptions& o) { o.signingTime = t; }; };
  // Signs with the shared test TSA. The token carries `stamp`, while the signed attribute carries
  // `signing`, so the two times can disagree.
  auto timestampedAt = [&](time_t signing, time_t stamp) {
    return [&pki, signing, stamp](CMSSignOptions& o) {
      o.signingTime = signing;
      o.timestampAuthority = &pki.tsa.signing;
      o.timestampTime = stamp;
    };
  };
  // With this flag set, an expired chain is refused with tpCertExpired instead of being accepted
  // with expired=true.
  auto expiresFlag = [](CMSCheck& c) { c.expiresFlag = true; };
  // Signing in 2022 is after notAfter (2021-01-01), and signing in 2019 is before notBefore. Both
  // are accepted with expired=true, or refused with tpCertExpired when expiresFlag is set. A
  // timestamp time replaces the signing time: signing in 2022 with a 2020 stamp is accepted and
  // not expired. A stamp outside the validity period is refused even without the flag, with
  // tpCertExpired after the period and tpCertNotValidYet before it.
  run({
      {"valid_at_signing_time", expired, 0, false, signedAt(utcDate(2020, 6, 1))},
      {"valid_at_signing_time_expires_flag", expired, 0, false, signedAt(utcDate(2020, 6, 1)), expiresFlag},
      {"expired_at_signing_time", expired, 0, true, signedAt(utcDate(2022, 6, 1))},
      {"expired_expires_flag", expired, err::tpCertExpired, false, signedAt(utcDate(2022, 6, 1)), expiresFlag},
      {"not_yet_valid_at_signing_time", expired, 0, true, signedAt(utcDate(2019, 6, 1))},
      {"not_yet_valid_expires_flag", expired, err::tpCertExpired, false, signedAt(utcDate(2019, 6, 1)), expiresFlag},
      // The timestamp time wins over the signing time and allows no retry.
      {"timestamp_inside_validity", expired, 0, false, timestampedAt(utcDate(2022, 6, 1), utcDate(2020, 6, 1))},
      {"timestamp_after_expiry", expired, err::tpCertExpired, false,
       timestampedAt(utcDate(2020, 6, 1), utcDate(2022, 6, 1))},
      {"timestamp_before_validity", expired, err::tpCertNotValidYet, false,
       timestampedAt(utcDate(2020, 6, 1), utcDate(2019, 6, 1))},
      // Without signing time or timestamp the evaluation time is "now".
      {"no_times_now_inside", expired, 0, false, [](CMSSignOptions& o) { o.omitSigningTime = true; },
       [](CMSCheck& c) { c.now = utcDate(2020, 6, 1); }},
      {"no_times_now_after", expired, err::tpCertExpired, false, [](CMSSignOptions& o) { o.omitSigningTime = true; },
       [](CMSCheck& c) {
         // With no signing time and no timestamp, now (2022) is past notAfter, and expiresFlag
         // turns that into a refusal.
         c.now = utcDate(2022, 6, 1);
         c.expiresFlag = true;
       }},
  });
}

// The timestamp token taken out of a CMS our signer made (its unsigned attribute, whole).
Bytes timestampAttributeOf(const Bytes& cms) {
  // The complete DER element of the attribute-type OID, tag and length included, so the search
  // matches the type as it is encoded.
  Bytes oidTlv = der::tlv(der::kOid, der::oid::kOidTimestampToken);
  auto it = std::search(cms.begin(), cms.end(), oidTlv.begin(), oidTlv.end());
  EXPECT_NE(it, cms.end());
  // The Attribute SEQUENCE header sits just before the OID.
  for (size_t back = 2; back <= 6; ++back) {
    size_t start = static_cast<size_t>(it - cms.begin()) - back;
    der::Reader r(std::span<const uint8_t>(cms).subspan(start));
    auto t = r.next();
    // A start is accepted only if it parses as a SEQUENCE whose content begins exactly at the
    // found OID. The whole attribute is then returned: header, type and value set.
    if (t && t->tag == der::kSequence && t->content.data() == &*it) return Bytes(t->whole.begin(), t->whole.end());
  }
  ADD_FAILURE() << "timestamp attribute not found";
  return {};
}

TEST(CMSTrust, TimestampAuthorities) {
  const auto& pki = testPki();
  auto leaf = [&] { return pki.leaf; };
  // Options for a second signature, made with the RSA leaf and the trusted TSA, so that its token
  // covers that signature's bytes.
  CMSSignOptions stamped;
  stamped.signingTime = kSigned;
  stamped.timestampAuthority = &pki.tsa.signing;
  stamped.timestampTime = kSigned;
  Bytes otherSignature = makeCMS(pki.rsaLeaf.signing, kPrimaryCD, refs(), stamped);
  // The whole token attribute of that other signature, ready to be placed among another
  // signature's unsigned attributes.
  Bytes foreignToken = timestampAttributeOf(otherSignature);
  // The same trusted TSA is refused once the test root is removed from extraTimestampAnchors. A
  // TSA outside the test PKI is refused as well. All refusals here surface as signatureFailed.
  run({
      {"trusted_tsa", leaf, 0, false,
       [&](CMSSignOptions& o) {
         o.timestampAuthority = &pki.tsa.signing;
         o.timestampTime = kSigned;
       }},
      {"untrusted_tsa", leaf, err::signatureFailed, false,
       [&](CMSSignOptions& o) {
         o.timestampAuthority = &pki.untrustedTsa.signing;
         o.timestampTime = kSigned;
       }},
      {"tsa_root_not_an_anchor", leaf, err::signatureFailed, false,
       [&](CMSSignOptions& o) {
         o.timestampAuthority = &pki.tsa.signing;
         o.timestampTime = kSigned;
       },
       [](CMSCheck& c) { c.extraTimestampAnchors.clear(); }},
      // A code-signing identity is no time-stamping authority; OpenSSL's responder refuses it,
      // so the token of another signature stands in for a token over the wrong bytes.
      {"token_over_another_signature", leaf, err::signatureFailed, false,
       [&](CMSSignOptions& o) { o.extraUnsignedAttributes = {foreignToken}; }},
      {"unsigned_attribute_without_token", leaf, err::signatureFailed, false,
       [](CMSSignOptions& o) {
         // The only unsigned attribute here is a signing-time attribute with a two-character
         // UTCTime, not a timestamp token. The case expects signatureFailed.
         o.extraUnsignedAttributes = {der::seq(
             {der::tlv(der::kOid, der::oid::kOidSigningTime), der::setOf({der::tlv(der::kUtcTime, Bytes{'2', '6'})})})};
       }},
  });
}

// The team ID must match the leaf only on Apple developer chains; our own root is never one,
// even with Apple's developer markers in the certificates.
TEST(CMSTrust, TeamIdentifierOnlyForAppleChains) {
  // The leaf carries the critical marker extension, which LeafPolicy accepts, and its OU is set to
  // a team identifier.
  CertSpec leaf =
      leafWith({kBasic, kDigitalSignature, kCodeSigning, {"1.2.840.113635.100.6.1.13", "critical,DER:05:00"}});
  leaf.ou = "QVTEAM0001";
  CertSpec inter = CertSpec::authority("Developer Marker CA");
  inter.extensions.push_back({"1.2.840.113635.100.6.2.6", "DER:05:00"});
  // The requested teamID differs from the leaf's OU, and the signature is still accepted, because
  // the chain ends at the test root.
  run({
      {"different_team_non_apple_root",
       [&] { return underCustomIntermediate("team", leaf, inter); },
       0,
       false,
       {},
       [](CMSCheck& c) { c.teamID = "OTHERTEAM1"; }},
  });
}

// ---- certificate signatures as the platform checks them ----------------------------------------

// The parts of a certificate, to be put together again differently.
struct CertParts {
  Bytes tbsContent;              // the elements inside the TBSCertificate, as made
  // Each is a complete AlgorithmIdentifier element: inner from inside the TBS, outer from after
  // it.
  Bytes innerAlg, outerAlg;      // whole AlgorithmIdentifier elements
  // Every TBS element in stored order, each with its own tag and length. resign reassembles them.
  std::vector<Bytes> tbsFields;  // each TBS element, whole
};

// Reads Certificate as a SEQUENCE of the TBS and the outer algorithm; the signature bit string
// that follows is not read. The TBS is then split into its elements.
CertParts split(const Bytes& cert) {
  CertParts p;
  der::Reader top(cert);
  auto c = top.expect(der::kSequence);
  der::Reader cr(c->content);
  auto tbs = cr.expect(der::kSequence);
  auto alg = cr.expect(der::kSequence);
  p.outerAlg.assign(alg->whole.begin(), alg->whole.end());
  der::Reader tr(tbs->content);
  while (auto f = tr.next()) p.tbsFields.emplace_back(f->whole.begin(), f->whole.end());
  // Index 2 is the inner algorithm only when the explicit version element comes first. That holds
  // for the certificates issued here.
  p.innerAlg = p.tbsFields[2];  // version, serial, signature
  return p;
}

// sha256WithRSAEncryption / ecdsa-with-SHA256 / sha384WithRSAEncryption, parameters absent or NULL.
Bytes algorithm(int nid, bool nullParams) {
  // OBJ_get0_data yields the OID's content bytes without tag or length, so they are wrapped in an
  // OID element below.
  const ASN1_OBJECT* obj = OBJ_nid2obj(nid);
  Bytes oid = der::tlv(der::kOid, std::span(OBJ_get0_data(obj), size_t(OBJ_length(obj))));
  // The two encodings of "no parameters" that the tests mix between the inner and outer algorithm.
  return nullParams ? der::seq({oid, der::tlv(der::kNull, {})}) : der::seq({oid});
}

// Re-signs `cert` with `key`: the TBS names `inner`, the certificate `outer`. With
// `longSerialLength` the serial's length is written in long form (legal BER that DER re-encoding
// shortens); `signCanonical` signs the re-encoded TBS instead of the one stored.
Bytes resign(const Bytes& cert, EVP_PKEY* key, const Bytes& inner, const Bytes& outer, int mdNid,
             bool longSerialLength = false, bool signCanonical = false) {
  // Only the inner algorithm changes. The other TBS elements keep their bytes as issued.
  CertParts p = split(cert);
  p.tbsFields[2] = inner;
  auto body = [&](bool longForm) {
    Bytes b;
    for (size_t i = 0; i < p.tbsFields.size(); ++i) {
      const Bytes& f = p.tbsFields[i];
      // Element 1 is the serial. This assumes the original length fits in one byte, as f[1] then
      // is. For example, 02 10 followed by 16 bytes becomes 02 81 10 followed by the same 16
      // bytes: same value, one byte longer.
      if (i == 1 && longForm) {
        b.insert(b.end(), {der::kInteger, 0x81, f[1]});
        b.insert(b.end(), f.begin() + 2, f.end());
      } else {
        b.insert(b.end(), f.begin(), f.end());
      }
    }
    return der::tlv(der::kSequence, b);
  };
  // `stored` is placed in the certificate. With signCanonical, the signature covers the short-form
  // TBS instead, which is not the stored bytes.
  const Bytes stored = body(longSerialLength), signedTbs = signCanonical ? body(false) : stored;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  // The digest comes from mdNid and not from the algorithm elements, so a case can sign with a
  // different digest than the one it names.
  EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, EVP_get_digestbynid(mdNid), nullptr, key), 1);
  // A first call with no buffer reports the maximum signature length.
  EXPECT_EQ(EVP_DigestSign(ctx, nullptr, &len, signedTbs.data(), signedTbs.size()), 1);
  // Byte 0 is left as zero for the bit string's unused-bits count, and the signature is written
  // after it.
  Bytes sig(len + 1, 0);
  EXPECT_EQ(EVP_DigestSign(ctx, sig.data() + 1, &len, signedTbs.data(), signedTbs.size()), 1);
  // Shrinks to the actual length, which can be less than the reported maximum.
  sig.resize(len + 1);
  EVP_MD_CTX_free(ctx);
  // Stored TBS, outer algorithm and signature, wrapped in the Certificate SEQUENCE.
  return der::seq({stored, outer, der::tlv(der::kBitString, sig)});
}

// A certificate's signature is checked over its to-be-signed bytes as stored, with the outer
// algorithm; parameters written as absent on one side and NULL on the other are the same
// algorithm (OpenSSL's own check refuses that). A self-signed certificate counts as properly
// self-signed when it verifies with its own key under the same rule.
TEST(CMSTrust, CertificateSignaturesOverStoredBytes) {
  // The RSA root's key is kept so that rootResigned can sign the root again with its own key.
  const TestKey rsaRootKey = TestKey::rsa(2048);
  const IssuedCert rsaRoot = issueCert(CertSpec::authority("Quorvel RSA Root"), rsaRootKey, nullptr);
  const IssuedCert ecRoot = issueCert(CertSpec::authority("Quorvel EC Root"), nullptr);
  const CertSpec leaf = leafWith({kBasic, kDigitalSignature, kCodeSigning});
  // The same leaf spec is issued once under each root. The two leaves provide the original TBS
  // bytes that are re-signed below.
  const IssuedCert rsaIssued = issueCert(leaf, &rsaRoot), ecIssued = issueCert(leaf, &ecRoot);
  EVP_PKEY* rsaKey = rsaRoot.key.pkey.get();
  EVP_PKEY* ecKey = ecRoot.key.pkey.get();
  const int rsa256 = NID_sha256WithRSAEncryption, rsa384 = NID_sha384WithRSAEncryption, ec256 = NID_ecdsa_with_SHA256;

  // `rsa` selects which leaf private key the identity uses. resign changes only the issuer's
  // signature, not the leaf's key.
  struct Case {
    const char* name;
    Bytes leaf, root;
    OSStatus expected;
    bool rsa = true;  // the leaf is rsaIssued's, else ecIssued's
  };
  // Pairs a re-signed leaf with the unmodified root of the matching key type.
  auto leafCase = [&](const char* name, const Bytes& leaf, bool rsa, OSStatus expected) {
    return Case{name, leaf, rsa ? rsaRoot.der : ecRoot.der, expected, rsa};
  };
  // Re-signs the RSA root with its own key, so it stays self-signed. The untouched rsaIssued leaf
  // still chains to it.
  auto rootResigned = [&](bool innerNull, bool outerNull, bool longSerial, bool signCanonical) {
    return resign(rsaRoot.der, rsaKey, algorithm(rsa256, innerNull), algorithm(rsa256, outerNull), NID_sha256,
                  longSerial, signCanonical);
  };
  // A leaf signed with SHA-384 under an inner sha256 name, or signed with SHA-384 while both names
  // say sha256, matches no issuer and ends in tpNotTrusted. Mixing an absent parameter with a NULL
  // one in either direction is accepted for both RSA and EC. A long-form serial length is accepted
  // as long as the signature covers the stored bytes.
  const Case cases[] = {
      leafCase("rsa_inner_null_outer_absent",
               resign(rsaIssued.der, rsaKey, algorithm(rsa256, true), algorithm(rsa256, false), NID_sha256), true, 0),
      leafCase("rsa_inner_absent_outer_null",
               resign(rsaIssued.der, rsaKey, algorithm(rsa256, false), algorithm(rsa256, true), NID_sha256), true, 0),
      leafCase("ec_inner_absent_outer_null",
               resign(ecIssued.der, ecKey, algorithm(ec256, false), algorithm(ec256, true), NID_sha256), false, 0),
      leafCase("tbs_long_length_signed_as_stored",
               resign(rsaIssued.der, rsaKey, algorithm(rsa256, true), algorithm(rsa256, true), NID_sha256, true), true,
               0),
      // Signed over what re-encoding would give, not over what is stored: no issuer is found.
      leafCase("tbs_long_length_signed_canonical",
               resign(rsaIssued.der, rsaKey, algorithm(rsa256, true), algorithm(rsa256, true), NID_sha256, true, true),
               true, err::tpNotTrusted),
      // The outer algorithm is the one used, and the inner one must name it too.
      leafCase("outer_and_inner_name_different_digests",
               resign(rsaIssued.der, rsaKey, algorithm(rsa256, true), algorithm(rsa384, true), NID_sha384), true,
               err::tpNotTrusted),
      leafCase("signed_with_another_digest_than_named",
               resign(rsaIssued.der, rsaKey, algorithm(rsa256, true), algorithm(rsa256, true), NID_sha384), true,
               err::tpNotTrusted),
      {"self_signed_root_params_differ", rsaIssued.der, rootResigned(true, false, false, false), 0},
      {"self_signed_root_long_length", rsaIssued.der, rootResigned(true, true, true, false), 0},
      // A root whose signature covers other bytes than those stored is not properly self-signed.
      {"self_signed_root_signed_canonical", rsaIssued.der, rootResigned(true, true, true, true), err::tpNotTrusted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The identity gets the real private key of the leaf that was re-signed, together with the
    // chosen leaf and root bytes.
    TestIdentity id = qvtest::writeIdentity(testPki().dir, std::string("alg-") + c.name,
                                            IssuedCert{c.rsa ? rsaIssued.key : ecIssued.key, c.leaf}, {c.root});
    id.signing.chain = {c.leaf, c.root};  // exactly these bytes, whatever a parser would re-encode
    CMSSignOptions o;
    o.signingTime = kSigned;
    try {
      // Each case signs kPrimaryCD at kSigned. Only the certificate bytes differ between cases.
      CMSResult r = verifyCMS(checkFor(makeCMS(id.signing, kPrimaryCD, refs(), o)));
      EXPECT_EQ(0, c.expected) << "accepted";
      ASSERT_EQ(r.chain.size(), 2u);
      EXPECT_EQ(r.chain[0], c.leaf);  // as stored
      EXPECT_EQ(r.chain[1], c.root);
    } catch (const CSError& e) {
      EXPECT_EQ(e.code(), c.expected) << e.detail();
    }
  }
}

}  // namespace
}  // namespace qv::cs
