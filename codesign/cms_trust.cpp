// Trust in a signer's certificate chain: the chain built through the certificates at hand, and
// the code-signing policy over it with "implicit anchors" (any chain ending in a properly
// self-signed certificate is a candidate; every rule must hold at the evaluation time).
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

namespace qv::cs {
namespace cms_detail {
namespace {

using namespace der::oid;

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
  return X509_NAME_cmp(X509_get_subject_name(c.x509.get()), X509_get_issuer_name(c.x509.get())) == 0 && signedBy(c, c);
}

bool hasExtension(X509* c, const char* oidText) {
  ossl::Ptr<ASN1_OBJECT, ASN1_OBJECT_free> obj(OBJ_txt2obj(oidText, 1));
  return obj && X509_get_ext_by_OBJ(c, obj.get(), -1) >= 0;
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

}  // namespace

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

}  // namespace cms_detail

CertificateFacts certificateFacts(std::span<const uint8_t> der) {
  CertificateFacts out;
  const Bytes md = cms_detail::digestOf(EVP_sha256(), der);
  char two[4];
  for (size_t i = 0; i < md.size(); ++i) {
    std::snprintf(two, sizeof two, "%02X", md[i]);
    if (i) out.sha256.push_back(' ');
    out.sha256 += two;
  }
  if (ossl::X509Ptr cert = ossl::parseCert(der)) {
    out.commonName = cms_detail::firstSubjectValue(cert.get(), NID_commonName);
    out.notAfter = cms_detail::asn1Time(X509_get0_notAfter(cert.get()));
  }
  return out;
}

namespace cms_detail {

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

}  // namespace cms_detail

bool isAppleRootCertificate(std::span<const uint8_t> der) {
  static const std::array<const char*, 5> roots = {
      "b0b1730ecbc7ff4505142c49f1295e6eda6bcaed7e2c68c5be91b5a11001f024",  // Apple Root CA
      "c2b9b042dd57830e7d117dac55ac8ae19407d38e41d88f3215bc3a890444a050",  // Apple Root CA - G2
      "63343abfb89a6a03ebb57e9b3f5fa7be7c4f5c756f3017b3a8c488c3653e9179",  // Apple Root CA - G3
      "fb3f6cf69467b5fa9ffa2b3b392b6e5e775bbb09c77b6e759e9038e26bbf9049",  // Platform Backport RSA G1
      "eda23b3f224f45e0952f20e4d2b33e000d49c8044c1168de47b443cd2b3536dc",  // Platform Backport ECC G1
  };
  std::string hex = toHex(cms_detail::digestOf(EVP_sha256(), der));
  return std::find(roots.begin(), roots.end(), hex) != roots.end();
}

std::span<const uint8_t> appleRootG3PublicKey() {
  // Apple Root CA - G3 (fingerprint 63343abf...9179 above): its SubjectPublicKeyInfo.
  static constexpr uint8_t kKey[] = {
      0x30, 0x76, 0x30, 0x10, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06, 0x05, 0x2b, 0x81, 0x04,
      0x00, 0x22, 0x03, 0x62, 0x00, 0x04, 0x98, 0xe9, 0x2f, 0x3d, 0x40, 0x72, 0xa4, 0xed, 0x93, 0x22, 0x72, 0x81,
      0x13, 0x1c, 0xdd, 0x10, 0x95, 0xf1, 0xc5, 0xa3, 0x4e, 0x71, 0xdc, 0x14, 0x16, 0xd9, 0x0e, 0xe5, 0xa6, 0x05,
      0x2a, 0x77, 0x64, 0x7b, 0x5f, 0x4e, 0x38, 0xd3, 0xbb, 0x1c, 0x44, 0xb5, 0x7f, 0xf5, 0x1f, 0xb6, 0x32, 0x62,
      0x5d, 0xc9, 0xe9, 0x84, 0x5b, 0x4f, 0x30, 0x4f, 0x11, 0x5a, 0x00, 0xfd, 0x58, 0x58, 0x0c, 0xa5, 0xf5, 0x0f,
      0x2c, 0x4d, 0x07, 0x47, 0x13, 0x75, 0xda, 0x97, 0x97, 0x97, 0x6f, 0x31, 0x5c, 0xed, 0x2b, 0x9d, 0x7b, 0x20,
      0x3b, 0xd8, 0xb9, 0x54, 0xd9, 0x5e, 0x99, 0xa4, 0x3a, 0x51, 0x0a, 0x31,
  };
  return kKey;
}

}  // namespace qv::cs
