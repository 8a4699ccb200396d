// The RFC 3161 timestamp token a signer may carry in its unsigned attributes.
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

// Checks an RFC 3161 token over `signatureValue`: its own signature, the imprint, and the time
// stamping authority's chain (timeStamping purpose, trusted root; expiry tolerated).
std::optional<Timestamp> checkTimestampToken(std::span<const uint8_t> token, std::span<const uint8_t> signatureValue,
                                             const std::vector<Bytes>& extraAnchors) {
  // The token is parsed twice: OpenSSL parses it to verify the signature, and locateSignedData
  // reads it to get the certificate bytes exactly as stored.
  const unsigned char* p = token.data();
  ossl::CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(token.size())));
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) return std::nullopt;
  const ASN1_OBJECT* ect = CMS_get0_eContentType(cms.get());
  if (!ect || !same(std::span(OBJ_get0_data(ect), OBJ_length(ect)), kOidTstInfo)) return std::nullopt;
  RawSignedData raw;
  if (!locateSignedData(token, raw)) return std::nullopt;

  ossl::BioPtr out(BIO_new(BIO_s_mem()));
  if (!out) fail(err::allocate);
  // CMS_NO_SIGNER_CERT_VERIFY skips OpenSSL's chain check, because the chain is built below with
  // buildChain and this code's own anchors. The verified TSTInfo content is written to `out`.
  if (CMS_verify(cms.get(), nullptr, nullptr, nullptr, out.get(), CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1)
    return std::nullopt;
  char* content = nullptr;
  // The pointer refers into the BIO's own buffer and is valid only while `out` lives.
  long contentLen = BIO_get_mem_data(out.get(), &content);
  const unsigned char* cp = reinterpret_cast<const unsigned char*>(content);
  ossl::Ptr<TS_TST_INFO, TS_TST_INFO_free> tst(d2i_TS_TST_INFO(nullptr, &cp, contentLen));
  if (!tst) return std::nullopt;

  TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(tst.get());
  const X509_ALGOR* alg = TS_MSG_IMPRINT_get_algo(imprint);
  const ASN1_OBJECT* algObj = nullptr;
  X509_ALGOR_get0(&algObj, nullptr, nullptr, alg);
  // The imprint must use SHA-1, SHA-256, SHA-384 or SHA-512; any other algorithm refuses the
  // token.
  const EVP_MD* md = algObj ? digestForOid(std::span(OBJ_get0_data(algObj), OBJ_length(algObj))) : nullptr;
  if (!md) return std::nullopt;
  ASN1_OCTET_STRING* expected = TS_MSG_IMPRINT_get_msg(imprint);
  // Hashing the signer's signature value binds the token to that exact signature.
  Bytes actual = digestOf(md, signatureValue);
  if (!same(actual, std::span(ASN1_STRING_get0_data(expected), static_cast<size_t>(ASN1_STRING_length(expected)))))
    return std::nullopt;
  auto when = asn1Time(TS_TST_INFO_get_time(tst.get()));
  if (!when) return std::nullopt;

  // The authority's certificate and its chain, as the token stores them.
  ossl::CertStackView signers(CMS_get0_signers(cms.get()));
  // The signer certificates belong to `cms`, so only the stack is freed. Only the first signer is
  // checked.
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
  // `certs` and `anchors` are not resized after this point, so the pointers in `pool` stay valid.
  for (const Cert& c : certs) {
    pool.push_back(&c);
    // The authority's certificate is looked for only among the token's own certificates, not the
    // anchors; if it is absent there, the token is refused.
    if (!tsa && X509_cmp(c.x509.get(), tsaX509) == 0) tsa = &c;
  }
  for (const Cert& c : anchors) pool.push_back(&c);
  if (!tsa) return std::nullopt;
  Chain chain = buildChain(*tsa, pool);
  if (!chain.complete) return std::nullopt;
  const Bytes& rootDer = chain.certs.back()->der;
  bool apple = isAppleRootCertificate(rootDer);
  // Extra anchors count only when byte-identical to the chain's last certificate, so an anchor
  // that sits higher up the chain does not qualify.
  bool extra = std::any_of(extraAnchors.begin(), extraAnchors.end(), [&](const Bytes& a) { return a == rootDer; });
  if (!apple && !extra) return std::nullopt;
  return Timestamp{*when, apple};
}

}  // namespace qv::cs::cms_detail
