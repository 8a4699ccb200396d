// Signatures made by our signer with a throwaway PKI: what verifies, and the status of every kind
// of damage and policy failure.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <plist/plist.h>

#include <functional>

#include "codesign/cms.h"
#include "codesign/cms_der.h"
#include "signing/cms_sign.h"
#include "support/cms_corpus.h"
#include "support/pki.h"

namespace qv::cs {
namespace {

using qvtest::CertSpec;
using qvtest::issueCert;
using qvtest::IssuedCert;
using qvtest::TestIdentity;
using qvtest::testPki;
using qvtest::utcDate;

namespace oid = der::oid;

// The signing time and evaluation time for every test here, unless a test overrides them.
const time_t kSigned = utcDate(2026, 6, 1);

// A SHA-1 primary and a SHA-256 alternate CodeDirectory, as an older deployment target gets.
struct CDs {
  Bytes primary, alternate;
  std::vector<CDRef> refs;
  CDs() {
    primary = {0xfa, 0xde, 0x0c, 0x02, 0, 0, 0, 16, 1, 2, 3, 4, 5, 6, 7, 1};
    alternate = {0xfa, 0xde, 0x0c, 0x02, 0, 0, 0, 16, 9, 9, 9, 9, 9, 9, 9, 2};
    refs = {{1, Digest::fullOf(1, primary)}, {2, Digest::fullOf(2, alternate)}};
  }
};
// Built once and shared, so signing and checking always use the same bytes and digests.
const CDs& cds() {
  static const CDs c;
  return c;
}

// Same as the trust tests' check, but the primary CodeDirectory is the type-1 one and two refs are
// listed.
CMSCheck checkFor(const Bytes& cms) {
  CMSCheck c;
  c.cms = cms;
  c.primaryCD = cds().primary;
  c.cds = cds().refs;
  c.bestHashType = 2;
  c.now = kSigned;
  c.extraTimestampAnchors = {testPki().root.der};
  return c;
}

CMSSignOptions at(time_t t) {
  CMSSignOptions o;
  o.signingTime = t;
  return o;
}

// The default is re-evaluated on every call, so each signature is made at kSigned unless options
// are passed.
Bytes sign(const SigningIdentity& id, const CMSSignOptions& o = at(kSigned)) {
  return makeCMS(id, cds().primary, cds().refs, o);
}

// The status verifyCMS reports; 0 when it accepts.
OSStatus statusOf(const CMSCheck& c) {
  try {
    verifyCMS(c);
    return 0;
  } catch (const CSError& e) {
    return e.code();
  }
}
// Checks bytes under the default description, with both CodeDirectories, at kSigned.
OSStatus statusOf(const Bytes& cms) { return statusOf(checkFor(cms)); }

// Builds an Attribute: a SEQUENCE holding the type OID and a SET of the given values.
Bytes attr(std::span<const uint8_t> o, std::vector<Bytes> values) {
  return der::seq({der::tlv(der::kOid, o), der::setOf(std::move(values))});
}

// Removes the attribute with this OID from a list being signed.
std::function<void(std::vector<Bytes>&)> without(std::span<const uint8_t> o) {
  Bytes prefix = der::tlv(der::kOid, o);
  return [prefix](std::vector<Bytes>& attrs) {
    // Matches only where the attribute's content starts with the OID, meaning its type. An OID
    // that appears as a value does not match. Every matching attribute is erased.
    std::erase_if(attrs, [&](const Bytes& a) {
      der::Reader r(a);
      auto seq = r.next();
      return seq && std::search(seq->content.begin(), seq->content.end(), prefix.begin(), prefix.end()) ==
                        seq->content.begin();
    });
  };
}

std::function<void(std::vector<Bytes>&)> replacing(std::span<const uint8_t> o, Bytes replacement) {
  auto drop = without(o);
  // The replacement goes at the end of the list after the old attribute has been dropped.
  return [drop, replacement](std::vector<Bytes>& attrs) {
    drop(attrs);
    attrs.push_back(replacement);
  };
}

// Hash agility v1 listing these hashes.
Bytes v1Attribute(const std::vector<Bytes>& hashes) {
  plist_t dict = plist_new_dict();
  plist_t arr = plist_new_array();
  for (auto& h : hashes)
    plist_array_append_item(arr, plist_new_data(reinterpret_cast<const char*>(h.data()), h.size()));
  plist_dict_set_item(dict, "cdhashes", arr);
  char* xml = nullptr;
  uint32_t len = 0;
  // The XML text of the plist becomes the OCTET STRING value of the attribute.
  plist_to_xml(dict, &xml, &len);
  plist_free(dict);
  Bytes text(xml, xml + len);
  free(xml);
  return attr(oid::kOidAgilityV1, {der::tlv(der::kOctetString, text)});
}

// One v2 entry: the digest OID and the hash, wrapped in a SEQUENCE.
Bytes agilityV2Entry(std::span<const uint8_t> digestOid, const Bytes& hash) {
  return der::seq({der::tlv(der::kOid, digestOid), der::tlv(der::kOctetString, hash)});
}

// Rebuilds the SignedData of a (definite-length) ContentInfo after editing its fields:
// version, digestAlgorithms, encapContentInfo, [0] certificates, signerInfos.
Bytes editSignedData(const Bytes& cms, const std::function<void(std::vector<Bytes>&)>& edit) {
  der::Reader top(cms);
  auto ci = top.next();
  der::Reader cr(ci->content);
  auto type = cr.next();
  auto explicit0 = cr.next();
  der::Reader er(explicit0->content);
  auto sd = er.next();
  std::vector<Bytes> fields;
  der::Reader sr(sd->content);
  while (!sr.atEnd()) {
    auto f = sr.next();
    fields.emplace_back(f->whole.begin(), f->whole.end());
  }
  edit(fields);
  Bytes body;
  for (auto& f : fields) body.insert(body.end(), f.begin(), f.end());
  // signerInfos is left as it was unless edit changes it, so the signature still covers the same
  // signed attributes.
  return der::seq({type->whole, der::tlv(der::context(0), der::tlv(der::kSequence, body))});
}

// Flips one bit in the value of the first signed attribute with this OID.
Bytes flipInAttribute(Bytes cms, std::span<const uint8_t> o) {
  Bytes pattern = der::tlv(der::kOid, o);
  auto it = std::search(cms.begin(), cms.end(), pattern.begin(), pattern.end());
  EXPECT_NE(it, cms.end());
  // The search finds the first occurrence of the OID element. The SET of values follows right
  // after it.
  size_t pos = static_cast<size_t>(it - cms.begin()) + pattern.size();
  der::Reader r(std::span<const uint8_t>(cms).subspan(pos));
  auto set = r.next();
  // For a SET of 15 bytes, this targets pos + 13, the second-to-last byte, which lies inside the
  // last value.
  size_t last = pos + (set->whole.size() - 2);  // inside the last value, away from its closing byte
  cms[last] ^= 0x01;
  return cms;
}

// ---- round trips --------------------------------------------------------------------------

TEST(CMSRoundTrip, ChainsThatVerify) {
  // The EC and RSA leaves verify through the intermediate to the root, giving 3 certificates. The
  // self-signed identity gives a chain of 1. Without a timestamp, only the signing time is
  // reported.
  const auto& pki = testPki();
  struct Case {
    const char* name;
    const TestIdentity& id;
    size_t chainLength;
  } cases[] = {{"ec_leaf", pki.leaf, 3}, {"rsa_leaf", pki.rsaLeaf, 3}, {"self_signed", pki.selfSigned, 1}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    CMSResult r = verifyCMS(checkFor(sign(c.id.signing)));
    ASSERT_EQ(r.chain.size(), c.chainLength);
    EXPECT_EQ(r.chain.front(), c.id.chain.front());
    EXPECT_EQ(r.chain.back(), c.id.chain.back());
    EXPECT_EQ(r.signingTime, kSigned);
    EXPECT_FALSE(r.timestampTime);
    EXPECT_FALSE(r.expired);
  }
}

TEST(CMSRoundTrip, LoadedFromPemFilesAndSingleCodeDirectory) {
  const auto& pki = testPki();
  // Reads the key and the chain from the PEM files the test PKI wrote, instead of using an
  // identity already in memory.
  SigningIdentity id = loadSigningIdentity(pki.leaf.keyPem, pki.leaf.chainPem);
  Bytes cd = {0xfa, 0xde, 0x0c, 0x02, 0, 0, 0, 12, 4, 4, 4, 2};
  std::vector<CDRef> refs = {{2, Digest::fullOf(2, cd)}};
  Bytes cms = makeCMS(id, cd, refs, at(kSigned));
  // Describes a single type-2 CodeDirectory and sets neither now nor timestamp anchors.
  CMSCheck c;
  c.cms = cms;
  c.primaryCD = cd;
  c.cds = refs;
  c.bestHashType = 2;
  EXPECT_EQ(verifyCMS(c).chain.size(), 3u);
}

TEST(CMSRoundTrip, WithoutSigningTimeEvaluatesAtNow) {
  CMSSignOptions o;
  o.omitSigningTime = true;
  Bytes cms = sign(testPki().expiredLeaf.signing, o);
  // Without a signing time, the validity period is checked at c.now. In 2022 the signature is
  // still accepted, but reported as expired because expiresFlag is not set.
  CMSCheck c = checkFor(cms);
  c.now = utcDate(2020, 6, 1);
  CMSResult r = verifyCMS(c);
  EXPECT_FALSE(r.signingTime);
  EXPECT_FALSE(r.expired);
  c.now = utcDate(2022, 6, 1);
  EXPECT_TRUE(verifyCMS(c).expired);
}

TEST(CMSRoundTrip, TimestampByTrustedAuthority) {
  CMSSignOptions o = at(kSigned);
  o.timestampAuthority = &testPki().tsa.signing;
  // A token time 60 seconds after the signing time shows that both times are reported separately.
  o.timestampTime = kSigned + 60;
  CMSResult r = verifyCMS(checkFor(sign(testPki().leaf.signing, o)));
  EXPECT_EQ(r.timestampTime, kSigned + 60);
  EXPECT_EQ(r.signingTime, kSigned);
}

TEST(CMSRoundTrip, UnknownKeyOrCertificateFilesAreRefused) {
  const auto& pki = testPki();
  auto codeOf = [](auto&& f) {
    try {
      f();
      return OSStatus(0);
    } catch (const CSError& e) {
      return e.code();
    }
  };
  EXPECT_EQ(codeOf([&] { loadSigningIdentity(pki.dir + "/missing.pem", pki.leaf.chainPem); }), err::errnoBase + 2);
  // The certificate file is given in place of the key file.
  EXPECT_EQ(codeOf([&] { loadSigningIdentity(pki.leaf.chainPem, pki.leaf.chainPem); }), err::signatureFailed);
  // A key that does not belong to the first certificate.
  EXPECT_EQ(codeOf([&] { loadSigningIdentity(pki.rsaLeaf.keyPem, pki.leaf.chainPem); }), err::signatureFailed);
  // An encrypted key is refused at once instead of asking for a pass phrase on the terminal.
  std::string encrypted = pki.dir + "/encrypted.key.pem";
  {
    // Writes the root's key to a PEM file encrypted with AES-256-CBC under a pass phrase. Loading
    // it must fail without prompting.
    BIO* bio = BIO_new_file(encrypted.c_str(), "w");
    ASSERT_TRUE(bio);
    ASSERT_EQ(PEM_write_bio_PrivateKey(bio, pki.root.key.pkey.get(), EVP_aes_256_cbc(),
                                       reinterpret_cast<const unsigned char*>("secret"), 6, nullptr, nullptr),
              1);
    BIO_free(bio);
  }
  EXPECT_EQ(codeOf([&] { loadSigningIdentity(encrypted, pki.leaf.chainPem); }), err::signatureFailed);
}

// ---- damage to the signature -------------------------------------------------------------

TEST(CMSTamper, DamagedSignaturesAndAttributes) {
  const Bytes good = sign(testPki().leaf.signing);
  // Makes sure the undamaged signature is accepted, so each failure below comes from its damage
  // alone.
  ASSERT_EQ(statusOf(good), 0);

  struct Case {
    const char* name;
    Bytes cms;
    OSStatus expected;
  };
  Bytes sigFlipped = good;
  sigFlipped[sigFlipped.size() - 5] ^= 0x01;  // the signature value closes the SignerInfo
  // Input that does not parse as CMS (empty, random bytes, truncated, a bare certificate) gives
  // unknownFormat. A well-formed CMS of the wrong kind, or one missing its signer or certificate,
  // gives signatureFailed.
  std::vector<Case> cases = {
      {"signature_value", sigFlipped, err::signatureFailed},
      {"content_type", flipInAttribute(good, oid::kOidContentType), err::signatureFailed},
      {"signing_time", flipInAttribute(good, oid::kOidSigningTime), err::signatureFailed},
      {"message_digest", flipInAttribute(good, oid::kOidMessageDigest), err::signatureFailed},
      {"agility_v1", flipInAttribute(good, oid::kOidAgilityV1), err::signatureFailed},
      {"agility_v2", flipInAttribute(good, oid::kOidAgilityV2), err::signatureFailed},
      {"empty", {}, err::unknownFormat},
      {"garbage", Bytes(64, 0x5a), err::unknownFormat},
      {"truncated", Bytes(good.begin(), good.begin() + static_cast<long>(good.size() / 2)), err::unknownFormat},
      {"certificate_not_cms", testPki().root.der, err::unknownFormat},
      {"content_info_of_data",
       der::seq({der::tlv(der::kOid, oid::kOidData), der::tlv(der::context(0), der::tlv(der::kOctetString, Bytes{1}))}),
       err::signatureFailed},
      {"no_signer_infos", editSignedData(good, [](std::vector<Bytes>& f) { f.back() = der::tlv(der::kSet, {}); }),
       err::signatureFailed},
      {"signer_certificate_absent", editSignedData(good, [](std::vector<Bytes>& f) { f.erase(f.begin() + 3); }),
       err::signatureFailed},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(statusOf(c.cms), c.expected);
  }
}

TEST(CMSTamper, SignedAttributeContents) {
  const auto& id = testPki().leaf.signing;
  const CDs& d = cds();
  // Differs from the primary only in its last byte, so its digest differs from the one signed.
  Bytes otherCD = d.primary;
  otherCD.back() ^= 0xff;
  // Keeps the first 20 bytes of a full digest, the form the v1 list carries. A list of full-length
  // hashes is refused.
  auto truncated = [](const CDRef& r) { return Bytes(r.fullCdhash.begin(), r.fullCdhash.begin() + 20); };

  struct Case {
    const char* name;
    std::function<void(std::vector<Bytes>&)> adjust;
    OSStatus expected;
  };
  // A copy of the type-2 digest with one bit flipped. It is the correct length but the wrong
  // value.
  Bytes wrongSha256 = d.refs[1].fullCdhash;
  wrongSha256[0] ^= 1;
  // The v2 cases that are only wrong in value (wrong hash, missing best hash, extra entry) give
  // signatureFailed. A duplicated digest OID or an entry that does not decode gives err::decode.
  std::vector<Case> cases = {
      {"content_type_missing", without(oid::kOidContentType), err::signatureFailed},
      {"content_type_not_data",
       replacing(oid::kOidContentType, attr(oid::kOidContentType, {der::tlv(der::kOid, oid::kOidTstInfo)})),
       err::signatureFailed},
      {"message_digest_missing", without(oid::kOidMessageDigest), err::signatureFailed},
      {"message_digest_of_other_cd",
       replacing(oid::kOidMessageDigest,
                 attr(oid::kOidMessageDigest, {der::tlv(der::kOctetString, Digest::fullOf(2, otherCD))})),
       err::signatureFailed},
      {"signing_time_malformed",
       replacing(oid::kOidSigningTime, attr(oid::kOidSigningTime, {der::tlv(der::kUtcTime, Bytes{'x', 'y'})})),
       err::signatureFailed},
      // Either agility attribute alone is enough.
      {"only_v1", without(oid::kOidAgilityV2), 0},
      {"only_v2", without(oid::kOidAgilityV1), 0},
      {"no_agility",
       [](std::vector<Bytes>& a) {
         without(oid::kOidAgilityV1)(a);
         without(oid::kOidAgilityV2)(a);
       },
       0},
      {"v1_descending_order",
       replacing(oid::kOidAgilityV1, v1Attribute({truncated(d.refs[1]), truncated(d.refs[0])})), err::signatureFailed},
      {"v1_not_a_plist",
       replacing(oid::kOidAgilityV1, attr(oid::kOidAgilityV1, {der::tlv(der::kOctetString, Bytes{'n', 'o'})})),
       err::signatureFailed},
      {"v1_missing_one_cd", replacing(oid::kOidAgilityV1, v1Attribute({truncated(d.refs[0])})), err::signatureFailed},
      {"v1_full_length_hashes",
       replacing(oid::kOidAgilityV1, v1Attribute({d.refs[0].fullCdhash, d.refs[1].fullCdhash})), err::signatureFailed},
      {"v2_wrong_hash",
       replacing(oid::kOidAgilityV2, attr(oid::kOidAgilityV2, {agilityV2Entry(oid::kOidSha1, d.refs[0].fullCdhash),
                                                                agilityV2Entry(oid::kOidSha256, wrongSha256)})),
       err::signatureFailed},
      {"v2_missing_best",
       replacing(oid::kOidAgilityV2, attr(oid::kOidAgilityV2, {agilityV2Entry(oid::kOidSha1, d.refs[0].fullCdhash)})),
       err::signatureFailed},
      {"v2_extra_entry",
       replacing(oid::kOidAgilityV2,
                 attr(oid::kOidAgilityV2, {agilityV2Entry(oid::kOidSha1, d.refs[0].fullCdhash),
                                           agilityV2Entry(oid::kOidSha256, d.refs[1].fullCdhash),
                                           agilityV2Entry(oid::kOidSha384, Bytes(48, 7))})),
       err::signatureFailed},
      {"v2_duplicate_oid",
       replacing(oid::kOidAgilityV2, attr(oid::kOidAgilityV2, {agilityV2Entry(oid::kOidSha256, d.refs[1].fullCdhash),
                                                                agilityV2Entry(oid::kOidSha256, wrongSha256)})),
       err::decode},
      {"v2_undecodable_entry",
       replacing(oid::kOidAgilityV2, attr(oid::kOidAgilityV2, {agilityV2Entry(oid::kOidSha1, d.refs[0].fullCdhash),
                                                                der::tlv(der::kOctetString, Bytes{1, 2})})),
       err::decode},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    CMSSignOptions o = at(kSigned);
    // Edits the attribute list that makeCMS signs. The accepted only_v1, only_v2 and no_agility
    // cases show that the edited list is validly signed, so each failure comes from its content.
    o.adjustSignedAttributes = c.adjust;
    EXPECT_EQ(statusOf(sign(id, o)), c.expected);
  }
}

}  // namespace
}  // namespace qv::cs
