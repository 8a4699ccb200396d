/*
 * Judges a package signature given as an RSA signature, a CMS signature, or both, each over the
 * table of contents' checksum. checkPackageSignature first checks the signatures against the
 * checksum with the first listed certificate's key. It then builds a chain from all certificates
 * named by either signature and requires that chain to end in an Apple root or a caller-given
 * anchor. Next it runs OpenSSL path validation at the timestamp time, if there is one, and finally
 * sorts the leaf into a signer kind that packageSignatureText turns into a verdict sentence.
 */
#include "codesign/xarsig.h"

#include <openssl/cms.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>

#include "codesign/cms.h"
#include "codesign/cms_internal.h"
#include "codesign/cms_ossl.h"

namespace qv::cs {

namespace {

using cms_detail::Cert;
using ossl::X509Ptr;

// The OID is parsed in dotted form only (no_name set), so a short name never matches; presence
// alone counts, the value is not read.
bool hasExtension(X509* c, const char* oidText) {
  ossl::Ptr<ASN1_OBJECT, ASN1_OBJECT_free> oid(OBJ_txt2obj(oidText, 1));
  return oid && X509_get_ext_by_OBJ(c, oid.get(), -1) >= 0;
}

// The checksum's size must fit the algorithm: EVP_PKEY_verify below treats the checksum as that
// digest's output, so a 20-byte checksum labelled sha256 yields nullptr and a broken verdict.
const EVP_MD* digestOfChecksum(const std::string& algorithm, size_t size) {
  if (algorithm == "sha1" && size == 20) return EVP_sha1();
  if (algorithm == "sha256" && size == 32) return EVP_sha256();
  if (algorithm == "sha512" && size == 64) return EVP_sha512();
  return nullptr;
}

// PKCS#1 v1.5 verification of the checksum as an already-computed digest; a leaf with a non-RSA
// key never verifies.
bool verifyRsa(const PackageSignatureCheck& in, X509* leaf, const EVP_MD* md) {
  EVP_PKEY* key = X509_get0_pubkey(leaf);
  if (!key || EVP_PKEY_base_id(key) != EVP_PKEY_RSA) return false;
  ossl::Ptr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new(key, nullptr));
  return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1 &&
         EVP_PKEY_verify(ctx.get(), in.rsa->data(), in.rsa->size(), in.tocChecksum.data(), in.tocChecksum.size()) == 1;
}

// verified means the CMS signature checked out and its signer is the leaf; timestamp is set only
// when a timestamp token also checks.
struct CmsOutcome {
  bool verified = false;
  std::optional<time_t> timestamp;
};

// The detached SignedData over the checksum; its signer must be the TOC's own leaf.
CmsOutcome verifyCms(const PackageSignatureCheck& in, const Bytes& leafDer, const std::vector<Cert>& pool) {
  CmsOutcome out;
  // BER is read as it is; the zeros that pad the reserved space follow the one element read.
  const unsigned char* p = in.cms->data();
  // d2i advances p past the one element read, so p marks where the trailing padding starts.
  ossl::CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, long(in.cms->size())));
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) return out;
  if (std::any_of(p, in.cms->data() + in.cms->size(), [](uint8_t b) { return b != 0; })) return out;
  ossl::CertStackView extra(sk_X509_new_null());
  if (!extra) throw std::bad_alloc();
  for (const Cert& c : pool) sk_X509_push(extra.get(), c.x509.get());
  ossl::BioPtr content(BIO_new_mem_buf(in.tocChecksum.data(), int(in.tocChecksum.size())));
  if (!content) throw std::bad_alloc();
  // Only the signature over the checksum is checked here; trust in the signer's chain is judged
  // later by checkPackageSignature, so signer certificate verification is turned off.
  if (CMS_verify(cms.get(), extra.get(), nullptr, content.get(), nullptr, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1)
    return out;
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
  if (sk_CMS_SignerInfo_num(signers) != 1) return out;
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(signers, 0);
  X509* signer = nullptr;
  CMS_SignerInfo_get0_algs(si, nullptr, &signer, nullptr, nullptr);
  // A CMS signed by some other certificate in the pool is rejected even if its signature is sound.
  if (!signer || ossl::certDer(signer) != leafDer) return out;
  out.verified = true;
  // The timestamp token is checked against this signer's signature value, so a token lifted from
  // another signature does not match.
  const int at = CMS_unsigned_get_attr_by_NID(si, NID_id_smime_aa_timeStampToken, -1);
  if (at >= 0) {
    ASN1_TYPE* token = X509_ATTRIBUTE_get0_type(CMS_unsigned_get_attr(si, at), 0);
    ASN1_OCTET_STRING* sig = CMS_SignerInfo_get0_signature(si);
    if (token && token->type == V_ASN1_SEQUENCE && sig) {
      const std::span<const uint8_t> tokenDer(token->value.sequence->data, size_t(token->value.sequence->length));
      const std::span<const uint8_t> value(ASN1_STRING_get0_data(sig), size_t(ASN1_STRING_length(sig)));
      if (auto ts = cms_detail::checkTimestampToken(tokenDer, value, in.extraAnchors)) out.timestamp = ts->time;
    }
  }
  return out;
}

