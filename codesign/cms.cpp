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
#include "codesign/cms_ossl.h"
#include "codesign/proplist.h"

namespace qv::cs {
namespace {

using der::Tlv;
using ossl::X509Ptr;

using namespace der::oid;

bool same(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

const EVP_MD* digestForOid(std::span<const uint8_t> oid) {
  if (same(oid, kOidSha1)) return EVP_sha1();
  if (same(oid, kOidSha256)) return EVP_sha256();
  if (same(oid, kOidSha384)) return EVP_sha384();
  if (same(oid, kOidSha512)) return EVP_sha512();
  return nullptr;
}

Bytes digestOf(const EVP_MD* md, std::span<const uint8_t> data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) fail(err::internalError, "digest failed");
  return Bytes(out, out + len);
}

std::optional<time_t> asn1Time(const ASN1_TIME* t) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  return timegm(&tm);
}

// One attribute of a SignerInfo: its OID and its values, as stored.
struct Attribute {
  std::span<const uint8_t> oid;
  std::vector<Tlv> values;
};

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

const Attribute* findAttribute(const std::vector<Attribute>& attrs, std::span<const uint8_t> oid) {
  for (auto& a : attrs)
    if (same(a.oid, oid)) return &a;
  return nullptr;
}

// The parts of a SignedData and of its first SignerInfo the checks need, located in the stored
// bytes.
struct RawSignedData {
  std::span<const uint8_t> eContentType;
  std::vector<std::span<const uint8_t>> certificates;  // each Certificate element, whole, as stored
  bool hasSigner = false;
  std::span<const uint8_t> digestOid;
  std::optional<Tlv> signedAttrs;  // the [0] element exactly as stored
  std::span<const uint8_t> signature;
  std::optional<Tlv> unsignedAttrs;
};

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
  if (!sr.expect(der::kInteger) || !sr.expect(der::kSet)) return false;
  auto encap = sr.expect(der::kSequence);
  if (!encap) return false;
  der::Reader encr(encap->content);
  auto ect = encr.expect(der::kOid);
  if (!ect) return false;
  out.eContentType = ect->content;
  if (auto certs = sr.optional(der::context(0))) {
    // Other certificate formats (attribute certificates and the like) carry other tags and are
    // no certificates of a chain.
    der::Reader cr2(certs->content);
    while (!cr2.atEnd())
      if (auto c = cr2.next(); c && c->tag == der::kSequence) out.certificates.push_back(c->whole);
    if (cr2.bad()) return false;
  }
  sr.optional(der::context(1));  // crls
  auto infos = sr.expect(der::kSet);
  if (!infos) return false;
  der::Reader ir(infos->content);
  auto si = ir.next();
  if (!si) return !ir.bad();  // no signer at all
  if (si->tag != der::kSequence) return false;
  der::Reader s(si->content);
  if (!s.expect(der::kInteger)) return false;
  auto sid = s.next();  // issuerAndSerialNumber or [0] subjectKeyIdentifier
  if (!sid) return false;
  auto dalg = s.expect(der::kSequence);
  if (!dalg) return false;
  der::Reader dr(dalg->content);
  auto doid = dr.expect(der::kOid);
  if (!doid) return false;
  out.digestOid = doid->content;
  out.signedAttrs = s.optional(der::context(0));
  if (!s.expect(der::kSequence)) return false;  // signatureAlgorithm
  auto sig = s.expect(der::kOctetString);
  if (!sig) return false;
  out.signature = sig->content;
  out.unsignedAttrs = s.optional(der::context(1));
  out.hasSigner = true;
  return !s.bad();
}

bool verifySignatureBytes(EVP_PKEY* key, const EVP_MD* md, std::span<const uint8_t> signature,
                          std::span<const uint8_t> tbs) {
  ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) fail(err::allocate);
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) != 1) return false;
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING);
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), tbs.data(), tbs.size()) == 1;
}

// ---- certificates -------------------------------------------------------------------------

