// Verification of the CMS signature in slot 0x10000 and trust evaluation of its signer.
//
// The platform verifier checks the signature itself (signer status), the hash-agility
// attributes, an optional timestamp, then evaluates the signer's chain under the code-signing
// policy with "implicit anchors": any chain that ends in a properly self-signed certificate is
// accepted, provided every policy check passes at the evaluation time. We follow it step by step
// so that the same bytes get the same status.
#include "codesign/cms.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <plist/plist.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>

#include "codesign/cms_der.h"
#include "codesign/cms_internal.h"
#include "codesign/cms_ossl.h"
#include "codesign/proplist.h"

namespace qv::cs {
namespace {

using namespace cms_detail;
using namespace der::oid;

// The decoded signature: the structure as stored, its certificates, and the first signer's.
struct SignedMessage {
  RawSignedData raw;
  std::vector<Cert> certs;
  const Cert* signer = nullptr;  // one of certs
  EVP_PKEY* signerKey = nullptr;
  const EVP_MD* md = nullptr;  // the signer's digest
};

// Decodes the payload and identifies the first signer among the certificates it carries (no
// other certificate can identify it).
SignedMessage decodeSignature(std::span<const uint8_t> bytes) {
  // An empty or malformed payload is refused as undecodable (errSecUnknownFormat), before any of
  // its parts is looked at.
  if (bytes.empty()) fail(err::unknownFormat, "empty CMS signature");
  const unsigned char* p = bytes.data();
  ossl::CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(bytes.size())));
  if (!cms) fail(err::unknownFormat, "CMS signature cannot be decoded");
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) fail(err::signatureFailed, "CMS is not SignedData");

  SignedMessage msg;
  if (!locateSignedData(bytes, msg.raw)) fail(err::signatureFailed, "CMS SignedData malformed");
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
  if (!msg.raw.hasSigner || !infos || sk_CMS_SignerInfo_num(infos) < 1) fail(err::signatureFailed, "CMS has no signer");
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(infos, 0);

  msg.certs = readCerts(msg.raw.certificates);
  for (const Cert& c : msg.certs) {
    if (CMS_SignerInfo_cert_cmp(si, c.x509.get()) == 0) {
      msg.signer = &c;
      break;
    }
  }
  if (!msg.signer) fail(err::signatureFailed, "signer certificate not in the CMS");
  msg.signerKey = X509_get0_pubkey(msg.signer->x509.get());
  msg.md = digestForOid(msg.raw.digestOid);
  if (!msg.signerKey || !msg.md) fail(err::signatureFailed, "unsupported signer key or digest");
  return msg;
}

// The signer's signature must cover the primary CodeDirectory: through the signed attributes
// (contentType, messageDigest) when there are any, else directly. Returns the signed attributes.
std::vector<Attribute> matchSignedContent(const SignedMessage& msg, std::span<const uint8_t> primaryCD) {
  std::vector<Attribute> signedAttrs;
  if (!msg.raw.signedAttrs) {
    if (!verifySignatureBytes(msg.signerKey, msg.md, msg.raw.signature, primaryCD))
      fail(err::signatureFailed, "CMS signature invalid");
    return signedAttrs;
  }
  if (!parseAttributes(msg.raw.signedAttrs->content, signedAttrs))
    fail(err::signatureFailed, "signed attributes malformed");
  const Attribute* ct = findAttribute(signedAttrs, kOidContentType);
  if (!ct || ct->values.size() != 1 || ct->values[0].tag != der::kOid ||
      !same(ct->values[0].content, msg.raw.eContentType))
    fail(err::signatureFailed, "contentType attribute missing or different");
  const Attribute* mdAttr = findAttribute(signedAttrs, kOidMessageDigest);
  if (!mdAttr || mdAttr->values.size() != 1 || mdAttr->values[0].tag != der::kOctetString ||
      !same(mdAttr->values[0].content, digestOf(msg.md, primaryCD)))
    fail(err::signatureFailed, "messageDigest does not match the CodeDirectory");
  // The signature covers the attributes as a SET OF in the order the signer stored them;
  // re-sorting them into DER order would break genuine signatures.
  Tlv asSet = *msg.raw.signedAttrs;
  asSet.tag = der::kSet;
  auto tbs = der::reencodeKeepingOrder(asSet);
  if (!tbs) fail(err::signatureFailed, "signed attributes malformed");
  if (!verifySignatureBytes(msg.signerKey, msg.md, msg.raw.signature, *tbs))
    fail(err::signatureFailed, "CMS signature invalid");
  return signedAttrs;
}

