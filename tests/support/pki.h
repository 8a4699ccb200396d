// A throwaway public-key infrastructure made at test time with the OpenSSL API: roots,
// intermediates, code-signing leaves (good and deliberately flawed) and timestamp authorities,
// written as PEM files into a scratch folder.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "codesign/cms.h"
#include "signing/cms_sign.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace qvtest {

// A key pair; EC P-256 unless asked otherwise.
struct TestKey {
  std::shared_ptr<EVP_PKEY> pkey;
  static TestKey ec();
  static TestKey rsa(int bits);
};

// What a certificate should look like. Extensions use OpenSSL's configuration syntax
// ({"keyUsage", "critical,digitalSignature"}, {"1.2.3.4", "critical,DER:05:00"}); "SKI/AKI" are
// added unless `keyIdentifiers` is false.
struct CertSpec {
  std::string cn = "Quorvel Test";
  std::string ou;  // first OU of the subject, when not empty
  std::string o = "Quorvel Test PKI";
  bool emptySubject = false;
  time_t notBefore = 0;  // 0: 2019-01-01
  time_t notAfter = 0;   // 0: 2045-01-01
  std::vector<std::pair<std::string, std::string>> extensions;
  bool keyIdentifiers = true;
  std::string digest = "SHA256";  // of the issuer's signature
  long serial = 0;                // 0: a fresh one

  static CertSpec authority(const std::string& cn);     // CA:TRUE, keyCertSign
  static CertSpec codeSigning(const std::string& cn);   // CA:FALSE, digitalSignature, codeSigning
  static CertSpec timestamping(const std::string& cn);  // CA:FALSE, digitalSignature, critical timeStamping
};

struct IssuedCert {
  TestKey key;
  qv::cs::Bytes der;
};

// Signs `want` for `key` with the issuer's key; a null issuer makes it self-signed.
IssuedCert issueCert(const CertSpec& want, TestKey key, const IssuedCert* issuer);
inline IssuedCert issueCert(const CertSpec& want, const IssuedCert* issuer) {
  return issueCert(want, TestKey::ec(), issuer);
}

// A signing identity on disk.
struct TestIdentity {
  std::string keyPem, chainPem;
  std::vector<qv::cs::Bytes> chain;  // DER, leaf first
  qv::cs::SigningIdentity signing;   // as loadSigningIdentity reads the two files
};

// Writes the leaf's key and the chain (leaf first) as PEM files named after `name` into `dir`.
TestIdentity writeIdentity(const std::string& dir, const std::string& name, const IssuedCert& leaf,
                           const std::vector<qv::cs::Bytes>& restOfChain);

struct TestPki {
  std::string dir;  // scratch folder holding every PEM file
  IssuedCert root, intermediate;
  TestIdentity leaf;              // EC code-signing leaf: leaf, intermediate, root
  TestIdentity rsaLeaf;           // the same with an RSA-2048 key
  TestIdentity selfSigned;        // self-signed code-signing certificate
  TestIdentity noCodeSigningEku;  // leaf with emailProtection instead of codeSigning
  TestIdentity expiredLeaf;       // valid from 2020-01-01 to 2021-01-01
  TestIdentity tsa;               // timestamping authority under `root`
  TestIdentity untrustedTsa;      // timestamping authority under a root nobody trusts
};

// Made once per process in a fresh folder under /tmp.
const TestPki& testPki();

// A scratch folder under /tmp (mkdtemp), removed at process exit.
std::string cmsScratchDir(const std::string& tag);

time_t utcDate(int year, int month, int day);

}  // namespace qvtest