// A certificate as a signature carries it: OpenSSL's view of it for the policy checks, and the
// bytes it was read from, which are what its own signature, hashes and comparisons cover.
struct Cert {
  X509Ptr x509;
  Bytes der;
};

std::optional<Cert> readCert(std::span<const uint8_t> der) {
  X509Ptr x = ossl::parseCert(der);
  if (!x) return std::nullopt;
  return Cert{std::move(x), Bytes(der.begin(), der.end())};
}

std::vector<Cert> readCerts(const std::vector<std::span<const uint8_t>>& stored) {
  std::vector<Cert> out;
  for (auto der : stored)
    if (auto c = readCert(der)) out.push_back(std::move(*c));
  return out;
}

// An AlgorithmIdentifier as stored: its OID and its parameters (nullopt when absent).
struct Algorithm {
  std::span<const uint8_t> oid;
  std::optional<Tlv> params;
};

std::optional<Algorithm> readAlgorithm(const Tlv& seq) {
  if (seq.tag != der::kSequence) return std::nullopt;
  der::Reader r(seq.content);
  auto oid = r.expect(der::kOid);
  if (!oid) return std::nullopt;
  Algorithm a{oid->content, r.next()};
  if (!r.atEnd() || r.bad()) return std::nullopt;
  return a;
}

// Absent parameters and an explicit NULL say the same thing; some issuers write one in the
// to-be-signed part and the other outside it.
bool sameAlgorithm(const Algorithm& a, const Algorithm& b) {
  static const uint8_t kNullParams[] = {der::kNull, 0};
  auto params = [](const Algorithm& x) {
    return x.params ? x.params->whole : std::span<const uint8_t>(kNullParams, sizeof kNullParams);
  };
  return same(a.oid, b.oid) && same(params(a), params(b));
}

// Checks `child`'s signature with `issuer`'s key the way the platform does: over the
// to-be-signed bytes exactly as stored (never re-encoded), with the outer signature algorithm.
// OpenSSL's own check refuses certificates whose two algorithm fields differ in absent versus
// NULL parameters, which the platform accepts.
bool signedBy(const Cert& child, const Cert& issuer) {
  EVP_PKEY* key = X509_get0_pubkey(issuer.x509.get());
  if (!key) return false;
  der::Reader top(child.der);
  auto cert = top.expect(der::kSequence);
  if (!cert || !top.atEnd()) return false;
  der::Reader cr(cert->content);
  auto tbs = cr.expect(der::kSequence);
  auto outerSeq = cr.expect(der::kSequence);
  auto bits = cr.expect(der::kBitString);
  if (!tbs || !outerSeq || !bits || !cr.atEnd()) return false;
  auto outer = readAlgorithm(*outerSeq);
  if (!outer) return false;

  // The algorithm named inside the signed part must be the outer one.
  der::Reader tr(tbs->content);
  tr.optional(der::context(0));  // version
  if (!tr.expect(der::kInteger)) return false;
  auto innerSeq = tr.next();
  auto inner = innerSeq ? readAlgorithm(*innerSeq) : std::nullopt;
  if (!inner || !sameAlgorithm(*outer, *inner)) return false;

  // The digest and key type the OID names; algorithms without a separate digest are not used
  // for code signing certificates.
  Bytes oidDer = der::tlv(der::kOid, outer->oid);
  const unsigned char* op = oidDer.data();
  ossl::Ptr<ASN1_OBJECT, ASN1_OBJECT_free> obj(d2i_ASN1_OBJECT(nullptr, &op, static_cast<long>(oidDer.size())));
  int mdNid = NID_undef, pkNid = NID_undef;
  if (!obj || !OBJ_find_sigid_algs(OBJ_obj2nid(obj.get()), &mdNid, &pkNid)) return false;
  const EVP_MD* md = EVP_get_digestbynid(mdNid);
  if (!md || EVP_PKEY_get_base_id(key) != EVP_PKEY_type(pkNid)) return false;

  // A signature is a whole number of bytes.
  if (bits->content.empty() || bits->content[0] != 0) return false;
  return verifySignatureBytes(key, md, bits->content.subspan(1), tbs->whole);
}

