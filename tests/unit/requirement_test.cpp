// The requirement language: what parses, the canonical text, and evaluation against real
// certificate chains taken from signatures in the corpus.
#include "codesign/requirement.h"

#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>

#include "support/cms_corpus.h"

namespace qv::cs {
namespace {

namespace fs = std::filesystem;

// Exercises Requirement from three sides: Requirement::parse, reached through parseStatus, must
// accept or reject texts with the expected status. text() must print a canonical form that
// reprints unchanged, and evaluate() and explain() must judge a RequirementContext as expected.
// Contexts are built from an identifier and a cdhash, from certificate chains that chainOf pulls
// out of corpus signatures and that chains() caches for the whole run, and from plist dictionaries
// owned by PlistPtr. corpusRequirements gathers the requirement strings sealed in corpus
// CodeResources files, so real signer output is checked as well. The designated-requirement
// builders and the asksFor queries are checked last.
const fs::path kCorpus = QV_CORPUS_DIR;

// Thin adapter so callers can pass filesystem paths to the corpus byte reader.
Bytes readFile(const fs::path& p) { return qvtest::readFileBytes(p.string()); }

// The certificates of a corpus signature, ordered leaf first .. root last.
std::vector<Bytes> chainOf(const fs::path& machO) {
  // The CMS payload of the first slice's embedded signature.
  Bytes cms = qvtest::readSliceSignatures(machO.string()).at(0).cms;
  // Decoding reads through p and moves it forward, so p points into cms, which stays alive until
  // the function returns.
  const unsigned char* p = cms.data();
  CMS_ContentInfo* ci = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(cms.size()));
  if (!ci) throw std::runtime_error("CMS does not decode");
  // CMS_get1_certs returns a new stack whose certificates each carry an extra reference; the
  // pop_free at the end releases both, while the vector all only borrows the pointers.
  STACK_OF(X509)* certs = CMS_get1_certs(ci);
  std::vector<X509*> all;
  for (int k = 0; k < sk_X509_num(certs); ++k) all.push_back(sk_X509_value(certs, k));
  // Parent and child are judged by name only: the parent's subject must equal the child's issuer,
  // and a certificate never counts as its own parent, so a self-signed root issues nothing and has
  // no parent. No signature is checked.
  auto issues = [](X509* parent, X509* child) {
    return parent != child && X509_NAME_cmp(X509_get_subject_name(parent), X509_get_issuer_name(child)) == 0;
  };
  // The leaf is a certificate that issues none of the others; if several qualify, the last one in
  // stack order wins. A lone self-signed certificate is both leaf and root, which gives a chain of
  // one.
  X509* cur = nullptr;
  for (X509* c : all)
    if (std::none_of(all.begin(), all.end(), [&](X509* o) { return issues(c, o); })) cur = c;
  std::vector<Bytes> chain;
  // Walks upward from the leaf. The size bound stops the loop if names form a cycle, and a null
  // parent ends it early, so the chain can hold fewer certificates than the CMS set.
  while (cur && chain.size() < all.size()) {
    unsigned char* der = nullptr;
    // With a null output pointer i2d allocates the DER itself; it is copied into the chain and
    // then released with OPENSSL_free.
    int len = i2d_X509(cur, &der);
    chain.emplace_back(der, der + len);
    OPENSSL_free(der);
    X509* parent = nullptr;
    // If several certificates could be the parent, the last match in stack order is taken.
    for (X509* c : all)
      if (issues(c, cur)) parent = c;
    cur = parent;
  }
  sk_X509_pop_free(certs, X509_free);
  CMS_ContentInfo_free(ci);
  return chain;
}

// Decodes two hex digits per byte, left to right: "0a0B" gives 0x0a then 0x0b. A trailing odd
// digit is dropped, and a non-hex pair makes std::stoi throw, which fails the calling test.
Bytes unhex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Reduces parsing to a status: err::ok when parse returns, otherwise the CSError's code.
// Exceptions of any other type are not caught and fail the test outright.
OSStatus parseStatus(std::string_view text) {
  try {
    Requirement::parse(text);
    return err::ok;
  } catch (const CSError& e) {
    return e.code();
  }
}

// Two distinct 40-digit hex strings, which is 20 bytes each once passed through unhex, the length
// a cdhash literal must have.
const std::string kHashA = "0123456789abcdef0123456789abcdef01234567";
const std::string kHashB = "89abcdef0123456789abcdef0123456789abcdef";

// Chains from real signatures, loaded once.
struct Chains {
  // Each member decodes its corpus file when the Chains object is built. The expected lengths, 3,
  // 3 and 1, are asserted in CertificateTermsOnRealChains.
  std::vector<Bytes> developerId = chainOf(kCorpus / "sparkle-DevSignedApp/DevSignedApp.app/Contents/MacOS/SignedApp");
  std::vector<Bytes> appleDevelopment =
      chainOf(kCorpus / "santa-cert_hash_allowed_signingid_blocked/cert_hash_allowed_signingid_blocked");
  std::vector<Bytes> selfSigned = chainOf(kCorpus / "santa-goodcert/goodcert");
};
const Chains& chains() {
  // A function-local static is built on the first call only, so the corpus files are read once per
  // process and only by tests that ask for chains. If building throws, the next call tries again.
  static const Chains c;
  return c;
}

// Owns a plist parsed from XML text and frees it on destruction. p stays null when the text does
// not parse, and the tests check for that before using it.
struct PlistPtr {
  plist_t p = nullptr;
  explicit PlistPtr(std::string_view xml) { plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &p); }
  ~PlistPtr() { plist_free(p); }
};

