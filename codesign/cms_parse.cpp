// Decoding of what a CMS signature stores: digests by OID, the SignedData and its first
// SignerInfo located in the stored bytes, signed attributes, certificates.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>

#include "codesign/cms_internal.h"

namespace qv::cs::cms_detail {

using namespace der::oid;

// Lengths are compared first, so std::equal never reads past the end of `b`, and an OID that is
// only a prefix of another never matches it.
bool same(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Takes the OID's content bytes without tag or length, the form OBJ_get0_data returns. Any OID
// other than these four yields nullptr, which callers treat as a refusal.
const EVP_MD* digestForOid(std::span<const uint8_t> oid) {
  if (same(oid, kOidSha1)) return EVP_sha1();
  if (same(oid, kOidSha256)) return EVP_sha256();
  if (same(oid, kOidSha384)) return EVP_sha384();
  if (same(oid, kOidSha512)) return EVP_sha512();
  return nullptr;
}

// EVP_MAX_MD_SIZE fits every digest, and `len` is the real size, for example 32 for SHA-256. A
// failing digest throws instead of returning an empty result.
Bytes digestOf(const EVP_MD* md, std::span<const uint8_t> data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) fail(err::internalError, "digest failed");
  return Bytes(out, out + len);
}

// timegm reads the broken-down time as UTC; mktime would apply the local zone. A null or
// unparsable time gives nullopt.
std::optional<time_t> asn1Time(const ASN1_TIME* t) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  return timegm(&tm);
}

// `setContent` is the inside of a SET OF Attribute, and each element must be SEQUENCE { OID, SET }
// with nothing after it. Values are kept as raw elements, and an empty value set is allowed. On
// false, `out` may already hold the attributes parsed before the bad one.
bool parseAttributes(std::span<const uint8_t> setContent, std::vector<Attribute>& out) {
  der::Reader r(setContent);
  while (!r.atEnd()) {
    auto a = r.expect(der::kSequence);
    if (!a) return false;
    der::Reader ar(a->content);
    auto oid = ar.expect(der::kOid);
    auto vals = ar.expect(der::kSet);
    if (!oid || !vals || !ar.atEnd()) return false;
    Attribute attr{oid->content, {}};
    der::Reader vr(vals->content);
    while (!vr.atEnd()) {
      auto v = vr.next();
      if (!v) return false;
      attr.values.push_back(*v);
    }
    if (vr.bad()) return false;
    out.push_back(std::move(attr));
  }
  return !r.bad();
}

// Returns the first attribute with this OID, so later duplicates are never seen. The pointer
// refers into `attrs` and is valid only while that vector is unchanged.
const Attribute* findAttribute(const std::vector<Attribute>& attrs, std::span<const uint8_t> oid) {
  for (auto& a : attrs)
    if (same(a.oid, oid)) return &a;
  return nullptr;
}

// Finds the SignedData fields in a ContentInfo. Returns false when the bytes are not a
// ContentInfo holding SignedData.
bool locateSignedData(std::span<const uint8_t> bytes, RawSignedData& out) {
  der::Reader top(bytes);
  auto ci = top.expect(der::kSequence);
  if (!ci) return false;
  der::Reader cr(ci->content);
  auto type = cr.expect(der::kOid);
  if (!type || !same(type->content, kOidSignedData)) return false;
  auto explicit0 = cr.expect(der::context(0));
  if (!explicit0) return false;
  der::Reader er(explicit0->content);
  auto sd = er.expect(der::kSequence);
  if (!sd) return false;
  der::Reader sr(sd->content);
  // Only the presence of version and digestAlgorithms is checked; their values are skipped.
  if (!sr.expect(der::kInteger) || !sr.expect(der::kSet)) return false;
  auto encap = sr.expect(der::kSequence);
  if (!encap) return false;
  // Only the encapsulated content type is kept; any eContent inside it is not read.
  der::Reader encr(encap->content);
  auto ect = encr.expect(der::kOid);
  if (!ect) return false;
  out.eContentType = ect->content;
  // Certificates are optional, and a malformed element inside them refuses the whole SignedData.
  if (auto certs = sr.optional(der::context(0))) {
    // Other certificate formats (attribute certificates and the like) carry other tags and are
    // no certificates of a chain.
    der::Reader cr2(certs->content);
    while (!cr2.atEnd())
      if (auto c = cr2.next(); c && c->tag == der::kSequence) out.certificates.push_back(c->whole);
    if (cr2.bad()) return false;
  }
  // CRLs are skipped if present; the result is deliberately ignored.
  sr.optional(der::context(1));  // crls
  auto infos = sr.expect(der::kSet);
  if (!infos) return false;
  der::Reader ir(infos->content);
  // Only the first SignerInfo is read; any further signers are ignored.
  auto si = ir.next();
  // An empty signerInfos set succeeds with hasSigner left false, so callers must check hasSigner
  // and not just the return value.
  if (!si) return !ir.bad();  // no signer at all
  if (si->tag != der::kSequence) return false;
  der::Reader s(si->content);
  if (!s.expect(der::kInteger)) return false;
  // Any element is accepted as the signer identifier; it is not decoded.
  auto sid = s.next();  // issuerAndSerialNumber or [0] subjectKeyIdentifier
  if (!sid) return false;
  auto dalg = s.expect(der::kSequence);
  if (!dalg) return false;
  der::Reader dr(dalg->content);
  auto doid = dr.expect(der::kOid);
  if (!doid) return false;
  out.digestOid = doid->content;
  out.signedAttrs = s.optional(der::context(0));
  // The signature algorithm must be present, but it is not kept: verification takes the digest
  // from digestOid and the scheme from the key type.
  if (!s.expect(der::kSequence)) return false;  // signatureAlgorithm
  auto sig = s.expect(der::kOctetString);
  if (!sig) return false;
  out.signature = sig->content;
  out.unsignedAttrs = s.optional(der::context(1));
  // Set only once every required SignerInfo field has parsed.
  out.hasSigner = true;
  return !s.bad();
}

bool verifySignatureBytes(EVP_PKEY* key, const EVP_MD* md, std::span<const uint8_t> signature,
                          std::span<const uint8_t> tbs) {
  ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) fail(err::allocate);
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) != 1) return false;
  // RSA is pinned to PKCS#1 v1.5 padding, so a PSS signature does not verify. A failed init, such
  // as a key that does not fit the digest, returns false, while a failed allocation throws.
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING);
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), tbs.data(), tbs.size()) == 1;
}

// The stored DER is kept beside the parsed object, so comparisons by bytes (root fingerprints,
// signedBy) see the certificate exactly as stored. parseCert refuses trailing bytes after the
// certificate.
std::optional<Cert> readCert(std::span<const uint8_t> der) {
  X509Ptr x = ossl::parseCert(der);
  if (!x) return std::nullopt;
  return Cert{std::move(x), Bytes(der.begin(), der.end())};
}

// Unparsable entries are dropped silently and the stored order is kept.
std::vector<Cert> readCerts(const std::vector<std::span<const uint8_t>>& stored) {
  std::vector<Cert> out;
  for (auto der : stored)
    if (auto c = readCert(der)) out.push_back(std::move(*c));
  return out;
}

}  // namespace qv::cs::cms_detail