// Unsigned attributes are only accepted when they hold a valid timestamp token over the
// signature value; part of the signer's status.
std::optional<Timestamp> checkTimestamp(const SignedMessage& msg, const std::vector<Bytes>& extraAnchors) {
  if (!msg.raw.unsignedAttrs) return std::nullopt;
  std::vector<Attribute> unsignedAttrs;
  if (!parseAttributes(msg.raw.unsignedAttrs->content, unsignedAttrs))
    fail(err::signatureFailed, "unsigned attributes malformed");
  std::optional<Timestamp> timestamp;
  const Attribute* tok = findAttribute(unsignedAttrs, kOidTimestampToken);
  if (tok && !tok->values.empty())
    timestamp = checkTimestampToken(tok->values[0].whole, msg.raw.signature, extraAnchors);
  if (!timestamp) fail(err::signatureFailed, "unsigned attributes without a valid timestamp token");
  return timestamp;
}

// v1: the truncated cdhashes of every CodeDirectory, ascending hash type. A CodeDirectory whose
// type we cannot hash can never be matched, so a list that has to name one fails.
bool agilityV1Matches(const Attribute& v1, const std::vector<CDRef>& cds) {
  std::vector<CDRef> sorted = cds;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const CDRef& a, const CDRef& b) { return a.hashType < b.hashType; });
  if (v1.values.size() != 1 || v1.values[0].tag != der::kOctetString) return false;
  auto text = v1.values[0].content;
  // The attribute is the signer's bytes: parsed with the reader that refuses lists libplist
  // would abort on.
  plist_t root = text.empty() ? nullptr : parsePropertyList(text);
  bool ok = false;
  if (root && plist_get_node_type(root) == PLIST_DICT) {
    plist_t arr = plist_dict_get_item(root, "cdhashes");
    if (arr && plist_get_node_type(arr) == PLIST_ARRAY && plist_array_get_size(arr) == sorted.size()) {
      ok = true;
      for (uint32_t i = 0; ok && i < sorted.size(); ++i) {
        plist_t item = plist_array_get_item(arr, i);
        const Bytes& full = sorted[i].fullCdhash;
        if (!item || plist_get_node_type(item) != PLIST_DATA || full.empty()) {
          ok = false;
          break;
        }
        char* data = nullptr;
        uint64_t len = 0;
        plist_get_data_val(item, &data, &len);
        Bytes truncated(full.begin(), full.begin() + static_cast<long>(std::min<size_t>(20, full.size())));
        ok = data && same(std::span(reinterpret_cast<const uint8_t*>(data), len), truncated);
        free(data);
      }
    }
  }
  if (root) plist_free(root);
  return ok;
}

// v2: digest OID -> untruncated cdhash, one entry per CodeDirectory (those of a type without an
// OID count in the number of entries too).
void checkAgilityV2(const Attribute& v2, const std::vector<CDRef>& cds, uint8_t bestHashType) {
  std::vector<std::pair<std::span<const uint8_t>, std::span<const uint8_t>>> entries;
  for (const Tlv& v : v2.values) {
    if (v.tag != der::kSequence) fail(err::decode, "hash agility (v2) entry undecodable");
    der::Reader r(v.content);
    auto oid = r.expect(der::kOid);
    auto hash = r.expect(der::kOctetString);
    if (!oid || !hash || !r.atEnd()) fail(err::decode, "hash agility (v2) entry undecodable");
    for (auto& e : entries)
      if (same(e.first, oid->content)) fail(err::decode, "hash agility (v2) entry duplicated");
    entries.emplace_back(oid->content, hash->content);
  }
  if (entries.size() != cds.size()) fail(err::signatureFailed, "hash agility (v2) count mismatch");
  bool bestListed = false;
  for (const CDRef& cd : cds) {
    auto oid = agilityOidFor(cd.hashType);
    if (oid.empty()) continue;
    auto it = std::find_if(entries.begin(), entries.end(), [&](auto& e) { return same(e.first, oid); });
    if (it == entries.end() || !same(it->second, cd.fullCdhash))
      fail(err::signatureFailed, "hash agility (v2) does not match the CodeDirectories");
    if (cd.hashType == bestHashType) bestListed = true;
  }
  if (!bestListed) fail(err::signatureFailed, "hash agility (v2) lacks the best CodeDirectory");
}