// Every `requirement` string in every CodeResources of the corpus.
std::set<std::string> corpusRequirements() {
  // A set, so each distinct requirement text is kept once no matter how many seals repeat it.
  std::set<std::string> out;
  // Walks the whole corpus tree; only regular files named CodeResources are read.
  for (const auto& e : fs::recursive_directory_iterator(kCorpus)) {
    if (e.path().filename() != "CodeResources" || !e.is_regular_file()) continue;
    Bytes data = readFile(e.path());
    plist_t root = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(data.data()), static_cast<uint32_t>(data.size()), &root);
    if (!root) continue;  // the stapled notarization ticket is not a plist
    // Both seal sections are scanned. An entry contributes only when its value is a dictionary
    // holding a requirement key; every other entry is skipped.
    for (const char* section : {"files", "files2"}) {
      plist_t files = plist_dict_get_item(root, section);
      if (!files) continue;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(files, &it);
      // The loop ends when the iterator yields no key. Each key belongs to the caller and is freed
      // at once, since only the value is used.
      while (true) {
        char* key = nullptr;
        plist_t val = nullptr;
        plist_dict_next_item(files, it, &key, &val);
        if (!key) break;
        free(key);
        plist_t req = val && plist_get_node_type(val) == PLIST_DICT ? plist_dict_get_item(val, "requirement") : nullptr;
        if (req) {
          uint64_t len = 0;
          // The string is taken with its explicit length and copied into the set before the tree
          // is freed.
          const char* s = plist_get_string_ptr(req, &len);
          out.emplace(s, len);
        }
      }
      // The iterator is released with free after each section, and the parsed tree with plist_free
      // after each file.
      free(it);
    }
    plist_free(root);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

TEST(RequirementParse, CorpusSealRequirementsParseAndPrintUnchanged) {
  auto texts = corpusRequirements();
  // The floor keeps the test from passing vacuously when the corpus walk finds nothing.
  ASSERT_GE(texts.size(), 5u) << "the corpus seals name at least five distinct requirements";
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    // Parsing must succeed, since a throw fails the test, and the canonical print must match the
    // sealed text byte for byte.
    Requirement r = Requirement::parse(t);
    // Signers print requirements in the same canonical form we do.
    EXPECT_EQ(r.text(), t);
  }
}

TEST(RequirementParse, AcceptsAndRejects) {
  // A well-formed hash literal: H, a quote, 40 hex digits and a closing quote.
  const std::string h = "H\"" + kHashA + "\"";
  // More rules in the rejected rows: a field OID needs at least two numeric arcs, a first arc
  // below 3 and, under first arc 1, a second arc below 40. A wildcard goes only with =, and a lone
  // * or ** is no value. Timestamps must be real calendar times, so 2021-02-29 and hour 24 fail,
  // as does 9999-12-31 23:59:59 at -0100, which lands in year 10000 in UTC. ~ cannot take a
  // timestamp, and != is not an operator.
  struct Case {
    std::string text;
    OSStatus expected;
  };
  // Among the rejections: a cdhash needs exactly 40 hex digits inside H"...", so 4, 39 or 42
  // digits, a non-hex pair, a missing quote, a 0x form or a plain string all fail. platform takes
  // 0 up to 4294967295, but not 4294967296 or a sign. A slot index of 2147483648 is refused.
  // Keywords are case-sensitive. Empty text, whitespace alone or a comment alone is no
  // requirement.
  const Case cases[] = {
      {"always", err::ok},
      {"true;", err::ok},
      {"never", err::ok},
      {"false ;  ", err::ok},
      {"identifier com.example.app", err::ok},
      {"identifier = \"com.example.app\"", err::ok},
      {"identifier == \"with \\\"quote\\\"\"", err::ok},
      {"cdhash " + h, err::ok},
      {"cdhash = H\"" + std::string(40, 'F') + "\"", err::ok},
      {"platform 2", err::ok},
      {"platform = 4294967295", err::ok},
      {"notarized and legacy", err::ok},
      {"anchor apple", err::ok},
      {"anchor apple generic", err::ok},
      {"anchor generic apple", err::ok},
      {"anchor apple SomeAnchor", err::ok},
      {"anchor apple \"Some Anchor\"", err::ok},
      {"anchor trusted or certificate trusted or cert leaf trusted or certificate -2 trusted", err::ok},
      {"anchor = " + h, err::ok},
      {"certificate root = " + h + " or cert 3 = " + h + " or certificate -1 = " + h, err::ok},
      {"certificate leaf[subject.CN] = \"Developer ID Application: X (ABCDE12345)\"", err::ok},
      {"certificate 1[subject.C-OU] exists", err::ok},
      {"certificate leaf[field.1.2.840.113635.100.6.1.13] absent", err::ok},
      {"certificate leaf[extension.2.5.29.19]", err::ok},
      {"certificate leaf[policy.1.2.840.113635.100.5.1]", err::ok},
      {"certificate leaf[email] ~ example.com", err::ok},
      {"certificate leaf[subject.XYZ] = x", err::ok},
      {"certificate leaf[timestamp.1.2.840.113635.100.6.1.33] < timestamp \"2020-01-01 00:00:00 +0000\"", err::ok},
      {"info[CFBundleVersion] >= \"1.2\"", err::ok},
      {"info[A] = *end or info[A] = begin* or info[A] = *mid* or info[A] = * \"spaced\" *", err::ok},
      {"info[A] == 0x0a0B", err::ok},
      {"info[\"Key With Space\"] <= \"9\"", err::ok},
      {"info[When] >= timestamp \"2020-02-29T23:59:59Z\"", err::ok},
      {"info[When] = timestamp \"2020-02-29\"", err::ok},
      {"entitlement[com.apple.security.app-sandbox] exists", err::ok},
      {"(Named) or !(Other)", err::ok},
      {"# leading comment\n// another\nalways /* trailing */", err::ok},
      {"((always))", err::ok},
      {"!!!never", err::ok},
      // syntax errors
      {"", err::reqInvalid},
      {"  \n\t ", err::reqInvalid},
      {"/* only a comment */", err::reqInvalid},
      {";", err::reqInvalid},
      {"always;;", err::reqInvalid},
      {"always and", err::reqInvalid},
      {"always or or never", err::reqInvalid},
      {"and always", err::reqInvalid},
      {"always never", err::reqInvalid},
      {"(always", err::reqInvalid},
      {"always)", err::reqInvalid},
      {"()", err::reqInvalid},
      {"!", err::reqInvalid},
      {"frobnicate", err::reqInvalid},
      {"ALWAYS", err::reqInvalid},
      {"identifier", err::reqInvalid},
      {"identifier and", err::reqInvalid},
      {"identifier 0x0102", err::reqInvalid},
      {"identifier \"unterminated", err::reqInvalid},
      {"always /* unterminated", err::reqInvalid},
      {"cdhash", err::reqInvalid},
      {"cdhash H\"0123\"", err::reqInvalid},
      {"cdhash H\"" + kHashA + "00\"", err::reqInvalid},
      {"cdhash H\"" + kHashA.substr(1) + "\"", err::reqInvalid},
      {"cdhash H\"" + std::string(38, '0') + "zz\"", err::reqInvalid},
      {"cdhash H\"" + kHashA, err::reqInvalid},
      {"cdhash 0x" + kHashA, err::reqInvalid},
      {"cdhash \"" + kHashA + "\"", err::reqInvalid},
      {"platform", err::reqInvalid},
      {"platform = -1", err::reqInvalid},
      {"platform 4294967296", err::reqInvalid},
      {"anchor", err::reqInvalid},
      {"anchor generic", err::reqInvalid},
      {"anchor leaf", err::reqInvalid},
      {"certificate", err::reqInvalid},
      {"certificate leaf", err::reqInvalid},
      {"certificate leaf = ", err::reqInvalid},
      {"certificate 2147483648 trusted", err::reqInvalid},
      {"certificate - trusted", err::reqInvalid},
      {"certificate leaf[subject.CN", err::reqInvalid},
      {"certificate leaf[] exists", err::reqInvalid},
      {"certificate leaf[field.1.x]", err::reqInvalid},
      {"certificate leaf[field.3.1]", err::reqInvalid},
      {"certificate leaf[field.1.40]", err::reqInvalid},
      {"certificate leaf[field.1]", err::reqInvalid},
      {"certificate leaf[policy.]", err::reqInvalid},
      {"info", err::reqInvalid},
      {"info[A] =", err::reqInvalid},
      {"info[A] = *", err::reqInvalid},
      {"info[A] = **", err::reqInvalid},
      {"info[A] = and", err::reqInvalid},
      {"info[A] = 12", err::reqInvalid},
      {"info[A] = 0x1", err::reqInvalid},
      {"info[A] ~ *x", err::reqInvalid},
      {"info[A] < x*", err::reqInvalid},
      {"info[A] < timestamp \"yesterday\"", err::reqInvalid},
      {"info[A] < timestamp \"2021-02-29 00:00:00\"", err::reqInvalid},
      {"info[A] < timestamp \"2021-01-01 24:00:00\"", err::reqInvalid},
      {"info[A] = timestamp \"9999-12-31 23:59:59 -0100\"", err::reqInvalid},
      {"info[A] ~ timestamp \"2021-01-01\"", err::reqInvalid},
      {"info[A] != x", err::reqInvalid},
      {"always @", err::reqInvalid},
      {"identifier \"caf\xc3\xa9\" and caf\xc3\xa9", err::reqInvalid},
  };
  // Each failing row prints its text, so the offending case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(parseStatus(c.text), c.expected) << c.text;
}