// Apple marks its certificates with critical extensions under its own arc, which the path
// validation below does not know; those are understood here, any other unknown critical one is not.
bool criticalExtensionsUnderstood(const cms_detail::Chain& chain) {
  // Compared as DER content bytes: an extension OID counts as Apple's when its encoding starts
  // with the arc's and is longer, so the arc itself is not accepted.
  ossl::Ptr<ASN1_OBJECT, ASN1_OBJECT_free> apple(OBJ_txt2obj("1.2.840.113635.100", 1));
  const std::span<const uint8_t> arc(OBJ_get0_data(apple.get()), OBJ_length(apple.get()));
  for (const Cert* c : chain.certs)
    for (int i = 0; i < X509_get_ext_count(c->x509.get()); ++i) {
      X509_EXTENSION* ext = X509_get_ext(c->x509.get(), i);
      if (!X509_EXTENSION_get_critical(ext) || X509_supported_extension(ext)) continue;
      const ASN1_OBJECT* oid = X509_EXTENSION_get_object(ext);
      const std::span<const uint8_t> der(OBJ_get0_data(oid), OBJ_length(oid));
      if (der.size() <= arc.size() || !std::equal(arc.begin(), arc.end(), der.begin())) return false;
    }
  return true;
}

// Exact DER match; a certificate with the same key but other bytes is not an anchor.
bool isAnchor(const Bytes& der, const std::vector<Bytes>& extra) {
  return isAppleRootCertificate(der) || std::find(extra.begin(), extra.end(), der) != extra.end();
}

}  // namespace

