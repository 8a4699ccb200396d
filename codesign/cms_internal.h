// The pieces the CMS verification is made of, shared by its parts: the decoding of the stored
// structures (cms_parse.cpp), the trust policy over a certificate chain (cms_trust.cpp), the
// timestamp token (cms_timestamp.cpp) and the steps of verification themselves (cms.cpp).
#pragma once

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codesign/cms.h"
#include "codesign/cms_der.h"
#include "codesign/cms_ossl.h"

namespace qv::cs::cms_detail {

using der::Tlv;
using ossl::X509Ptr;

// One attribute of a SignerInfo: its OID and its values, as stored.
struct Attribute {
  std::span<const uint8_t> oid;
  std::vector<Tlv> values;
};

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

// A certificate as a signature carries it: OpenSSL's view of it for the policy checks, and the
// bytes it was read from, which are what its own signature, hashes and comparisons cover.
struct Cert {
  X509Ptr x509;
  Bytes der;
};

struct Chain {
  std::vector<const Cert*> certs;  // leaf first; borrowed from a pool
  bool complete = false;           // ends in a properly self-signed certificate
};

// Priority classes of a trust failure: lower wins; ties go to the certificate nearest the leaf.
enum Class { kRevoked = 1, kFormat = 2, kValidity = 3, kNotTrusted = 4, kOther = 5 };

struct Finding {
  int cls;
  size_t index;
  OSStatus code;
};

struct Timestamp {
  time_t time;
  bool appleRooted;
};

// ---- decoding ---------------------------------------------------------------------------------

bool same(std::span<const uint8_t> a, std::span<const uint8_t> b);
const EVP_MD* digestForOid(std::span<const uint8_t> oid);
Bytes digestOf(const EVP_MD* md, std::span<const uint8_t> data);
std::optional<time_t> asn1Time(const ASN1_TIME* t);
bool parseAttributes(std::span<const uint8_t> setContent, std::vector<Attribute>& out);
const Attribute* findAttribute(const std::vector<Attribute>& attrs, std::span<const uint8_t> oid);
// Finds the SignedData fields in a ContentInfo. Returns false when the bytes are not a
// ContentInfo holding SignedData.
bool locateSignedData(std::span<const uint8_t> bytes, RawSignedData& out);
bool verifySignatureBytes(EVP_PKEY* key, const EVP_MD* md, std::span<const uint8_t> signature,
                          std::span<const uint8_t> tbs);
std::optional<Cert> readCert(std::span<const uint8_t> der);
std::vector<Cert> readCerts(const std::vector<std::span<const uint8_t>>& stored);

// ---- trust ------------------------------------------------------------------------------------

// Follows issuers through `pool` (matching name and a verifying signature) until a properly
// self-signed certificate is reached.
Chain buildChain(const Cert& leaf, const std::vector<const Cert*>& pool);
std::string firstSubjectValue(X509* c, int nid);
// Runs the code-signing policy over a chain at `when`; the selected failure, if any.
std::optional<Finding> evaluatePolicy(const Chain& chain, time_t when, bool allowValidity);
// "anchor apple generic" plus one of the developer certificate markers.
bool isAppleDeveloperChain(const Chain& chain);

// ---- timestamp --------------------------------------------------------------------------------

// Checks an RFC 3161 token over `signatureValue`: its own signature, the imprint, and the time
// stamping authority's chain (timeStamping purpose, trusted root; expiry tolerated).
std::optional<Timestamp> checkTimestampToken(std::span<const uint8_t> token, std::span<const uint8_t> signatureValue,
                                             const std::vector<Bytes>& extraAnchors);

}  // namespace qv::cs::cms_detail