// Properly self-signed: it names itself as its issuer and its signature verifies with its own key.
bool selfSigned(const Cert& c) {
  return X509_NAME_cmp(X509_get_subject_name(c.x509.get()), X509_get_issuer_name(c.x509.get())) == 0 &&
         signedBy(c, c);
}

struct Chain {
  std::vector<const Cert*> certs;  // leaf first; borrowed from a pool
  bool complete = false;           // ends in a properly self-signed certificate
};

// Follows issuers through `pool` (matching name and a verifying signature) until a properly
// self-signed certificate is reached.
Chain buildChain(const Cert& leaf, const std::vector<const Cert*>& pool) {
  Chain chain;
  chain.certs.push_back(&leaf);
  const Cert* cur = &leaf;
  while (chain.certs.size() <= 16) {
    if (selfSigned(*cur)) {
      chain.complete = true;
      break;
    }
    const Cert* parent = nullptr;
    for (const Cert* cand : pool) {
      if (std::find(chain.certs.begin(), chain.certs.end(), cand) != chain.certs.end()) continue;
      if (same(cand->der, cur->der)) continue;
      if (X509_NAME_cmp(X509_get_subject_name(cand->x509.get()), X509_get_issuer_name(cur->x509.get())) != 0) continue;
      if (!signedBy(*cur, *cand)) continue;
      parent = cand;
      break;
    }
    if (!parent) break;
    chain.certs.push_back(parent);
    cur = parent;
  }
  return chain;
}

bool hasExtension(X509* c, const char* oidText) {
  ossl::Ptr<ASN1_OBJECT, ASN1_OBJECT_free> obj(OBJ_txt2obj(oidText, 1));
  return obj && X509_get_ext_by_OBJ(c, obj.get(), -1) >= 0;
}