PackageSignature checkPackageSignature(const PackageSignatureCheck& in) {
  ossl::ClearErrorsOnExit clear;
  PackageSignature out;
  out.rsa = in.rsa.has_value();
  out.cms = in.cms.has_value();
  // Neither signature: only the two presence flags are set on the result.
  if (!out.rsa && !out.cms) return out;
  auto broken = [&](const std::string& why) {
    out.state = PackageSignatureState::broken;
    out.detail = why;
    return out;
  };
  const EVP_MD* md = digestOfChecksum(in.checksumAlgorithm, in.tocChecksum.size());
  if (!md) return broken("the table of contents is not checked with a hash a signature can cover");
  // The TOC's own lists; the first certificate of either is the signer's.
  const std::vector<Bytes>& listed = out.rsa ? in.rsaCertificates : in.cmsCertificates;
  if (listed.empty()) return broken("the signature names no certificate");
  std::vector<Cert> pool;
  // Both lists go into one pool, deduplicated by DER, so a certificate named by both signatures is
  // parsed and searched once.
  for (const auto* list : {&in.rsaCertificates, &in.cmsCertificates})
    for (const Bytes& der : *list) {
      auto c = cms_detail::readCert(der);
      if (!c) return broken("a certificate of the signature cannot be read");
      if (std::none_of(pool.begin(), pool.end(), [&](const Cert& k) { return k.der == c->der; }))
        pool.push_back(std::move(*c));
    }
  // When both signatures are present, the leaf comes from the RSA list; a CMS list led by another
  // certificate is refused, while an empty CMS list leaves the CMS to the RSA list's leaf.
  if (out.rsa && out.cms && !in.cmsCertificates.empty() && in.cmsCertificates.front() != in.rsaCertificates.front())
    return broken("the two signatures name different signers");
  const Cert& leaf = *std::find_if(pool.begin(), pool.end(), [&](const Cert& c) { return c.der == listed.front(); });
  if (out.rsa && !verifyRsa(in, leaf.x509.get(), md))
    return broken("the RSA signature does not verify over the table of contents' checksum");
  if (out.cms) {
    const CmsOutcome c = verifyCms(in, leaf.der, pool);
    if (!c.verified) return broken("the CMS signature does not verify over the table of contents' checksum");
    out.timestampTime = c.timestamp;
  }

  std::vector<const Cert*> view;
  for (const Cert& c : pool) view.push_back(&c);
  // Chain search runs over the whole pool, so an intermediate named only by the other signature
  // still links.
  const cms_detail::Chain chain = cms_detail::buildChain(leaf, view);
  for (const Cert* c : chain.certs) {
    out.chain.push_back(certificateFacts(c->der));
  }
  // An incomplete chain, or one ending in an unknown root, stops here before any path validation.
  const bool anchored = chain.complete && !chain.certs.empty() && isAnchor(chain.certs.back()->der, in.extraAnchors);
  if (!anchored) {
    out.state = PackageSignatureState::untrusted;
    out.detail = "the certificate chain does not end in a trusted root";
    return out;
  }

  // The chain through OpenSSL's own path validation at the time judged.
  ossl::Ptr<X509_STORE, X509_STORE_free> store(X509_STORE_new());
  ossl::CertStackView untrusted(sk_X509_new_null());
  ossl::Ptr<X509_STORE_CTX, X509_STORE_CTX_free> ctx(X509_STORE_CTX_new());
  if (!store || !untrusted || !ctx) throw std::bad_alloc();
  // Only the chain's last certificate is trusted; the rest, leaf included, are given as untrusted
  // intermediates.
  X509_STORE_add_cert(store.get(), chain.certs.back()->x509.get());
  for (const Cert* c : chain.certs) sk_X509_push(untrusted.get(), c->x509.get());
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf.x509.get(), untrusted.get());
  // Precedence: a verified timestamp's time, then the caller's now, then the clock. For example, a
  // leaf that expired before today but after the timestamp still validates.
  const time_t when = out.timestampTime ? *out.timestampTime : in.now ? *in.now : time(nullptr);
  X509_STORE_CTX_set_time(ctx.get(), 0, when);
  // OpenSSL would reject Apple's critical extensions, so it is told to ignore critical ones, and
  // criticalExtensionsUnderstood checks them itself before verification.
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_IGNORE_CRITICAL);
  if (!criticalExtensionsUnderstood(chain)) {
    out.state = PackageSignatureState::untrusted;
    out.detail = "a certificate of the chain carries a critical extension not understood";
    return out;
  }
  // Only the expiry and not-yet-valid errors give expired; every other path failure is untrusted.
  if (X509_verify_cert(ctx.get()) != 1) {
    const int e = X509_STORE_CTX_get_error(ctx.get());
    const bool time = e == X509_V_ERR_CERT_HAS_EXPIRED || e == X509_V_ERR_CERT_NOT_YET_VALID;
    out.state = time ? PackageSignatureState::expired : PackageSignatureState::untrusted;
    out.detail = X509_verify_cert_error_string(e);
    return out;
  }
  out.state = PackageSignatureState::trusted;
  X509* l = leaf.x509.get();
  // The first of these leaf extensions found, in this order, decides the kind; failing all, an
  // organization of Apple Inc. marks Apple software, else the kind is left as it was.
  if (hasExtension(l, "1.2.840.113635.100.6.1.14"))
    out.kind = PackageSignerKind::developerIdInstaller;
  else if (hasExtension(l, "1.2.840.113635.100.6.1.8"))
    out.kind = PackageSignerKind::macInstallerDistribution;
  else if (hasExtension(l, "1.2.840.113635.100.6.1.12") || hasExtension(l, "1.2.840.113635.100.6.1.2"))
    out.kind = PackageSignerKind::development;
  else if (cms_detail::firstSubjectValue(l, NID_organizationName) == "Apple Inc.")
    out.kind = PackageSignerKind::apple;
  return out;
}

std::string packageSignatureText(const PackageSignature& s) {
  switch (s.state) {
    case PackageSignatureState::none:
      return "no signature";
    case PackageSignatureState::broken:
      return "signature not valid";
    case PackageSignatureState::untrusted:
      return "signed by untrusted certificate";
    case PackageSignatureState::expired:
      return "signed by a certificate that has since expired";
    case PackageSignatureState::trusted:
      break;
  }
  // Reached only for trusted; an unknown kind falls through to the generic trusted text below.
  switch (s.kind) {
    case PackageSignerKind::developerIdInstaller:
      return "signed by a developer certificate issued by Apple for distribution";
    case PackageSignerKind::macInstallerDistribution:
      return "signed by a certificate trusted by macOS for submission to the App Store";
    case PackageSignerKind::development:
      return "signed by a developer certificate issued by Apple for development";
    case PackageSignerKind::apple:
      return "signed Apple Software";
    case PackageSignerKind::unknown:
      break;
  }
  return "signed by a certificate trusted by macOS";
}

}  // namespace qv::cs
