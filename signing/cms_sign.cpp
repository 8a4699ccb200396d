// Creation of CMS code signatures (what codesign writes in slot 0x10000) and of the RFC 3161
// timestamp tokens our test authority attaches to them.
#include "signing/cms_sign.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <plist/plist.h>

#include <cerrno>
#include <cstdio>

#include "codesign/cms_der.h"
#include "codesign/cms_ossl.h"

namespace qv::cs {
namespace {

using namespace der::oid;
using der::Bytes;

// Wraps raw OID content bytes in an OBJECT IDENTIFIER tag and length.
Bytes oidTlv(std::span<const uint8_t> content) { return der::tlv(der::kOid, content); }

// A CMS Attribute: a SEQUENCE of the type OID and a SET OF its values.
Bytes attribute(std::span<const uint8_t> oid, std::vector<Bytes> values) {
  return der::seq({oidTlv(oid), der::setOf(std::move(values))});
}

// Two-pass i2d encoding. The first call, with a null pointer, returns the length; the second
// writes into a buffer of that size. A length of zero or less throws.
template <class T, int (*I2d)(const T*, unsigned char**)>
Bytes encode(const T* obj) {
  int n = I2d(obj, nullptr);
  if (n <= 0) fail(err::internalError, "DER encoding failed");
  Bytes out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  I2d(obj, &p);
  return out;
}

Bytes timeValue(time_t t) {
  ossl::Ptr<ASN1_TIME, ASN1_TIME_free> at(ASN1_TIME_set(nullptr, t));  // UTCTime until 2049, then GeneralizedTime
  if (!at) fail(err::internalError, "time out of range");
  return encode<ASN1_TIME, i2d_ASN1_TIME>(at.get());
}

// The hash agility v1 plist is a dict whose one array, cdhashes, holds each CodeDirectory's cdhash
// in ascending hashType. stable_sort keeps the input order for equal types.
Bytes agilityPlist(const std::vector<CDRef>& cds) {
  std::vector<CDRef> sorted = cds;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const CDRef& a, const CDRef& b) { return a.hashType < b.hashType; });
  plist_t dict = plist_new_dict();
  plist_t arr = plist_new_array();
  for (const CDRef& cd : sorted) {
    // Each cdhash is truncated to 20 bytes; shorter ones are kept whole.
    size_t n = std::min<size_t>(20, cd.fullCdhash.size());
    plist_array_append_item(arr, plist_new_data(reinterpret_cast<const char*>(cd.fullCdhash.data()), n));
  }
  plist_dict_set_item(dict, "cdhashes", arr);
  char* xml = nullptr;
  uint32_t len = 0;
  plist_to_xml(dict, &xml, &len);
  plist_free(dict);
  if (!xml) fail(err::internalError, "plist encoding failed");
  Bytes out(xml, xml + len);
  free(xml);
  return out;
}

// A parsed identity: the key, and its chain with the leaf at index 0.
struct Loaded {
  ossl::PkeyPtr key;
  std::vector<ossl::X509Ptr> chain;
};

// Parses the DER key and every certificate. It throws signatureFailed if any parse fails, if the
// chain is empty, or if the key does not match the first certificate.
Loaded load(const SigningIdentity& id) {
  Loaded l;
  const unsigned char* p = id.keyDer.data();
  l.key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(id.keyDer.size())));
  if (!l.key) fail(err::signatureFailed, "signing key unusable");
  for (const Bytes& der : id.chain) {
    auto c = ossl::parseCert(der);
    if (!c) fail(err::signatureFailed, "certificate in the signing chain unusable");
    l.chain.push_back(std::move(c));
  }
  if (l.chain.empty() || X509_check_private_key(l.chain[0].get(), l.key.get()) != 1)
    fail(err::signatureFailed, "signing key does not belong to the certificate");
  return l;
}