std::string firstSubjectValue(X509* c, int nid) {
  X509_NAME* name = X509_get_subject_name(c);
  int idx = X509_NAME_get_index_by_NID(name, nid, -1);
  if (idx < 0) return {};
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// Critical extensions the platform's certificate parser understands. Its own marker
// extensions (under 1.2.840.113635.100.6) are critical in genuine developer certificates and
// are understood too.
bool criticalExtensionUnderstood(const ASN1_OBJECT* obj) {
  switch (OBJ_obj2nid(obj)) {
    case NID_subject_key_identifier:
    case NID_key_usage:
    case NID_subject_alt_name:
    case NID_issuer_alt_name:
    case NID_basic_constraints:
    case NID_name_constraints:
    case NID_crl_distribution_points:
    case NID_certificate_policies:
    case NID_policy_mappings:
    case NID_authority_key_identifier:
    case NID_policy_constraints:
    case NID_ext_key_usage:
    case NID_inhibit_any_policy:
    case NID_info_access:
    case NID_sinfo_access:
      return true;
    default:
      break;
  }
  static const uint8_t appleArc[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x63, 0x64, 0x06};
  const unsigned char* data = OBJ_get0_data(obj);
  size_t len = OBJ_length(obj);
  return data && len > sizeof appleArc && std::memcmp(data, appleArc, sizeof appleArc) == 0;
}

// Priority classes of a trust failure: lower wins; ties go to the certificate nearest the leaf.
enum Class { kRevoked = 1, kFormat = 2, kValidity = 3, kNotTrusted = 4, kOther = 5 };

struct Finding {
  int cls;
  size_t index;
  OSStatus code;
};

// The finding that wins among all a chain gives.
class Findings {
 public:
  void note(int cls, size_t index, OSStatus code) {
    if (!best_ || cls < best_->cls || (cls == best_->cls && index < best_->index)) best_ = Finding{cls, index, code};
  }
  const std::optional<Finding>& best() const { return best_; }

 private:
  std::optional<Finding> best_;
};

// One certificate of the chain under evaluation, as each trust rule looks at it.
struct PolicySubject {
  const Chain& chain;
  size_t i;  // from the leaf
  X509* c;
  uint32_t flags;  // X509_get_extension_flags
  time_t when;
  bool allowValidity;
};

// Extensions: parseable, no duplicates, every critical one understood.
void checkExtensions(const PolicySubject& s, Findings& f) {
  std::vector<Bytes> seen;
  for (int e = 0; e < X509_get_ext_count(s.c); ++e) {
    X509_EXTENSION* ext = X509_get_ext(s.c, e);
    const ASN1_OBJECT* obj = X509_EXTENSION_get_object(ext);
    Bytes oid(OBJ_get0_data(obj), OBJ_get0_data(obj) + OBJ_length(obj));
    if (std::find(seen.begin(), seen.end(), oid) != seen.end()) f.note(kFormat, s.i, err::tpInvalidCertificate);
    seen.push_back(oid);
    if (X509_EXTENSION_get_critical(ext) && !criticalExtensionUnderstood(obj))
      f.note(kFormat, s.i, err::appleTpUnknownCriticalExten);
  }
  if (s.flags & EXFLAG_INVALID) f.note(kFormat, s.i, err::tpInvalidCertificate);
}

// A subject may only be empty when a critical subjectAltName names the holder.
void checkSubject(const PolicySubject& s, Findings& f) {
  if (X509_NAME_entry_count(X509_get_subject_name(s.c)) != 0) return;
  const int idx = X509_get_ext_by_NID(s.c, NID_subject_alt_name, -1);
  if (idx < 0 || !X509_EXTENSION_get_critical(X509_get_ext(s.c, idx)))
    f.note(kFormat, s.i, err::appleTpInvalidEmptySubject);
}

// Weak keys.
void checkKeyStrength(const PolicySubject& s, Findings& f) {
  EVP_PKEY* key = X509_get0_pubkey(s.c);
  if (!key) {
    f.note(kFormat, s.i, err::tpInvalidCertificate);
    return;
  }
  const int bits = EVP_PKEY_get_bits(key);
  const int id = EVP_PKEY_get_base_id(key);
  if ((id == EVP_PKEY_RSA && bits < 1024) || (id == EVP_PKEY_EC && bits < 160))
    f.note(kFormat, s.i, err::tpInvalidCertificate);
}

// Key identifier linkage with the issuer.
void checkKeyIdentifiers(const PolicySubject& s, Findings& f) {
  if (s.i + 1 >= s.chain.certs.size()) return;
  const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(s.c);
  const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(s.chain.certs[s.i + 1]->x509.get());
  if (aki && ski && ASN1_OCTET_STRING_cmp(aki, ski) != 0) f.note(kFormat, s.i, err::appleTpInvalidAuthorityId);
}

// Issuers must be certificate authorities, within their path length.
void checkAuthority(const PolicySubject& s, Findings& f) {
  if (s.i == 0) return;
  ossl::Ptr<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free> bc(
      static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(s.c, NID_basic_constraints, nullptr, nullptr)));
  if (!bc) {
    f.note(kFormat, s.i, err::appleTpNoBasicConstraints);
  } else if (!bc->ca) {
    f.note(kOther, s.i, err::appleTpInvalidCA);
  } else if (bc->pathlen && ASN1_INTEGER_get(bc->pathlen) >= 0 &&
             static_cast<size_t>(ASN1_INTEGER_get(bc->pathlen)) < s.i - 1) {
    // i - 1 intermediate authorities stand between this issuer and the leaf.
    f.note(kOther, s.i, err::appleTpInvalidCA);
  }
}

// MD2/MD4/MD5 signatures are refused except on self-signed certificates.
void checkSignatureDigest(const PolicySubject& s, Findings& f) {
  if (s.i == s.chain.certs.size() - 1 && s.chain.complete) return;
  int mdNid = NID_undef, pkNid = NID_undef;
  OBJ_find_sigid_algs(X509_get_signature_nid(s.c), &mdNid, &pkNid);
  if (mdNid == NID_md2 || mdNid == NID_md4 || mdNid == NID_md5) f.note(kOther, s.i, err::cspInvalidDigestAlgorithm);
}

