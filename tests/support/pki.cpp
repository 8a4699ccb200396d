/*
 * Builds a throwaway certificate hierarchy with OpenSSL. It generates keys, issues X.509
 * certificates from CertSpec descriptions, writes each identity as PEM files and reads them back
 * through loadSigningIdentity. issueCert signs either with the subject's own key (self-signed) or
 * with an issuer's key, parsing the issuer's DER to take its name and key identifier. testPki
 * builds the fixed set of identities once per process in one scratch folder. Scratch folders are
 * recorded and removed at exit by a handler registered on first use.
 */
#include "pki.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace qvtest {
namespace {

// Appends the text of the oldest queued OpenSSL error, so a failed call reports why it failed and
// not just where.
[[noreturn]] void die(const std::string& what) {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  throw std::runtime_error("test PKI: " + what + ": " + buf);
}

std::vector<std::string>& scratchDirs() {
  static auto* dirs = new std::vector<std::string>;  // outlives the exit handler that uses it
  return *dirs;
}

// Errors go into `ec` instead of throwing, so one folder that cannot be removed neither stops the
// rest nor throws from the exit handler.
void removeScratchDirs() {
  std::error_code ec;
  for (auto& d : scratchDirs()) std::filesystem::remove_all(d, ec);
}

// An empty value adds no entry, so an unset OU leaves the subject without one. Length -1 means the
// text runs to its terminating zero, and position -1 appends.
void addEntry(X509_NAME* name, const char* field, const std::string& value) {
  if (!value.empty() && !X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                                    reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0))
    die("subject");
}

// With no configuration, the value is parsed in OpenSSL's configuration syntax. The context
// supplies the issuer and subject that key identifiers need. X509_add_ext takes a copy, so the
// local extension is freed.
void addExtension(X509* cert, X509V3_CTX* ctx, const std::string& name, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_nconf(nullptr, ctx, name.c_str(), value.c_str());
  if (!ext) die("extension " + name + "=" + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A failing open, a short write or a failing close all throw. Mode "w" truncates any earlier file.
void writeFile(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0)
    throw std::runtime_error("cannot write " + path);
}

// Re-encodes DER as PEM by parsing it back into an X509; DER that does not parse ends in die.
std::string pemOfCert(const qv::cs::Bytes& der) {
  const unsigned char* p = der.data();
  X509* c = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  BIO* bio = BIO_new(BIO_s_mem());
  if (!c || !bio || PEM_write_bio_X509(bio, c) != 1) die("PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  X509_free(c);
  return out;
}

}  // namespace

// timegm reads the fields as UTC, so utcDate(2019, 1, 1) gives 1546300800 whatever the local time
// zone.
time_t utcDate(int year, int month, int day) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  return timegm(&tm);
}

std::string cmsScratchDir(const std::string& tag) {
  std::string tmpl = "/tmp/qv-" + tag + "-XXXXXX";
  // mkdtemp replaces the trailing XXXXXX in place, so `tmpl` holds the created folder's name
  // afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  static std::once_flag once;
  // The exit handler is registered once, however many scratch folders are made.
  std::call_once(once, [] { std::atexit(removeScratchDirs); });
  scratchDirs().push_back(tmpl);
  return tmpl;
}

TestKey TestKey::ec() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (!k) die("EC key");
  return TestKey{std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free)};
}

TestKey TestKey::rsa(int bits) {
  EVP_PKEY* k = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (!k) die("RSA key");
  return TestKey{std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free)};
}

CertSpec CertSpec::authority(const std::string& cn) {
  CertSpec s;
  s.cn = cn;
  s.extensions = {{"basicConstraints", "critical,CA:TRUE"}, {"keyUsage", "critical,keyCertSign,cRLSign"}};
  return s;
}

CertSpec CertSpec::codeSigning(const std::string& cn) {
  CertSpec s;
  s.cn = cn;
  s.extensions = {{"basicConstraints", "critical,CA:FALSE"},
                  {"keyUsage", "critical,digitalSignature"},
                  {"extendedKeyUsage", "critical,codeSigning"}};
  return s;
}

CertSpec CertSpec::timestamping(const std::string& cn) {
  CertSpec s;
  s.cn = cn;
  s.extensions = {{"basicConstraints", "critical,CA:FALSE"},
                  {"keyUsage", "critical,digitalSignature"},
                  {"extendedKeyUsage", "critical,timeStamping"}};
  return s;
}