// Signs tbs with SHA-256 under the key's own scheme. The first EVP_DigestSign, given a null
// buffer, reports the maximum length. The second writes the signature and may lower len, because
// ECDSA signatures vary in size; hence the resize.
Bytes sign(EVP_PKEY* key, std::span<const uint8_t> tbs) {
  ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
  size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, tbs.data(), tbs.size()) != 1)
    fail(err::signatureFailed, "signing failed");
  Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, tbs.data(), tbs.size()) != 1)
    fail(err::signatureFailed, "signing failed");
  sig.resize(len);
  return sig;
}

// Time callback for the responder. It returns the time passed in data, with zero microseconds, so
// the token's genTime is the caller's chosen time.
int fixedTime(TS_RESP_CTX*, void* data, long* sec, long* usec) {
  *sec = static_cast<long>(*static_cast<time_t*>(data));
  *usec = 0;
  return 1;
}

// Returning -1 makes a PEM read of an encrypted key fail instead of prompting for a pass phrase.
int noPassphrase(char*, int, int, void*) { return -1; }

// Plain-function deleters for ossl::Ptr.
void freeTsReq(TS_REQ* r) { TS_REQ_free(r); }
void freeTsResp(TS_RESP* r) { TS_RESP_free(r); }
void freeTsCtx(TS_RESP_CTX* c) { TS_RESP_CTX_free(c); }

}  // namespace

SigningIdentity loadSigningIdentity(const std::string& keyPemPath, const std::string& certChainPemPath) {
  ossl::ClearErrorsOnExit clearErrors;
  auto open = [](const std::string& path) {
    // errno is reset so that a stale value is not reported. If BIO_new_file fails without setting
    // errno, ENOENT is used.
    errno = 0;
    ossl::BioPtr bio(BIO_new_file(path.c_str(), "r"));
    if (!bio) {
      int e = errno ? errno : ENOENT;
      ERR_clear_error();
      failErrno(e, "cannot read " + path);
    }
    return bio;
  };
  SigningIdentity id;
  {
    ossl::BioPtr bio = open(keyPemPath);
    // No pass phrase is ever asked for: OpenSSL's default would prompt on the terminal and
    // hang an unattended run. An encrypted key is simply unusable here.
    ossl::PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
    // The key is converted to PKCS#8 so keyDer has one format whatever the PEM held. A missing key
    // and a failed conversion both end in signatureFailed.
    ossl::Ptr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> p8(key ? EVP_PKEY2PKCS8(key.get()) : nullptr);
    if (!p8) {
      ERR_clear_error();
      fail(err::signatureFailed, "no private key in " + keyPemPath);
    }
    id.keyDer = encode<PKCS8_PRIV_KEY_INFO, i2d_PKCS8_PRIV_KEY_INFO>(p8.get());
  }
  {
    ossl::BioPtr bio = open(certChainPemPath);
    // Reads certificates until a read fails, keeping file order, so the leaf must come first. A
    // file with no certificate yields an empty chain, which load below rejects.
    while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr)) {
      ossl::X509Ptr cert(c);
      id.chain.push_back(ossl::certDer(cert.get()));
    }
    ERR_clear_error();  // the end of the file shows up as a PEM error
  }
  // The result of load is discarded; the call only validates the identity, by throwing.
  load(id);  // the key must belong to the first certificate
  return id;
}