// Validity at the evaluation time.
void checkValidity(const PolicySubject& s, Findings& f) {
  if (s.allowValidity) return;
  time_t t = s.when;
  const int nb = X509_cmp_time(X509_get0_notBefore(s.c), &t);
  const int na = X509_cmp_time(X509_get0_notAfter(s.c), &t);
  if (nb == 0 || na == 0)
    f.note(kFormat, s.i, err::tpInvalidCertificate);
  else if (nb > 0)
    f.note(kValidity, s.i, err::tpCertNotValidYet);
  else if (na < 0)
    f.note(kValidity, s.i, err::tpCertExpired);
}

// The leaf must be meant for code signing: an explicit codeSigning purpose (a bare
// anyExtendedKeyUsage is not enough) and a signing key usage.
void checkLeafPurpose(const PolicySubject& s, Findings& f) {
  if (s.i != 0) return;
  if (!(s.flags & EXFLAG_XKUSAGE) || !(X509_get_extended_key_usage(s.c) & XKU_CODE_SIGN))
    f.note(kOther, s.i, err::appleTpInvalidExtendedKeyUsage);
  // A leaf that states no key usage at all fails here as well: it does not say it may sign.
  if (!(s.flags & EXFLAG_KUSAGE) || !(X509_get_key_usage(s.c) & (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION)))
    f.note(kOther, s.i, err::appleTpInvalidKeyUsage);
}

// The rules in the order they are noted: among findings of one class on one certificate, the
// first noted wins.
using TrustRule = void (*)(const PolicySubject&, Findings&);
constexpr TrustRule kTrustRules[] = {checkExtensions, checkSubject,         checkKeyStrength, checkKeyIdentifiers,
                                     checkAuthority,  checkSignatureDigest, checkValidity,    checkLeafPurpose};

// Runs the code-signing policy over a chain at `when`; the selected failure, if any.
std::optional<Finding> evaluatePolicy(const Chain& chain, time_t when, bool allowValidity) {
  Findings found;
  const size_t n = chain.certs.size();
  for (size_t i = 0; i < n; ++i) {
    X509* c = chain.certs[i]->x509.get();
    const PolicySubject subject{chain, i, c, X509_get_extension_flags(c), when, allowValidity};
    for (TrustRule rule : kTrustRules) rule(subject, found);
  }
  if (!chain.complete) found.note(kNotTrusted, n - 1, err::tpNotTrusted);
  return found.best();
}

// "anchor apple generic" plus one of the developer certificate markers.
bool isAppleDeveloperChain(const Chain& chain) {
  if (!chain.complete || chain.certs.empty()) return false;
  if (!isAppleRootCertificate(chain.certs.back()->der)) return false;
  X509* leaf = chain.certs.front()->x509.get();
  if (hasExtension(leaf, "1.2.840.113635.100.6.1.2") || hasExtension(leaf, "1.2.840.113635.100.6.1.12") ||
      hasExtension(leaf, "1.2.840.113635.100.6.1.7") || hasExtension(leaf, "1.2.840.113635.100.6.1.4"))
    return true;
  return chain.certs.size() > 1 && hasExtension(chain.certs[1]->x509.get(), "1.2.840.113635.100.6.2.6") &&
         hasExtension(leaf, "1.2.840.113635.100.6.1.13");
}

// ---- timestamp ----------------------------------------------------------------------------

struct Timestamp {
  time_t time;
  bool appleRooted;
};