// The hash-agility attributes, when present, must account for every CodeDirectory of the slice:
// otherwise a CodeDirectory nobody signed could stand beside the signed ones.
void checkHashAgility(const std::vector<Attribute>& signedAttrs, const std::vector<CDRef>& cds, uint8_t bestHashType) {
  if (const Attribute* v1 = findAttribute(signedAttrs, kOidAgilityV1); v1 && !agilityV1Matches(*v1, cds))
    fail(err::signatureFailed, "hash agility (v1) does not match the CodeDirectories");
  if (const Attribute* v2 = findAttribute(signedAttrs, kOidAgilityV2)) checkAgilityV2(*v2, cds, bestHashType);
}

std::optional<time_t> signingTimeOf(const std::vector<Attribute>& signedAttrs) {
  const Attribute* st = findAttribute(signedAttrs, kOidSigningTime);
  if (!st) return std::nullopt;
  std::optional<time_t> t;
  if (st->values.size() == 1) {
    const unsigned char* tp = st->values[0].whole.data();
    ossl::Ptr<ASN1_TIME, ASN1_TIME_free> at(d2i_ASN1_TIME(nullptr, &tp, static_cast<long>(st->values[0].whole.size())));
    t = asn1Time(at.get());
  }
  if (!t) fail(err::signatureFailed, "signingTime attribute malformed");
  return t;
}

// Developer certificates name their team in the leaf's first OU, which must be the
// CodeDirectory's; other chains are not held to it.
void checkTeamIdentifier(const Chain& chain, const std::string& teamID) {
  if (!teamID.empty() && isAppleDeveloperChain(chain) &&
      firstSubjectValue(chain.certs.front()->x509.get(), NID_organizationalUnitName) != teamID)
    fail(err::badTeamIdentifier, "leaf certificate team ID differs from the CodeDirectory's");
}

// Acts on the policy's finding at `when`. Returns true when the chain is accepted only because
// expiry was allowed.
bool acceptChain(const Chain& chain, const std::optional<Finding>& finding, time_t when, bool timestamped,
                 bool expiresFlag) {
  if (!finding) return false;
  bool validity = finding->code == err::tpCertExpired || finding->code == err::tpCertNotValidYet;
  if (!validity || timestamped) fail(finding->code, "certificate chain rejected by the code-signing policy");
  // Without a timestamp: accepted as expired if everything else holds.
  if (auto again = evaluatePolicy(chain, when, true)) fail(again->code, "certificate chain rejected");
  if (expiresFlag) fail(err::tpCertExpired, "certificate expired and the signature asks to expire with it");
  return true;
}

}  // namespace

CMSResult verifyCMS(const CMSCheck& in) {
  ossl::ClearErrorsOnExit clearErrors;
  CMSResult result;

  // The signer's status: the signature over the CodeDirectory and any timestamp.
  const SignedMessage msg = decodeSignature(in.cms);
  const std::vector<Attribute> signedAttrs = matchSignedContent(msg, in.primaryCD);
  const std::optional<Timestamp> timestamp = checkTimestamp(msg, in.extraTimestampAnchors);
  if (timestamp) result.timestampTime = timestamp->time;

  checkHashAgility(signedAttrs, in.cds, in.bestHashType);
  result.signingTime = signingTimeOf(signedAttrs);

  // Trust: the chain from the CMS certificates, evaluated at the timestamp, else the signing
  // time, else now. The team is checked before the policy's finding is acted on.
  std::vector<const Cert*> pool;
  for (const Cert& c : msg.certs) pool.push_back(&c);
  const Chain chain = buildChain(*msg.signer, pool);
  const time_t when = timestamp            ? timestamp->time
                      : result.signingTime ? *result.signingTime
                                           : in.now.value_or(time(nullptr));
  const std::optional<Finding> finding = evaluatePolicy(chain, when, false);
  checkTeamIdentifier(chain, in.teamID);
  result.expired = acceptChain(chain, finding, when, timestamp.has_value(), in.expiresFlag);

  // An Apple-rooted signer needs an Apple-rooted timestamp.
  if (timestamp && !timestamp->appleRooted && isAppleRootCertificate(chain.certs.back()->der))
    fail(err::tpNotTrusted, "Apple-rooted signature with a timestamp from another root");

  for (const Cert* c : chain.certs) result.chain.push_back(c->der);
  return result;
}

}  // namespace qv::cs