Bytes makeTimestampToken(const SigningIdentity& authority, std::span<const uint8_t> signatureValue, time_t when) {
  ossl::ClearErrorsOnExit clearErrors;
  // Builds a request over SHA-256 of signatureValue, encodes it, and answers it with an in-process
  // responder that signs with the authority's key.
  Loaded tsa = load(authority);
  ossl::Ptr<TS_REQ, freeTsReq> req(TS_REQ_new());
  ossl::Ptr<TS_MSG_IMPRINT, TS_MSG_IMPRINT_free> imprint(TS_MSG_IMPRINT_new());
  ossl::Ptr<X509_ALGOR, X509_ALGOR_free> alg(X509_ALGOR_new());
  unsigned char hash[32];
  unsigned int hashLen = 0;
  if (!req || !imprint || !alg ||
      EVP_Digest(signatureValue.data(), signatureValue.size(), hash, &hashLen, EVP_sha256(), nullptr) != 1 ||
      X509_ALGOR_set0(alg.get(), OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr) != 1 ||
      TS_MSG_IMPRINT_set_algo(imprint.get(), alg.get()) != 1 ||
      TS_MSG_IMPRINT_set_msg(imprint.get(), hash, static_cast<int>(hashLen)) != 1 ||
      TS_REQ_set_version(req.get(), 1) != 1 || TS_REQ_set_msg_imprint(req.get(), imprint.get()) != 1 ||
      TS_REQ_set_cert_req(req.get(), 1) != 1)
    fail(err::internalError, "timestamp request");
  Bytes reqDer = encode<TS_REQ, i2d_TS_REQ>(req.get());
  ossl::BioPtr reqBio(BIO_new_mem_buf(reqDer.data(), static_cast<int>(reqDer.size())));

  ossl::Ptr<TS_RESP_CTX, freeTsCtx> ctx(TS_RESP_CTX_new());
  ossl::CertStack extra(sk_X509_new_null());
  // The responder needs a default policy; this fixed OID is used for every token.
  ossl::Ptr<ASN1_OBJECT, ASN1_OBJECT_free> policy(OBJ_txt2obj("1.3.6.1.4.1.57264.1.1", 1));
  if (!ctx || !extra || !policy || !reqBio) fail(err::allocate);
  // Certificates after the leaf go in as extra certificates; the leaf itself is set as the signer
  // below.
  for (size_t i = 1; i < tsa.chain.size(); ++i) sk_X509_push(extra.get(), X509_dup(tsa.chain[i].get()));
  if (TS_RESP_CTX_set_signer_cert(ctx.get(), tsa.chain[0].get()) != 1 ||
      TS_RESP_CTX_set_signer_key(ctx.get(), tsa.key.get()) != 1 ||
      TS_RESP_CTX_set_signer_digest(ctx.get(), EVP_sha256()) != 1 ||
      TS_RESP_CTX_set_certs(ctx.get(), extra.get()) != 1 || TS_RESP_CTX_set_def_policy(ctx.get(), policy.get()) != 1 ||
      TS_RESP_CTX_add_md(ctx.get(), EVP_sha256()) != 1)
    fail(err::signatureFailed, "timestamp authority unusable");
  // With this callback, genTime is `when` rather than the clock. &when is only read during
  // TS_RESP_create_response, before the function returns.
  TS_RESP_CTX_set_time_cb(ctx.get(), fixedTime, &when);
  ossl::Ptr<TS_RESP, freeTsResp> resp(TS_RESP_create_response(ctx.get(), reqBio.get()));
  // No response, or any status other than granted, throws.
  if (!resp || ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(TS_RESP_get_status_info(resp.get()))) != TS_STATUS_GRANTED)
    fail(err::signatureFailed, "timestamp authority refused the request");
  PKCS7* token = TS_RESP_get_token(resp.get());
  if (!token) fail(err::signatureFailed, "timestamp response without a token");
  return encode<PKCS7, i2d_PKCS7>(token);
}