// Checks an RFC 3161 token over `signatureValue`: its own signature, the imprint, and the time
// stamping authority's chain (timeStamping purpose, trusted root; expiry tolerated).
std::optional<Timestamp> checkTimestampToken(std::span<const uint8_t> token, std::span<const uint8_t> signatureValue,
                                             const std::vector<Bytes>& extraAnchors) {
  const unsigned char* p = token.data();
  ossl::CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(token.size())));
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) return std::nullopt;
  const ASN1_OBJECT* ect = CMS_get0_eContentType(cms.get());
  if (!ect || !same(std::span(OBJ_get0_data(ect), OBJ_length(ect)), kOidTstInfo)) return std::nullopt;
  RawSignedData raw;
  if (!locateSignedData(token, raw)) return std::nullopt;

  ossl::BioPtr out(BIO_new(BIO_s_mem()));
  if (!out) fail(err::allocate);
  if (CMS_verify(cms.get(), nullptr, nullptr, nullptr, out.get(), CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1)
    return std::nullopt;
  char* content = nullptr;
  long contentLen = BIO_get_mem_data(out.get(), &content);
  const unsigned char* cp = reinterpret_cast<const unsigned char*>(content);
  ossl::Ptr<TS_TST_INFO, TS_TST_INFO_free> tst(d2i_TS_TST_INFO(nullptr, &cp, contentLen));
  if (!tst) return std::nullopt;

  TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(tst.get());
  const X509_ALGOR* alg = TS_MSG_IMPRINT_get_algo(imprint);
  const ASN1_OBJECT* algObj = nullptr;
  X509_ALGOR_get0(&algObj, nullptr, nullptr, alg);
  const EVP_MD* md = algObj ? digestForOid(std::span(OBJ_get0_data(algObj), OBJ_length(algObj))) : nullptr;
  if (!md) return std::nullopt;
  ASN1_OCTET_STRING* expected = TS_MSG_IMPRINT_get_msg(imprint);
  Bytes actual = digestOf(md, signatureValue);
  if (!same(actual, std::span(ASN1_STRING_get0_data(expected), static_cast<size_t>(ASN1_STRING_length(expected)))))
    return std::nullopt;
  auto when = asn1Time(TS_TST_INFO_get_time(tst.get()));
  if (!when) return std::nullopt;

  // The authority's certificate and its chain, as the token stores them.
  ossl::CertStackView signers(CMS_get0_signers(cms.get()));
  if (!signers || sk_X509_num(signers.get()) < 1) return std::nullopt;
  X509* tsaX509 = sk_X509_value(signers.get(), 0);
  const uint32_t flags = X509_get_extension_flags(tsaX509);
  if (!(flags & EXFLAG_XKUSAGE) || !(X509_get_extended_key_usage(tsaX509) & XKU_TIMESTAMP)) return std::nullopt;

  std::vector<Cert> certs = readCerts(raw.certificates);
  std::vector<Cert> anchors;
  for (auto& a : extraAnchors)
    if (auto c = readCert(a)) anchors.push_back(std::move(*c));
  std::vector<const Cert*> pool;
  const Cert* tsa = nullptr;
  for (const Cert& c : certs) {
    pool.push_back(&c);
    if (!tsa && X509_cmp(c.x509.get(), tsaX509) == 0) tsa = &c;
  }
  for (const Cert& c : anchors) pool.push_back(&c);
  if (!tsa) return std::nullopt;
  Chain chain = buildChain(*tsa, pool);
  if (!chain.complete) return std::nullopt;
  const Bytes& rootDer = chain.certs.back()->der;
  bool apple = isAppleRootCertificate(rootDer);
  bool extra = std::any_of(extraAnchors.begin(), extraAnchors.end(), [&](const Bytes& a) { return a == rootDer; });
  if (!apple && !extra) return std::nullopt;
  return Timestamp{*when, apple};
}

// ---- the steps of verification ------------------------------------------------------------

// The decoded signature: the structure as stored, its certificates, and the first signer's.
struct SignedMessage {
  RawSignedData raw;
  std::vector<Cert> certs;
  const Cert* signer = nullptr;  // one of certs
  EVP_PKEY* signerKey = nullptr;
  const EVP_MD* md = nullptr;    // the signer's digest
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
  if (!parseAttributes(msg.raw.signedAttrs->content, signedAttrs)) fail(err::signatureFailed, "signed attributes malformed");
  const Attribute* ct = findAttribute(signedAttrs, kOidContentType);
  if (!ct || ct->values.size() != 1 || ct->values[0].tag != der::kOid || !same(ct->values[0].content, msg.raw.eContentType))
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
  if (!verifySignatureBytes(msg.signerKey, msg.md, msg.raw.signature, *tbs)) fail(err::signatureFailed, "CMS signature invalid");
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
  if (tok && !tok->values.empty()) timestamp = checkTimestampToken(tok->values[0].whole, msg.raw.signature, extraAnchors);
  if (!timestamp) fail(err::signatureFailed, "unsigned attributes without a valid timestamp token");
  return timestamp;
}

