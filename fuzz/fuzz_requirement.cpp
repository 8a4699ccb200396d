// Requirement texts from seals: any input either fails to parse with reqInvalid, or parses to a
// requirement whose canonical text parses back to the same text and evaluates the same way
// against a small fixed context.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "codesign/requirement.h"

using namespace qv::cs;

namespace {

// On a failed check, prints the message and the canonical text to stderr and aborts, so libFuzzer
// keeps the input as a crash.
void check(bool ok, const char* what, const std::string& text) {
  if (ok) return;
  std::fprintf(stderr, "%s\ncanonical text: %s\n", what, text.c_str());
  std::abort();
}

// Builds the extension from OpenSSL's configuration-string form, with this certificate as both
// subject and issuer. A value OpenSSL cannot turn into an extension is skipped, and the
// certificate is still made without it.
void addExt(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (e) {
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  }
}

// Adds a non-critical extension whose content is the given DER bytes as they stand. The OID must
// be in dotted form, since flag 1 makes OBJ_txt2obj take numeric text only. Adding copies the
// extension, so everything made here is freed afterwards.
void addRawExt(X509* x, const char* oid, const std::string& der) {
  ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
  ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(os, reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
  X509_EXTENSION* e = X509_EXTENSION_create_by_OBJ(nullptr, obj, 0, os);
  X509_add_ext(x, e, -1);
  X509_EXTENSION_free(e);
  ASN1_OCTET_STRING_free(os);
  ASN1_OBJECT_free(obj);
}

// A self-signed certificate with the fields requirements look at.
Bytes makeCertificate() {
  // A new key is made on each run, so the certificate's bytes differ from one process to the next.
  // Within one process, the fixture makes it only once.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The value 2 means X.509 v3, which is needed to carry the extensions added below.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from the moment it is made, for one hour.
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME* name = X509_get_subject_name(x);
  auto add = [&](const char* field, const char* value) {
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value), -1, -1, 0);
  };
  add("UID", "ABCDE12345");
  add("CN", "Developer ID Application: Example (ABCDE12345)");
  add("OU", "ABCDE12345");
  add("O", "Example");
  add("C", "US");
  add("emailAddress", "dev@example.com");
  // Issuer and subject are the same name, and the certificate is signed with its own key below, so
  // it is self-signed.
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  addExt(x, NID_ext_key_usage, "critical,codeSigning");
  addExt(x, NID_certificate_policies, "1.2.840.113635.100.5.1");
  addExt(x, NID_subject_alt_name, "email:alt@example.com");
  addRawExt(x, "1.2.840.113635.100.6.1.13", std::string("\x05\x00", 2));
  addRawExt(x, "1.2.840.113635.100.6.1.33", std::string("\x0c\x0f") + "20120714000000Z");
  X509_sign(x, key, EVP_sha256());
  unsigned char* der = nullptr;
  int len = i2d_X509(x, &der);
  // If encoding fails (len <= 0), the result is empty rather than built from a null pointer.
  Bytes out(der, der + (len > 0 ? len : 0));
  OPENSSL_free(der);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// The evaluation context shared by every input. The info dictionary holds a string, an integer, a
// bool, a date, data and an array, so terms that compare info values meet each kind. The plists
// are never freed and live as long as the process.
struct Fixture {
  RequirementContext ctx;
  Fixture() {
    ctx.identifier = "com.example.app";
    ctx.cdhash = Bytes(20, 0x11);
    Bytes cert = makeCertificate();
    // The same self-signed certificate fills both places in the chain.
    ctx.chain = {cert, cert};
    ctx.info = plist_new_dict();
    plist_dict_set_item(ctx.info, "CFBundleIdentifier", plist_new_string("com.example.app"));
    plist_dict_set_item(ctx.info, "CFBundleVersion", plist_new_string("1.10.2"));
    plist_dict_set_item(ctx.info, "Count", plist_new_uint(5));
    plist_dict_set_item(ctx.info, "Flag", plist_new_bool(0));
    plist_dict_set_item(ctx.info, "When", plist_new_date(600000000, 0));
    plist_dict_set_item(ctx.info, "Blob", plist_new_data("\x01\x02", 2));
    plist_t list = plist_new_array();
    plist_array_append_item(list, plist_new_string("alpha"));
    plist_array_append_item(list, plist_new_uint(7));
    plist_dict_set_item(ctx.info, "List", list);
    ctx.entitlements = plist_new_dict();
    plist_dict_set_item(ctx.entitlements, "com.apple.security.app-sandbox", plist_new_bool(1));
  }
};

// 1 / 0 for the verdict, -1 for an unimplemented term.
int outcome(const Requirement& r, const RequirementContext& ctx, const std::string& text) {
  // Only err::unimplemented is allowed from evaluation, and any other CSError aborts. The value -1
  // still lets the two evaluations be compared when both stop on the same term.
  try {
    return r.evaluate(ctx) ? 1 : 0;
  } catch (const CSError& e) {
    check(e.code() == err::unimplemented, "evaluation failed with an unexpected status", text);
    return -1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Static, so the certificate and plists are built on the first input only.
  static const Fixture fixture;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::optional<Requirement> first;
  try {
    // A parse failure with any other status is a finding. A non-CSError exception escapes to
    // libFuzzer, which reports it.
    first = Requirement::parse(input);
  } catch (const CSError& e) {
    check(e.code() == err::reqInvalid, "parse failed with a status other than reqInvalid", std::string(input));
    return 0;
  }
  const std::string text = first->text();
  std::optional<Requirement> second;
  try {
    second = Requirement::parse(text);
  } catch (const CSError&) {
    // check aborts here, so second is never read while empty.
    check(false, "the canonical text does not parse", text);
  }
  // The canonical text must be a fixed point: parsing it and printing again gives the same text.
  check(second->text() == text, "the canonical text is not stable", text);
  check(outcome(*first, fixture.ctx, text) == outcome(*second, fixture.ctx, text),
        "evaluation differs after round trip", text);
  return 0;
}