IssuedCert issueCert(const CertSpec& want, TestKey key, const IssuedCert* issuer) {
  // Automatic serials start at 1000 and stay unique across threads; a nonzero spec serial is used
  // as given, even if it repeats.
  static std::atomic<long> nextSerial{1000};
  X509* cert = X509_new();
  if (!cert) die("X509_new");
  std::unique_ptr<X509, decltype(&X509_free)> guard(cert, X509_free);
  // The value 2 means X.509 version 3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), want.serial ? want.serial : nextSerial++);
  ASN1_TIME_set(X509_getm_notBefore(cert), want.notBefore ? want.notBefore : utcDate(2019, 1, 1));
  ASN1_TIME_set(X509_getm_notAfter(cert), want.notAfter ? want.notAfter : utcDate(2045, 1, 1));
  X509_NAME* name = X509_get_subject_name(cert);
  if (!want.emptySubject) {
    addEntry(name, "CN", want.cn);
    addEntry(name, "OU", want.ou);
    addEntry(name, "O", want.o);
  }
  X509_set_pubkey(cert, key.pkey.get());

  // Without an issuer, the certificate names itself as issuer and is signed with its own key.
  X509* issuerCert = cert;
  std::unique_ptr<X509, decltype(&X509_free)> issuerGuard(nullptr, X509_free);
  EVP_PKEY* signKey = key.pkey.get();
  if (issuer) {
    const unsigned char* p = issuer->der.data();
    issuerCert = d2i_X509(nullptr, &p, static_cast<long>(issuer->der.size()));
    if (!issuerCert) die("issuer");
    issuerGuard.reset(issuerCert);
    signKey = issuer->key.pkey.get();
  }
  X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context must see the public key already set, so "hash" can derive the subject key
  // identifier. It also needs the issuer certificate, so "keyid:always" can copy the issuer's
  // identifier.
  X509V3_set_ctx(&ctx, issuerCert, cert, nullptr, nullptr, 0);
  for (auto& [n, v] : want.extensions) addExtension(cert, &ctx, n, v);
  if (want.keyIdentifiers) {
    addExtension(cert, &ctx, "subjectKeyIdentifier", "hash");
    // Self-signed certificates get no authority key identifier, as most real roots.
    if (issuer) addExtension(cert, &ctx, "authorityKeyIdentifier", "keyid:always");
  }

  const EVP_MD* md = EVP_get_digestbyname(want.digest.c_str());
  if (!md || X509_sign(cert, signKey, md) <= 0) die("sign with " + want.digest);
  // Encodes twice: the first call only measures, the second writes into `der` and advances `out`.
  int n = i2d_X509(cert, nullptr);
  qv::cs::Bytes der(static_cast<size_t>(n));
  unsigned char* out = der.data();
  i2d_X509(cert, &out);
  return IssuedCert{std::move(key), std::move(der)};
}

TestIdentity writeIdentity(const std::string& dir, const std::string& name, const IssuedCert& leaf,
                           const std::vector<qv::cs::Bytes>& restOfChain) {
  TestIdentity id;
  id.keyPem = dir + "/" + name + ".key.pem";
  id.chainPem = dir + "/" + name + ".chain.pem";
  id.chain.push_back(leaf.der);
  id.chain.insert(id.chain.end(), restOfChain.begin(), restOfChain.end());

  BIO* bio = BIO_new(BIO_s_mem());
  // The private key is written unencrypted (no cipher), so the loader needs no passphrase.
  if (!bio || PEM_write_bio_PrivateKey(bio, leaf.key.pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    die("key PEM");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  writeFile(id.keyPem, std::string(data, static_cast<size_t>(len)));
  BIO_free(bio);

  std::string chain;
  for (auto& c : id.chain) chain += pemOfCert(c);
  writeFile(id.chainPem, chain);
  // Reloads the written files, so `signing` is exactly what the loader makes of them.
  id.signing = qv::cs::loadSigningIdentity(id.keyPem, id.chainPem);
  return id;
}

const TestPki& testPki() {
  // A function-local static is initialised once, even under concurrent first calls; every later
  // call returns the same set.
  static const TestPki pki = [] {
    TestPki p;
    p.dir = cmsScratchDir("pki");
    p.root = issueCert(CertSpec::authority("Quorvel Test Root"), nullptr);
    p.intermediate = issueCert(CertSpec::authority("Quorvel Test Intermediate"), &p.root);
    const std::vector<qv::cs::Bytes> upper = {p.intermediate.der, p.root.der};

    CertSpec leaf = CertSpec::codeSigning("Quorvel Test Signer");
    leaf.ou = "QVTEAM0001";
    p.leaf = writeIdentity(p.dir, "leaf", issueCert(leaf, &p.intermediate), upper);
    // Reuses the leaf spec with an RSA-2048 key, so the two leaves differ only in key type and
    // serial.
    p.rsaLeaf = writeIdentity(p.dir, "rsa-leaf", issueCert(leaf, TestKey::rsa(2048), &p.intermediate), upper);
    p.selfSigned =
        writeIdentity(p.dir, "self-signed", issueCert(CertSpec::codeSigning("Quorvel Self Signed"), nullptr), {});

    CertSpec noEku = CertSpec::codeSigning("Quorvel No Code Signing");
    // Index 2 is the extendedKeyUsage entry that codeSigning put last. It is replaced, and the
    // replacement is not critical.
    noEku.extensions[2] = {"extendedKeyUsage", "emailProtection"};
    p.noCodeSigningEku = writeIdentity(p.dir, "no-eku", issueCert(noEku, &p.intermediate), upper);

    CertSpec expired = CertSpec::codeSigning("Quorvel Expired Signer");
    expired.notBefore = utcDate(2020, 1, 1);
    expired.notAfter = utcDate(2021, 1, 1);
    p.expiredLeaf = writeIdentity(p.dir, "expired", issueCert(expired, &p.intermediate), upper);

    // The TSA chain is the TSA and the root only, with no intermediate.
    p.tsa = writeIdentity(p.dir, "tsa", issueCert(CertSpec::timestamping("Quorvel Test TSA"), &p.root), {p.root.der});
    // A second self-signed root that appears in no chain but untrustedTsa's.
    IssuedCert otherRoot = issueCert(CertSpec::authority("Quorvel Untrusted Root"), nullptr);
    p.untrustedTsa =
        writeIdentity(p.dir, "untrusted-tsa", issueCert(CertSpec::timestamping("Quorvel Untrusted TSA"), &otherRoot),
                      {otherRoot.der});
    return p;
  }();
  return pki;
}

}  // namespace qvtest