// v1: the truncated cdhashes of every CodeDirectory, ascending hash type. A CodeDirectory whose
// type we cannot hash can never be matched, so a list that has to name one fails.
bool agilityV1Matches(const Attribute& v1, const std::vector<CDRef>& cds) {
  std::vector<CDRef> sorted = cds;
  std::stable_sort(sorted.begin(), sorted.end(), [](const CDRef& a, const CDRef& b) { return a.hashType < b.hashType; });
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

bool isAppleRootCertificate(std::span<const uint8_t> der) {
  static const std::array<const char*, 5> roots = {
      "b0b1730ecbc7ff4505142c49f1295e6eda6bcaed7e2c68c5be91b5a11001f024",  // Apple Root CA
      "c2b9b042dd57830e7d117dac55ac8ae19407d38e41d88f3215bc3a890444a050",  // Apple Root CA - G2
      "63343abfb89a6a03ebb57e9b3f5fa7be7c4f5c756f3017b3a8c488c3653e9179",  // Apple Root CA - G3
      "fb3f6cf69467b5fa9ffa2b3b392b6e5e775bbb09c77b6e759e9038e26bbf9049",  // Platform Backport RSA G1
      "eda23b3f224f45e0952f20e4d2b33e000d49c8044c1168de47b443cd2b3536dc",  // Platform Backport ECC G1
  };
  std::string hex = toHex(digestOf(EVP_sha256(), der));
  return std::find(roots.begin(), roots.end(), hex) != roots.end();
}

std::span<const uint8_t> appleRootG3PublicKey() {
  // Apple Root CA - G3 (fingerprint 63343abf...9179 above): its SubjectPublicKeyInfo.
  static constexpr uint8_t kKey[] = {
      0x30, 0x76, 0x30, 0x10, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06, 0x05, 0x2b,
      0x81, 0x04, 0x00, 0x22, 0x03, 0x62, 0x00, 0x04, 0x98, 0xe9, 0x2f, 0x3d, 0x40, 0x72, 0xa4, 0xed,
      0x93, 0x22, 0x72, 0x81, 0x13, 0x1c, 0xdd, 0x10, 0x95, 0xf1, 0xc5, 0xa3, 0x4e, 0x71, 0xdc, 0x14,
      0x16, 0xd9, 0x0e, 0xe5, 0xa6, 0x05, 0x2a, 0x77, 0x64, 0x7b, 0x5f, 0x4e, 0x38, 0xd3, 0xbb, 0x1c,
      0x44, 0xb5, 0x7f, 0xf5, 0x1f, 0xb6, 0x32, 0x62, 0x5d, 0xc9, 0xe9, 0x84, 0x5b, 0x4f, 0x30, 0x4f,
      0x11, 0x5a, 0x00, 0xfd, 0x58, 0x58, 0x0c, 0xa5, 0xf5, 0x0f, 0x2c, 0x4d, 0x07, 0x47, 0x13, 0x75,
      0xda, 0x97, 0x97, 0x97, 0x6f, 0x31, 0x5c, 0xed, 0x2b, 0x9d, 0x7b, 0x20, 0x3b, 0xd8, 0xb9, 0x54,
      0xd9, 0x5e, 0x99, 0xa4, 0x3a, 0x51, 0x0a, 0x31,
  };
  return kKey;
}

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
  const time_t when = timestamp ? timestamp->time : result.signingTime ? *result.signingTime : in.now.value_or(time(nullptr));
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