Bytes makeCMS(const SigningIdentity& identity, std::span<const uint8_t> primaryCD, const std::vector<CDRef>& cds,
              const CMSSignOptions& options) {
  ossl::ClearErrorsOnExit clearErrors;
  Loaded signer = load(identity);
  X509* leaf = signer.chain[0].get();

  // messageDigest is SHA-256 over the primary CodeDirectory only; the other CodeDirectories are
  // covered by the agility attributes.
  unsigned char cdDigest[32];
  unsigned int cdDigestLen = 0;
  if (EVP_Digest(primaryCD.data(), primaryCD.size(), cdDigest, &cdDigestLen, EVP_sha256(), nullptr) != 1)
    fail(err::internalError, "digest failed");

  std::vector<Bytes> attrs;
  attrs.push_back(attribute(kOidContentType, {oidTlv(kOidData)}));
  // signingTime defaults to the current clock unless it is omitted.
  if (!options.omitSigningTime)
    attrs.push_back(attribute(kOidSigningTime, {timeValue(options.signingTime.value_or(time(nullptr)))}));
  attrs.push_back(attribute(kOidMessageDigest, {der::tlv(der::kOctetString, std::span(cdDigest, cdDigestLen))}));
  attrs.push_back(attribute(kOidAgilityV1, {der::tlv(der::kOctetString, agilityPlist(cds))}));
  std::vector<Bytes> v2;
  // Agility v2 pairs each CodeDirectory's hash-type OID with its full cdhash. Types with no OID
  // are left out.
  for (const CDRef& cd : cds) {
    auto oid = agilityOidFor(cd.hashType);
    if (!oid.empty()) v2.push_back(der::seq({oidTlv(oid), der::tlv(der::kOctetString, cd.fullCdhash)}));
  }
  attrs.push_back(attribute(kOidAgilityV2, std::move(v2)));
  // The hook edits the attribute list before it is encoded and signed, so the signature covers the
  // edited form.
  if (options.adjustSignedAttributes) options.adjustSignedAttributes(attrs);
  Bytes signedAttrs = der::setOf(std::move(attrs));  // signed as a DER SET OF, stored as [0]

  Bytes signature = sign(signer.key.get(), signedAttrs);
  Bytes nullParams = der::tlv(der::kNull, {});
  Bytes sha256Alg = der::seq({oidTlv(kOidSha256), nullParams});
  // EC keys get ecdsa-with-SHA256 with no parameters; every other key type is labelled
  // rsaEncryption with NULL parameters.
  Bytes sigAlg = EVP_PKEY_get_base_id(signer.key.get()) == EVP_PKEY_EC
                     ? der::seq({oidTlv(kOidEcdsaSha256)})
                     : der::seq({oidTlv(kOidRsaEncryption), nullParams});
  Bytes issuerAndSerial = der::seq({encode<X509_NAME, i2d_X509_NAME>(X509_get_issuer_name(leaf)),
                                    encode<ASN1_INTEGER, i2d_ASN1_INTEGER>(X509_get0_serialNumber(leaf))});
  // The stored copy differs only in its first byte: the SET tag becomes context [0]. The signature
  // was computed over the SET form.
  Bytes storedAttrs = signedAttrs;
  storedAttrs[0] = der::context(0);

  // Unsigned attributes are built only when there is a timestamp authority or an extra attribute;
  // otherwise unsignedAttrs stays empty.
  Bytes unsignedAttrs;
  if (options.timestampAuthority || !options.extraUnsignedAttributes.empty()) {
    std::vector<Bytes> list;
    if (options.timestampAuthority) {
      // The token stamps the signature value itself, not the CodeDirectory.
      Bytes token =
          makeTimestampToken(*options.timestampAuthority, signature, options.timestampTime.value_or(time(nullptr)));
      list.push_back(attribute(kOidTimestampToken, {token}));
    }
    list.insert(list.end(), options.extraUnsignedAttributes.begin(), options.extraUnsignedAttributes.end());
    Bytes set = der::setOf(std::move(list));
    // The SET tag is replaced by the implicit context [1] tag.
    set[0] = der::context(1);
    unsignedAttrs = std::move(set);
  }
  // INTEGER 1 serves as both the SignerInfo version and the SignedData version.
  Bytes version1 = der::tlv(der::kInteger, Bytes{1});
  Bytes signerInfo = der::seq({version1, issuerAndSerial, sha256Alg, storedAttrs, sigAlg,
                               der::tlv(der::kOctetString, signature), unsignedAttrs});

  // The chain's DER certificates are concatenated in order into the [0] certificates field.
  Bytes certs;
  for (const Bytes& c : identity.chain) certs.insert(certs.end(), c.begin(), c.end());
  Bytes signedData = der::seq({version1, der::setOf({sha256Alg}), der::seq({oidTlv(kOidData)}),
                               der::tlv(der::context(0), certs), der::setOf({signerInfo})});
  // The encapsulated content carries only id-data and no eContent, which makes the signature
  // detached.
  return der::seq({oidTlv(kOidSignedData), der::tlv(der::context(0), signedData)});
}

}  // namespace qv::cs