// The certificate file-path form would make verification read a local file that the checked
// bundle names; it is refused as invalid text.
TEST(RequirementParse, CertificateFilePathsAreRejected) {
  // File paths after certificate leaf, anchor, certificate root and a numbered slot, whether bare,
  // quoted, absolute or relative, must all fail at parse time, before any evaluation.
  for (std::string_view t : {"certificate leaf = /etc/ssl/certs/ca.pem", "anchor = /tmp/root.cer",
                             "certificate root = \"/tmp/root.cer\"", "certificate 1 = relative.cer"})
    EXPECT_EQ(parseStatus(t), err::reqInvalid) << t;
}

TEST(RequirementParse, NestingIsBoundedAndFlatChainsAreNot) {
  // nested(n) wraps always in n pairs of parentheses. Exactly kRequirementMaxDepth levels pass and
  // one more fails, and the next two lines apply the same bound to stacked ! operators.
  auto nested = [](size_t n) { return std::string(n, '(') + "always" + std::string(n, ')'); };
  EXPECT_EQ(parseStatus(nested(kRequirementMaxDepth)), err::ok);
  EXPECT_EQ(parseStatus(nested(kRequirementMaxDepth + 1)), err::reqInvalid);
  EXPECT_EQ(parseStatus(std::string(kRequirementMaxDepth, '!') + "always"), err::ok);
  EXPECT_EQ(parseStatus(std::string(kRequirementMaxDepth + 1, '!') + "always"), err::reqInvalid);
  // Hostile depths fail cleanly instead of exhausting the stack.
  EXPECT_EQ(parseStatus(std::string(50'000, '(')), err::reqInvalid);
  EXPECT_EQ(parseStatus(std::string(50'000, '!') + "always"), err::reqInvalid);
  std::string mixed;
  // Alternating ! and ( builds 50,000 levels out of both kinds together; this must also fail with
  // a status.
  for (int k = 0; k < 25'000; ++k) mixed += "!(";
  EXPECT_EQ(parseStatus(mixed + "always"), err::reqInvalid);

  // A long flat chain is fine, and its text and evaluation do not recurse per term.
  std::string chain = "never";
  // Each added term, never and always, is false, so the or-chain holds only through the final
  // identifier term, which evaluate reaches after 20,001 earlier terms.
  for (int k = 0; k < 20'000; ++k) chain += " or never and always";
  chain += " or identifier \"last\"";
  Requirement r = Requirement::parse(chain);
  RequirementContext ctx;
  ctx.identifier = "last";
  EXPECT_TRUE(r.evaluate(ctx));
  // The printed text must equal the input exactly, so this spelling is already canonical.
  EXPECT_EQ(r.text(), chain);
}

TEST(RequirementText, CanonicalFormRoundTrips) {
  const std::string h = "H\"" + kHashA + "\"";
  // The same digits in upper case; the cdhash row shows that canonical text prints hashes in lower
  // case.
  const std::string H = "H\"" + std::string("0123456789ABCDEF0123456789ABCDEF01234567") + "\"";
  // Timestamps print in UTC with seconds and +0000: 12:00:00 at +0130 becomes 10:30:00, and a date
  // alone gets 00:00:00. *"mid"* becomes ~ mid, and hex values print in lower case. The doubled
  // parentheses around an and-group under or are dropped, while the other grouped rows keep
  // theirs.
  struct Case {
    std::string in, canonical;
  };
  const Case cases[] = {
      {"true", "always"},
      {"false;", "never"},
      {"identifier com.example.app", "identifier \"com.example.app\""},
      {"identifier == \"q\\\"uote\\\\back\\slash\"", "identifier \"q\\\"uote\\\\back\\\\slash\""},
      {"cdhash = " + H, "cdhash " + h},
      {"platform 7", "platform = 7"},
      {"anchor generic apple", "anchor apple generic"},
      {"anchor apple Name", "anchor apple \"Name\""},
      {"anchor = " + h, "certificate root = " + h},
      {"cert -1 = " + h, "certificate root = " + h},
      {"cert 0 = " + h, "certificate leaf = " + h},
      {"certificate -3 = " + h, "certificate -3 = " + h},
      {"certificate root trusted", "anchor trusted"},
      {"certificate 2 trusted", "certificate 2 trusted"},
      {"certificate leaf[extension.1.2.0840.5] exists", "certificate leaf[field.1.2.840.5] /* exists */"},
      {"certificate leaf[\"subject.OU\"] = \"ABCDE12345\"", "certificate leaf[subject.OU] = ABCDE12345"},
      {"certificate leaf[subject.OU] = \"0BCDE12345\"", "certificate leaf[subject.OU] = \"0BCDE12345\""},
      {"info[A] == \"and\"", "info[A] = \"and\""},
      {"info[A] = \"two words\"*", "info[A] = \"two words\"*"},
      {"info[A] = * end", "info[A] = *end"},
      {"info[A] = *\"mid\"*", "info[A] ~ mid"},
      {"info[A] = 0xABcd", "info[A] = 0xabcd"},
      {"info[\"odd key\"] absent", "info[\"odd key\"] absent"},
      {"info[A] < timestamp \"2020-01-01T12:00:00+0130\"", "info[A] < timestamp \"2020-01-01 10:30:00 +0000\""},
      {"info[A] >= timestamp \"1999-12-31\"", "info[A] >= timestamp \"1999-12-31 00:00:00 +0000\""},
      {"entitlement[com.apple.security.app-sandbox]", "entitlement[com.apple.security.app-sandbox] /* exists */"},
      // Structure and precedence survive: "and" binds tighter than "or", "!" binds to a primary.
      {"always or never and always", "always or never and always"},
      {"(always or never) and always", "(always or never) and always"},
      {"(always and never) and always", "(always and never) and always"},
      {"(always or never) or always", "(always or never) or always"},
      {"((always and never)) or always", "always and never or always"},
      {"!(always or never)", "!(always or never)"},
      {"! ( always )", "!always"},
      {"!(Named)", "!(Named)"},
      {"# c\nalways /* x */ // y", "always"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string t = Requirement::parse(c.in).text();
    EXPECT_EQ(t, c.canonical);
    // Reparsing the printed text must give the same text, so canonical output is a fixed point of
    // parse followed by text.
    EXPECT_EQ(Requirement::parse(t).text(), t);
  }
}

// ---------------------------------------------------------------------------------------------

bool eval(std::string_view text, const RequirementContext& ctx) { return Requirement::parse(text).evaluate(ctx); }

TEST(RequirementEval, IdentifierCdhashPlatformAndLogic) {
  // A context without a chain is judged as ad hoc code. Fields left unset keep their defaults, and
  // the rows show platform reading as 0 and notarized and legacy as false.
  RequirementContext ctx;
  ctx.identifier = "com.example.App";
  ctx.cdhash = unhex(kHashA);
  struct Case {
    std::string text;
    bool expected;
  };
  // Identifier matching is exact and case-sensitive: a different case, a prefix or a longer name
  // all fail. trusted terms are false here, so !certificate leaf trusted holds.
  const Case cases[] = {
      {"identifier \"com.example.App\"", true},
      {"identifier com.example.App", true},
      {"identifier \"com.example.app\"", false},
      {"identifier \"com.example\"", false},
      {"identifier \"com.example.App.helper\"", false},
      {"cdhash H\"" + kHashA + "\"", true},
      {"cdhash H\"" + kHashB + "\"", false},
      {"cdhash H\"" + kHashB + "\" or cdhash H\"" + kHashA + "\"", true},
      {"platform = 0", true},
      {"platform = 2", false},
      {"notarized", false},
      {"legacy", false},
      {"anchor trusted", false},
      {"certificate trusted", false},
      {"!certificate leaf trusted", true},
      // precedence
      {"always or never and never", true},
      {"never and never or always", true},
      {"(always or never) and never", false},
      {"!never and never", false},
      {"!(never and never)", true},
      {"never or !always", false},
      {"!!always", true},
      // short-circuit: unimplemented terms that are never reached do not matter
      {"always or (Named)", true},
      {"never and anchor apple Special", false},
      // ad hoc code has no certificates
      {"anchor apple generic", false},
      {"anchor apple", false},
      {"certificate leaf[subject.CN] absent", false},
      {"certificate root = H\"" + kHashA + "\"", false},
  };
  // eval parses anew for each row, so a parse throw ends the whole test instead of failing one
  // row.
  for (const auto& c : cases) EXPECT_EQ(eval(c.text, ctx), c.expected) << c.text;

  // Setting platform turns the earlier false row for platform 2 into a true one.
  ctx.platform = 2;
  EXPECT_TRUE(eval("platform 2", ctx));
  // "notarized" is what the caller judged of the stapled ticket.
  ctx.notarized = true;
  EXPECT_TRUE(eval("notarized", ctx));
  EXPECT_FALSE(eval("!notarized", ctx));
  EXPECT_FALSE(eval("notarized and legacy", ctx));
  // A full-length hash in the context is compared by its 20-byte truncation.
  ctx.cdhash.resize(32, 0xee);
  EXPECT_TRUE(eval("cdhash H\"" + kHashA + "\"", ctx));
  // Cut to 19 bytes, the context hash is shorter than the 20-byte literal and no longer matches.
  ctx.cdhash.resize(19);
  EXPECT_FALSE(eval("cdhash H\"" + kHashA + "\"", ctx));
}

TEST(RequirementEval, UnsupportedTermsFailAsUnimplemented) {
  RequirementContext ctx;
  // A real chain is given so the context carries certificates while these terms are judged.
  ctx.chain = chains().developerId;
  // In each text the unsupported term is reached: "always and" must look further, and "never or"
  // must try the negation, so evaluate throws err::unimplemented instead of returning.
  for (std::string_view t : {"(Named)", "anchor apple \"Special\"", "always and (Named)", "never or !(Named)"}) {
    Requirement r = Requirement::parse(t);
    try {
      r.evaluate(ctx);
      // Reaching this line means evaluate returned a value, which counts as a failure.
      ADD_FAILURE() << t << " evaluated without error";
    } catch (const CSError& e) {
      EXPECT_EQ(e.code(), err::unimplemented) << t;
    }
  }
}

TEST(RequirementEval, CertificateTermsOnRealChains) {
  const Chains& c = chains();
  // Later rows rely on these lengths: slots 0 to 2 exist in the two three-certificate chains, and
  // only slot 0 in the self-signed one.
  ASSERT_EQ(c.developerId.size(), 3u);
  ASSERT_EQ(c.appleDevelopment.size(), 3u);
  ASSERT_EQ(c.selfSigned.size(), 1u);

  RequirementContext devId;
  devId.identifier = "com.zoo.SignedApp";
  devId.chain = c.developerId;
  RequirementContext appleDev;
  appleDev.identifier = "com.zoo.SignedApp";
  appleDev.chain = c.appleDevelopment;
  RequirementContext selfSigned;
  selfSigned.identifier = "com.zoo.SignedApp";
  selfSigned.chain = c.selfSigned;
  // With no chain every certificate term must be false, even an absent test, which the last column
  // of the table checks.
  RequirementContext adhoc;
  adhoc.identifier = "com.zoo.SignedApp";

  const std::string developerIdDR =
      "identifier \"com.zoo.SignedApp\" and anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] "
      "/* exists */ and certificate leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and certificate "
      "leaf[subject.OU] = ZCK58M894E";
  const std::string appleDevelopmentDR =
      "identifier \"com.zoo.SignedApp\" and anchor apple generic and certificate leaf[subject.CN] = \"Apple "
      "Development: Google Development (69FHSU289T)\" and certificate 1[field.1.2.840.113635.100.6.2.1] /* exists */";
  // Generated from the self-signed root, so its row checks that the library's own text parses and
  // matches only that chain.
  const std::string selfSignedDR = certificateDesignatedRequirement("com.zoo.SignedApp", c.selfSigned.back());
  // The corpus seals' own Developer ID shape with an alternative for Mac App Store leaves.
  const std::string sealShape =
      "anchor apple generic and identifier \"com.zoo.SignedApp\" and (certificate leaf[field.1.2.840.113635.100.6.1.9] "
      "/* exists */ or certificate 1[field.1.2.840.113635.100.6.2.6] /* exists */ and certificate "
      "leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and certificate leaf[subject.OU] = ZCK58M894E)";

  struct Case {
    // Match forms: = is exact and case-sensitive over the whole value, a leading or trailing *
    // gives a suffix or prefix match, and ~ a substring. field, extension and policy terms test
    // presence, so = anything fails. timestamp terms compare the extension's time with a literal,
    // where a date alone means midnight UTC.
    std::string text;
    // Expected results for the four contexts, in the order devId, appleDev, selfSigned, adhoc.
    bool devId, appleDev, selfSigned, adhoc;
  };
  // Slot rules seen in the rows: negative indexes count from the root, so in a three-certificate
  // chain -1 is the root, -2 is slot 1 and -3 is the leaf. A slot beyond the chain (3, -4, or 1 in
  // the one-certificate chain) makes both exists and absent false. An attribute named NAME is
  // false both ways too.
  const Case cases[] = {
      {developerIdDR, true, false, false, false},
      {sealShape, true, false, false, false},
      {appleDevelopmentDR, false, true, false, false},
      {selfSignedDR, false, false, true, false},
      {"anchor apple generic", true, true, false, false},
      // Apple's own code needs Apple's code-signing CA and leaf marker, which developer chains lack.
      {"anchor apple", false, false, false, false},
      // SHA-1 of Apple Root CA and of the Developer ID leaf, as published fingerprints.
      {"certificate root = H\"611e5b662c593a08ff58d14ae22452d198df6c60\"", true, true, false, false},
      {"anchor = H\"611e5b662c593a08ff58d14ae22452d198df6c60\"", true, true, false, false},
      {"certificate 2 = H\"611e5b662c593a08ff58d14ae22452d198df6c60\"", true, true, false, false},
      {"certificate leaf = H\"d4cf6fbdea16616701209bd5a7e215d03097002b\"", true, false, false, false},
      {"certificate -3 = H\"d4cf6fbdea16616701209bd5a7e215d03097002b\"", true, false, false, false},
      {"certificate leaf = H\"a6843b655e811f43f07b0ae1b34ae8c7874b3d63\"", false, false, true, false},
      {"certificate root = H\"a6843b655e811f43f07b0ae1b34ae8c7874b3d63\"", false, false, true, false},
      // slots
      {"certificate 1[subject.CN] = \"Developer ID Certification Authority\"", true, false, false, false},
      {"certificate -2[subject.CN] = \"Developer ID Certification Authority\"", true, false, false, false},
      {"certificate root[subject.CN] = \"Apple Root CA\"", true, true, false, false},
      {"certificate 3[subject.CN] exists", false, false, false, false},
      {"certificate 3[subject.CN] absent", false, false, false, false},
      {"certificate -4[subject.CN] absent", false, false, false, false},
      {"certificate 1[subject.CN] absent", false, false, false, false},
      // subject attributes and match forms
      {"certificate leaf[subject.UID] = ZCK58M894E", true, false, false, false},
      {"certificate leaf[subject.O] = \"Mayur Pawashe\"", true, false, false, false},
      {"certificate leaf[subject.O] = \"Google LLC\"", false, true, true, false},
      {"certificate leaf[subject.C] = US", true, true, true, false},
      {"certificate leaf[subject.CN] = \"Developer ID Application:\"*", true, false, false, false},
      {"certificate leaf[subject.CN] = *\"(ZCK58M894E)\"", true, false, false, false},
      {"certificate leaf[subject.CN] ~ Pawashe", true, false, false, false},
      {"certificate leaf[subject.CN] = \"developer id application: mayur pawashe (zck58m894e)\"", false, false, false,
       false},
      {"certificate leaf[subject.CN] = Developer", false, false, false, false},
      {"certificate leaf[subject.OU] = EQHXZ8M8AV", false, true, true, false},
      {"certificate leaf[subject.CN] = localhost", false, false, true, false},
      {"certificate 1[subject.OU] = G3", false, true, false, false},
      {"certificate leaf[subject.L] absent", true, true, true, false},
      {"certificate leaf[subject.L] exists", false, false, false, false},
      {"certificate leaf[subject.C-OU] absent", true, true, true, false},
      {"certificate leaf[email] absent", true, true, true, false},
      {"certificate leaf[subject.NAME] exists", false, false, false, false},
      {"certificate leaf[subject.NAME] absent", false, false, false, false},
      // extensions and policies are presence tests
      {"certificate leaf[field.1.2.840.113635.100.6.1.13]", true, false, false, false},
      {"certificate leaf[extension.1.2.840.113635.100.6.1.12] exists", false, true, false, false},
      {"certificate leaf[field.1.2.840.113635.100.6.1.13] absent", false, true, true, false},
      {"certificate leaf[field.1.2.840.113635.100.6.1.13] = anything", false, false, false, false},
      {"certificate 1[field.1.2.840.113635.100.6.2.6]", true, false, false, false},
      {"certificate leaf[field.2.5.29.37]", true, true, true, false},
      {"certificate leaf[policy.1.2.840.113635.100.5.1]", true, true, false, false},
      {"certificate leaf[policy.1.2.840.113635.100.5.1] absent", false, false, true, false},
      {"certificate leaf[policy.1.2.840.113635.100.5.2]", false, false, false, false},
      // the Developer ID leaf carries 1.2.840.113635.100.6.1.33 = "20120714000000Z"
      {"certificate leaf[timestamp.1.2.840.113635.100.6.1.33] = timestamp \"2012-07-14 00:00:00 +0000\"", true, false,
       false, false},
      {"certificate leaf[timestamp.1.2.840.113635.100.6.1.33] < timestamp \"2012-07-14 00:00:01\"", true, false, false,
       false},
      {"certificate leaf[timestamp.1.2.840.113635.100.6.1.33] > timestamp \"2012-07-14\"", false, false, false, false},
      {"certificate leaf[timestamp.1.2.840.113635.100.6.1.33] >= timestamp \"2012-07-14\"", true, false, false, false},
      {"certificate leaf[timestamp.1.2.840.113635.100.6.1.33] absent", false, true, true, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    // Each row is parsed once, and the same Requirement is evaluated against all four contexts, so
    // a result must not depend on earlier evaluate calls.
    Requirement r = Requirement::parse(k.text);
    EXPECT_EQ(r.evaluate(devId), k.devId) << "Developer ID chain";
    EXPECT_EQ(r.evaluate(appleDev), k.appleDev) << "Apple Development chain";
    EXPECT_EQ(r.evaluate(selfSigned), k.selfSigned) << "self-signed chain";
    EXPECT_EQ(r.evaluate(adhoc), k.adhoc) << "no chain";
  }

  // The Developer ID requirement binds the identifier too.
  devId.identifier = "com.zoo.Other";
  EXPECT_FALSE(eval(developerIdDR, devId));
  // A certificate whose DER does not parse satisfies no field test but still has a hash.
  RequirementContext garbage;
  garbage.chain = {Bytes{0x30, 0x03, 0x02, 0x01, 0x01}};
  EXPECT_FALSE(eval("certificate leaf[subject.CN] absent", garbage));
  // The expected leaf hash is computed with Digest::of over the raw stored bytes, so the hash term
  // needs no decoding of the certificate.
  EXPECT_TRUE(eval("certificate leaf = H\"" + toHex(Digest::of(1, garbage.chain[0])) + "\"", garbage));
}

TEST(RequirementEval, InfoAndEntitlementValues) {
  // The dictionary covers each plist kind: string, integer, both booleans, empty string, nested
  // and empty arrays, date, data and dict, plus a key containing spaces.
  PlistPtr info(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>CFBundleIdentifier</key><string>com.zoo.SignedApp</string>
  <key>Version</key><string>1.10.2</string>
  <key>Count</key><integer>5</integer>
  <key>Yes</key><true/>
  <key>No</key><false/>
  <key>Empty</key><string></string>
  <key>List</key><array><string>alpha</string><integer>7</integer><array><string>deep</string></array></array>
  <key>EmptyList</key><array/>
  <key>When</key><date>2020-06-01T12:00:00Z</date>
  <key>Blob</key><data>AQI=</data>
  <key>Dict</key><dict><key>Inner</key><string>x</string></dict>
  <key>Key With Space</key><string>spaced</string>
</dict></plist>)");
  // Entitlements hold a true boolean, a false boolean and a string array, used by the
  // entitlement[...] rows.
  PlistPtr ents(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>com.apple.security.app-sandbox</key><true/>
  <key>com.apple.security.get-task-allow</key><false/>
  <key>keychain-access-groups</key><array><string>ABCDE12345.com.zoo.shared</string></array>
</dict></plist>)");
  // Both parses must succeed; otherwise the context would hold null dictionaries and every row
  // would be testing missing keys.
  ASSERT_TRUE(info.p && ents.p);
  RequirementContext ctx;
  // The context is given the raw plist pointers, while each PlistPtr still frees its own when the
  // test ends.
  ctx.info = info.p;
  ctx.entitlements = ents.p;
  struct Case {
    std::string text;
    // Version ordering compares digit runs as numbers. 1.10.2 > 1.9 because 10 > 9, 1.010.3 >
    // 1.10.2 because 010 equals 10 and 3 > 2, and 1.10.2 > 1.10.1a because 2 > 1. Dates compare
    // only with timestamp literals, after the offset is moved to UTC (14:00 at +0200 equals 12:00
    // UTC). Data matches a 0x literal by its bytes.
    bool expected;
  };
  // Rules shown: a missing key satisfies only absent. A string never equals an integer or a
  // boolean, and ordering an integer against a string is false. A false boolean makes both exists
  // and absent false, while an empty string exists. An array matches when any element at any depth
  // does, but an empty array or a dict only exists.
  const Case cases[] = {
      {"info[CFBundleIdentifier] = com.zoo.SignedApp", true},
      {"info[CFBundleIdentifier] = com.zoo*", true},
      {"info[CFBundleIdentifier] = *SignedApp", true},
      {"info[CFBundleIdentifier] ~ zoo", true},
      {"info[CFBundleIdentifier] = com.zoo", false},
      {"info[CFBundleIdentifier]", true},
      // a missing value matches only absent
      {"info[Missing] absent", true},
      {"info[Missing] exists", false},
      {"info[Missing] = x", false},
      {"info[Missing] < x", false},
      {"!info[Missing] = x", true},
      {"info[CFBundleIdentifier] absent", false},
      // numeric-aware ordering
      {"info[Version] > \"1.9\"", true},
      {"info[Version] < \"1.9\"", false},
      {"info[Version] >= \"1.10.2\"", true},
      {"info[Version] <= \"1.10.2\"", true},
      {"info[Version] < \"1.10.10\"", true},
      {"info[Version] < \"1.010.3\"", true},
      {"info[Version] > \"1.10.1a\"", true},
      // a string never equals a number, nor a boolean
      {"info[Count] = \"5\"", false},
      {"info[Count] exists", true},
      {"info[Count] > \"1\"", false},
      {"info[Yes] exists", true},
      {"info[Yes] = \"true\"", false},
      {"info[No] exists", false},
      {"info[No] absent", false},
      {"info[Empty] = \"\"", true},
      {"info[Empty] exists", true},
      // arrays match when any element does (nested arrays too)
      {"info[List] = alpha", true},
      {"info[List] = deep", true},
      {"info[List] = \"7\"", false},
      {"info[List] ~ lph", true},
      {"info[List] exists", true},
      {"info[EmptyList] exists", true},
      {"info[EmptyList] = x", false},
      {"info[Dict] exists", true},
      {"info[Dict] = x", false},
      // dates compare with timestamps only
      {"info[When] = timestamp \"2020-06-01 12:00:00 +0000\"", true},
      {"info[When] = timestamp \"2020-06-01 14:00:00 +0200\"", true},
      {"info[When] < timestamp \"2020-06-01 12:00:01\"", true},
      {"info[When] > timestamp \"2020-06-01\"", true},
      {"info[When] <= timestamp \"2020-06-01\"", false},
      {"info[When] = \"2020-06-01T12:00:00Z\"", false},
      {"info[Version] < timestamp \"2030-01-01\"", false},
      // data
      {"info[Blob] = 0x0102", true},
      {"info[Blob] = 0x0103", false},
      {"info[CFBundleIdentifier] = 0x636f6d2e7a6f6f2e5369676e6564417070", true},
      {"info[\"Key With Space\"] = spaced", true},
      // entitlements are their own dictionary
      {"entitlement[\"com.apple.security.app-sandbox\"] exists", true},
      {"entitlement[com.apple.security.get-task-allow] exists", false},
      {"entitlement[com.apple.security.get-task-allow] absent", false},
      {"entitlement[keychain-access-groups] = ABCDE12345.*", true},
      {"entitlement[CFBundleIdentifier] absent", true},
      {"info[com.apple.security.app-sandbox] absent", true},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.text, ctx), c.expected) << c.text;

  // No dictionary, or something that is not one: every key is missing.
  RequirementContext none;
  // With neither dictionary set, both absent tests hold together.
  EXPECT_TRUE(eval("info[CFBundleIdentifier] absent and entitlement[x] absent", none));
  EXPECT_FALSE(eval("info[CFBundleIdentifier] exists", none));
  PlistPtr notDict("<plist version=\"1.0\"><array><string>x</string></array></plist>");
  none.info = notDict.p;
  // An array at the root is treated like a missing dictionary, so its keys read as absent.
  EXPECT_TRUE(eval("info[x] absent", none));

  // The real Info.plist of a corpus app.
  Bytes real = readFile(kCorpus / "sparkle-DevSignedApp/DevSignedApp.app/Contents/Info.plist");
  PlistPtr realInfo(std::string_view(reinterpret_cast<const char*>(real.data()), real.size()));
  RequirementContext app;
  app.info = realInfo.p;
  // All three conjuncts must hold on the corpus app's real Info.plist; the LSMinimumSystemVersion
  // clause uses the same digit-aware ordering as the Version rows.
  EXPECT_TRUE(
      eval("info[CFBundleIdentifier] = com.zoo.SignedApp and info[CFBundleSupportedPlatforms] = MacOSX "
           "and info[LSMinimumSystemVersion] >= \"10.13\"",
           app));
}

TEST(RequirementDesignated, TextsTheSignerWrites) {
  Bytes a = unhex(kHashA), b = unhex(kHashB);
  // The hashes come out in the given order, joined by or, each as a lower-case H literal.
  std::string adhoc = adhocDesignatedRequirement({a, b});
  EXPECT_EQ(adhoc, "cdhash H\"" + kHashA + "\" or cdhash H\"" + kHashB + "\"");
  EXPECT_EQ(Requirement::parse(adhoc).text(), adhoc);
  RequirementContext ctx;
  ctx.cdhash = b;
  // Any one listed hash satisfies the requirement: b matches the second term, and an unlisted hash
  // matches neither.
  EXPECT_TRUE(Requirement::parse(adhoc).evaluate(ctx));
  ctx.cdhash = unhex("ffffffffffffffffffffffffffffffffffffffff");
  EXPECT_FALSE(Requirement::parse(adhoc).evaluate(ctx));

  // adhocDesignatedRequirement refuses an empty list, and any hash that is not 20 bytes, whether
  // 19 or 32, with err::internalError.
  for (const std::vector<Bytes>& bad :
       {std::vector<Bytes>{}, std::vector<Bytes>{a, Bytes(19)}, std::vector<Bytes>{Bytes(32)}}) {
    try {
      adhocDesignatedRequirement(bad);
      ADD_FAILURE() << "accepted " << bad.size() << " hashes";
    } catch (const CSError& e) {
      EXPECT_EQ(e.code(), err::internalError);
    }
  }

  // The self-signed corpus certificate is both leaf and root, so its hash is the one written into
  // the requirement.
  const Bytes& root = chains().selfSigned.back();
  EXPECT_EQ(certificateDesignatedRequirement("com.x.y", root),
            "identifier \"com.x.y\" and certificate root = H\"a6843b655e811f43f07b0ae1b34ae8c7874b3d63\"");
  // Identifiers with quotes and backslashes survive the trip through text.
  const std::string odd = "we\"ird\\id\\";
  // The identifier holds a quote and backslashes, one of them last, so escaping must also cover
  // the character before the closing quote.
  std::string dr = certificateDesignatedRequirement(odd, root);
  EXPECT_EQ(Requirement::parse(dr).text(), dr);
  ctx = {};
  ctx.identifier = odd;
  ctx.chain = chains().selfSigned;
  EXPECT_TRUE(Requirement::parse(dr).evaluate(ctx));
  // Dropping the trailing backslash must not match, which shows every character survives the
  // escaping.
  ctx.identifier = "we\"ird\\id";
  EXPECT_FALSE(Requirement::parse(dr).evaluate(ctx));
}

// A requirement that is not satisfied names its first failing clause and what the code has there.
TEST(RequirementExplain, FirstFailingClauseAndValueFound) {
  const Chains& c = chains();
  RequirementContext devId;
  devId.identifier = "com.zoo.SignedApp";
  devId.chain = c.developerId;
  // A one-key Info.plist, so the info rows see CFBundleVersion 1.2 and a missing key.
  PlistPtr info("<plist version=\"1.0\"><dict><key>CFBundleVersion</key><string>1.2</string></dict></plist>");
  devId.info = info.p;
  RequirementContext adhoc;
  adhoc.identifier = "com.zoo.SignedApp";
  // Twenty 0xab bytes, which explain reports as a 40-digit H literal.
  adhoc.cdhash = Bytes(20, 0xab);

  // found is compared only when it is non-null; a null clause means the requirement holds and
  // explain returns nothing.
  struct Case {
    const char* text;
    // In an and-chain, explain names the first failing primary, even inside parentheses. When an
    // or-expression or a negation fails, the whole expression is named and found is empty.
    const RequirementContext* ctx;
    const char* clause;  // null: satisfied
    // found shows what the code has: a quoted string, absent for a missing key, a phrase for a
    // missing slot or for a missing chain, and an H literal for a cdhash.
    const char* found;
  } const cases[] = {
      {"anchor apple generic and certificate leaf[subject.OU] = ZCK58M894E", &devId, nullptr, nullptr},
      {"anchor apple generic and certificate leaf[subject.OU] = ABCDE12345", &devId,
       "certificate leaf[subject.OU] = ABCDE12345", "\"ZCK58M894E\""},
      {"identifier \"com.zoo.Other\" and anchor apple generic", &devId, "identifier \"com.zoo.Other\"",
       "\"com.zoo.SignedApp\""},
      {"identifier \"com.zoo.SignedApp\" and (anchor apple generic and certificate leaf[subject.CN] = x)", &devId,
       "certificate leaf[subject.CN] = x", nullptr},
      {"identifier \"com.zoo.Other\" or cdhash H\"0000000000000000000000000000000000000000\"", &devId,
       "identifier \"com.zoo.Other\" or cdhash H\"0000000000000000000000000000000000000000\"", ""},
      {"info[CFBundleVersion] >= \"2\"", &devId, "info[CFBundleVersion] >= \"2\"", "\"1.2\""},
      {"info[Missing] = x", &devId, "info[Missing] = x", "absent"},
      {"certificate 5[subject.CN] = x", &devId, "certificate 5[subject.CN] = x", "no certificate there"},
      {"anchor apple generic", &adhoc, "anchor apple generic", "ad hoc (no certificates)"},
      {"cdhash H\"0000000000000000000000000000000000000000\"", &adhoc,
       "cdhash H\"0000000000000000000000000000000000000000\"", "H\"abababababababababababababababababababab\""},
      {"!identifier \"com.zoo.SignedApp\"", &adhoc, "!identifier \"com.zoo.SignedApp\"", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    const Requirement r = Requirement::parse(k.text);
    const std::optional<RequirementFailure> why = r.explain(*k.ctx);
    // explain must return a failure exactly when a clause is expected, and evaluate must agree
    // with it.
    ASSERT_EQ(why.has_value(), k.clause != nullptr);
    EXPECT_EQ(r.evaluate(*k.ctx), !why.has_value());
    if (!why) continue;
    EXPECT_EQ(why->clause, k.clause);
    if (k.found) {
      EXPECT_EQ(why->found, k.found);
    }
  }
}

// What the evaluation must be given is read from the terms, never from the text: a name that merely
// contains "entitlement" or "notarized" asks for nothing.
TEST(RequirementEval, TermsSayWhatTheContextMustHold) {
  struct Case {
    const char* text;
    bool entitlements, ticket;
  };
  // The five texts cover a name containing both words, each term alone, both terms under or and !,
  // and an info lookup whose key and value merely contain the words.
  for (const Case& c : {Case{"identifier \"com.example.entitlement.notarized\"", false, false},
                        Case{"entitlement[\"com.apple.security.app-sandbox\"] exists", true, false},
                        Case{"anchor apple generic and notarized", false, true},
                        Case{"identifier a or !(notarized or entitlement[\"k\"] = \"v\")", true, true},
                        Case{"info[entitlement] = \"notarized\"", false, false}}) {
    SCOPED_TRACE(c.text);
    const Requirement r = Requirement::parse(c.text);
    // asksForEntitlements follows entitlement terms and asksForTicket the notarized term, wherever
    // they sit in the tree.
    EXPECT_EQ(r.asksForEntitlements(), c.entitlements);
    EXPECT_EQ(r.asksForTicket(), c.ticket);
  }
}

}  // namespace
}  // namespace qv::cs
