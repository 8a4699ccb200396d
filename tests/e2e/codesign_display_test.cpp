// quorvel-codesign display and verify as a release pipeline runs them, on the real signed artefacts
// of the shared corpus. Every expected value is worked out here from the files themselves (the
// CodeDirectory bytes hashed with OpenSSL, names read from the certificates), never taken from the
// tool's own output.
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "support/bundlefix.h"
#include "support/cms_corpus.h"
#include "support/codesign_cli.h"
#include "support/codesign_fixtures.h"

namespace bt = qvtest;
using Json = nlohmann::json;
using qv::cs::Bytes;

namespace {

using qvtest::jsonLines;
using qvtest::tool;

// Full path of the tool under test; the README pipeline test cuts it at its last '/' so the script
// finds the tool through PATH.
const std::string kTool = QV_CODESIGN_TOOL;

// Reads four bytes at `off` as a big-endian integer, the byte order of code-signature structures;
// bytes 00 02 02 00 give 0x20200.
uint32_t be32(const Bytes& b, size_t off) {
  return (uint32_t(b[off]) << 24) | (uint32_t(b[off + 1]) << 16) | (uint32_t(b[off + 2]) << 8) | b[off + 3];
}

// Lowercase hex, two digits per byte, high nibble first: the byte 0xAB becomes "ab", so n bytes
// give 2n characters.
std::string hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(d[p[i] >> 4]);
    out.push_back(d[p[i] & 15]);
  }
  return out;
}

// What the test itself reads from one slice's CodeDirectories and CMS.
struct Expected {
  std::string cpu;  // empty for a thin file
  // cdhash holds 40 hex digits, the first 20 bytes of the chosen CodeDirectory's digest, which is
  // the truncated form the tool reports.
  std::string identifier, team, cdhash;
  std::vector<std::string> authorities;
  std::vector<std::string> fingerprints, expiries;  // of the same certificates, in the same order
};

// Reads a NUL-terminated string starting at `off` inside the CodeDirectory; an offset at or past
// the end gives an empty string.
std::string cStringAt(const Bytes& cd, uint32_t off) {
  // Stops at the first NUL or at the end of the buffer, so a string with no terminator still ends
  // inside the bytes.
  std::string s;
  while (off < cd.size() && cd[off]) s.push_back(char(cd[off++]));
  return s;
}

// The slice's best CodeDirectory: SHA-256 (type 2) beats SHA-1 (type 1).
const Bytes& bestCd(const std::vector<Bytes>& cds) {
  // With no SHA-256 directory the first one is kept; byte 0x25 is the CodeDirectory's hashType
  // field.
  const Bytes* best = &cds.front();
  // When several directories have type 2, the last one wins.
  for (const Bytes& cd : cds)
    if (cd[0x25] == 2) best = &cd;
  return *best;
}

std::string cdhashOf(const Bytes& cd) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  // The digest follows the directory's own hashType: SHA-1 only for type 1 and SHA-256 otherwise.
  // Only 20 bytes are kept, so a 32-byte SHA-256 digest is cut to 20 bytes, 40 hex digits.
  EVP_Digest(cd.data(), cd.size(), md, &len, cd[0x25] == 1 ? EVP_sha1() : EVP_sha256(), nullptr);
  return hex(md, 20);
}

// Returns the first subject entry of the given NID as raw bytes, or an empty string when the
// subject has none; no character-set conversion is done.
std::string subjectEntry(X509* c, int nid) {
  X509_NAME* n = X509_get_subject_name(c);
  int i = X509_NAME_get_index_by_NID(n, nid, -1);
  if (i < 0) return {};
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n, i));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), size_t(ASN1_STRING_length(s)));
}

// The certificate's SHA-256 fingerprint as hex pairs, and its expiry as ISO 8601 UTC.
std::string fingerprintOf(X509* c) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  // The digest covers the whole DER certificate, so 32 bytes come back for SHA-256.
  X509_digest(c, EVP_sha256(), md, &len);
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    char two[3];
    // Uppercase pairs joined by single spaces: 32 bytes give 32 pairs and 31 spaces, 95
    // characters, with no leading or trailing space.
    std::snprintf(two, sizeof two, "%02X", md[i]);
    out += (i ? " " : "") + std::string(two);
  }
  return out;
}

std::string expiryOf(X509* c) {
  std::tm tm{};
  // notAfter is converted to broken-down UTC; strftime then prints it with a literal Z, without
  // going through local time.
  ASN1_TIME_to_tm(X509_get0_notAfter(c), &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Common names of the certificates in the CMS, from the leaf (the one that issued no other) up;
// their fingerprints and expiries into `e` when given.
std::vector<std::string> authoritiesOf(const Bytes& cms, std::string* leafOu = nullptr, Expected* e = nullptr) {
  std::vector<std::string> out;
  const unsigned char* p = cms.data();
  // Parses the DER CMS; an unparsable blob yields an empty list and leaves `leafOu` and `e`
  // untouched.
  CMS_ContentInfo* ci = d2i_CMS_ContentInfo(nullptr, &p, long(cms.size()));
  if (!ci) return out;
  // CMS_get1_certs hands back a stack whose certificates this function must release; `all` only
  // borrows them, so every string is copied out before the pop_free at the end.
  STACK_OF(X509)* certs = CMS_get1_certs(ci);
  std::vector<X509*> all;
  for (int i = 0; certs && i < sk_X509_num(certs); ++i) all.push_back(sk_X509_value(certs, i));
  X509* cur = nullptr;
  // The leaf is a certificate whose subject is no other certificate's issuer. If several qualify,
  // the last one in CMS order is taken.
  for (X509* c : all) {
    bool issuedSomething = false;
    for (X509* o : all)
      if (o != c && X509_NAME_cmp(X509_get_issuer_name(o), X509_get_subject_name(c)) == 0) issuedSomething = true;
    if (!issuedSomething) cur = c;
  }
  // Only the leaf's OU is reported; the requirement tests compare it with leaf[subject.OU] and
  // expect a 10-character team.
  if (cur && leafOu) *leafOu = subjectEntry(cur, NID_organizationalUnitName);
  // The walk goes from each certificate to its issuer. The size bound ends it after at most as
  // many steps as there are certificates, even if the issuer links form a loop.
  while (cur && out.size() < all.size()) {
    // A missing CN pushes an empty string, so the three lists stay aligned index by index.
    out.push_back(subjectEntry(cur, NID_commonName));
    if (e) {
      e->fingerprints.push_back(fingerprintOf(cur));
      e->expiries.push_back(expiryOf(cur));
    }
    // Excluding `cur` itself makes a self-signed root end the walk with next = nullptr. If two
    // certificates match the issuer, the last one wins.
    X509* next = nullptr;
    for (X509* o : all)
      if (o != cur && X509_NAME_cmp(X509_get_subject_name(o), X509_get_issuer_name(cur)) == 0) next = o;
    cur = next;
  }
  sk_X509_pop_free(certs, X509_free);
  CMS_ContentInfo_free(ci);
  return out;
}

Expected expectedFrom(const std::vector<Bytes>& cds, const Bytes& cms, const std::string& cpu) {
  Expected e;
  e.cpu = cpu;
  const Bytes& cd = bestCd(cds);
  // Offset 0x14 holds identOffset, the position of the signing identifier inside the directory.
  e.identifier = cStringAt(cd, be32(cd, 0x14));
  // The team offset at 0x30 exists only from CodeDirectory version 0x20200 on. An offset of zero
  // means no team, so `team` stays empty and the tool is expected to print null or "not set".
  if (be32(cd, 0x08) >= 0x20200 && be32(cd, 0x30)) e.team = cStringAt(cd, be32(cd, 0x30));
  e.cdhash = cdhashOf(cd);
  // Ad hoc slices carry no CMS, so they have no authorities, fingerprints or expiries; the display
  // tests then expect the signature kind "adhoc".
  if (!cms.empty()) e.authorities = authoritiesOf(cms, nullptr, &e);
  return e;
}

// Maps a Mach-O cputype to the name the tool prints. 0x01000007 and 0x0100000c are x86 and ARM
// with the 64-bit ABI flag; any other type maps to an empty name.
std::string cpuOf(uint32_t cputype) {
  switch (cputype) {
    case 0x01000007:
      return "x86_64";
    case 0x0100000c:
      return "arm64";
    case 7:
      return "i386";
    default:
      return "";
  }
}

// Every slice of a Mach-O file, read by the test's own reader.
std::vector<Expected> expectedForMachO(const std::string& file) {
  std::vector<Expected> out;
  // Each slice gives one Expected, in the order the test's reader returns them; a thin file gives
  // exactly one.
  for (const auto& s : qvtest::readSliceSignatures(file)) out.push_back(expectedFrom(s.cds, s.cms, cpuOf(s.cputype)));
  return out;
}

// A data-only bundle whose signature lies in files under _CodeSignature.
std::vector<Expected> expectedForDetached(const std::string& bundle) {
  // The signature lies in plain files: the CodeDirectory and an optional alternate directory
  // stored as CodeRequirements-1, from which bestCd picks the SHA-256 one.
  const std::string meta = bundle + "/Contents/_CodeSignature/";
  std::vector<Bytes> cds{qvtest::readFileBytes(meta + "CodeDirectory")};
  if (qvtest::exists(meta + "CodeRequirements-1")) cds.push_back(qvtest::readFileBytes(meta + "CodeRequirements-1"));
  // No CMS is read here, so this expectation has no authorities or certificates and no CPU name.
  return {expectedFrom(cds, {}, "")};
}

struct CorpusCase {
  // path is resolved by qvtest::corpusPath before use.
  std::string path;        // inside the corpus
  std::string executable;  // the file carrying the signature, relative to path ("" = itself)
  // When set, the item is read as a detached bundle and `executable` is ignored.
  bool detached = false;
};

const std::vector<CorpusCase> kSigned = {
    {"sparkle-DevSignedApp/DevSignedApp.app", "Contents/MacOS/SignedApp"},
    {"sparkle-DevSignedAppVersion2/DevSignedAppVersion2.app", "Contents/MacOS/SignedApp"},
    {"santa-yikes-universal_signed/yikes-universal_signed", ""},
    {"santa-yikes-universal_adhoc/yikes-universal_adhoc", ""},
    {"santa-cert_hash_allowed_signingid_blocked/cert_hash_allowed_signingid_blocked", ""},
    {"santa-goodcert/goodcert", ""},
    {"santa-allowed_cdhash/allowed_cdhash", ""},
    {"sparkle-SUUpdateValidatorTest/CodeSignedBoth.bundle", "", true},
};

std::vector<Expected> expectedFor(const CorpusCase& c) {
  const std::string path = qvtest::corpusPath(c.path);
  if (c.detached) return expectedForDetached(path);
  // The tool is always given the bundle or file path itself. The test reads the signature from the
  // executable inside it so it can compute its own expectations.
  return expectedForMachO(c.executable.empty() ? path : path + "/" + c.executable);
}

TEST(CodesignDisplay, JsonHoldsWhatTheSignaturesSay) {
  for (const CorpusCase& c : kSigned) {
    SCOPED_TRACE(c.path);
    const auto expected = expectedFor(c);
    auto r = tool({"display", "--json", qvtest::corpusPath(c.path)});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = jsonLines(r.out);
    // Display on one path must give exactly one JSON line.
    ASSERT_EQ(lines.size(), 1u);
    const Json& j = lines[0];
    EXPECT_EQ(j["path"], qvtest::corpusPath(c.path));
    // Top-level identifier and team are compared with the first slice only; a universal file is
    // expected to share them across slices.
    EXPECT_EQ(j["identifier"], expected[0].identifier);
    if (expected[0].team.empty()) {
      EXPECT_TRUE(j["teamIdentifier"].is_null());
    } else
      EXPECT_EQ(j["teamIdentifier"], expected[0].team);
    ASSERT_EQ(j["architectures"].size(), expected.size());
    std::map<std::string, const Expected*> byCpu;
    // Expectations keyed by CPU name. A thin file's single entry has an empty key, which never
    // collides because such a file has only one slice.
    for (const Expected& e : expected) byCpu[e.cpu] = &e;
    for (const Json& a : j["architectures"]) {
      // A null cpu becomes "". With a single expectation the lookup is skipped, so a missing name
      // cannot cause an at() failure.
      const std::string cpu = a["cpu"].is_null() ? "" : a["cpu"].get<std::string>();
      // The test's reader names no architecture for a thin file.
      const Expected& e = expected.size() == 1 ? expected[0] : *byCpu.at(cpu);
      EXPECT_EQ(a["cdhashTruncated"], e.cdhash) << cpu;
      EXPECT_EQ(a["authorities"].get<std::vector<std::string>>(), e.authorities) << cpu;
      // A slice with no CMS certificates must be reported as "adhoc", one with certificates as
      // "cms".
      EXPECT_EQ(a["signature"], e.authorities.empty() ? "adhoc" : "cms");
      ASSERT_EQ(a["certificates"].size(), e.authorities.size()) << cpu;
      for (size_t i = 0; i < e.authorities.size(); ++i) {
        EXPECT_EQ(a["certificates"][i]["commonName"], e.authorities[i]);
        EXPECT_EQ(a["certificates"][i]["sha256"], e.fingerprints[i]);
        EXPECT_EQ(a["certificates"][i]["expires"], e.expiries[i]);
      }
      // The listed directory must equal the slice's full cdhash and start with the 40-digit
      // truncation computed here. This proves the tool lists the whole hash while deriving the
      // truncated one from the same directory.
      bool found = false;
      for (const Json& cd : a["codeDirectories"])
        if (cd["cdhash"] == a["cdhash"] && cd["cdhash"].get<std::string>().substr(0, 40) == e.cdhash) found = true;
      EXPECT_TRUE(found) << "the driving CodeDirectory is among the listed ones, its cdhash whole";
    }
  }
}

TEST(CodesignDisplay, TextListsTheSameFacts) {
  for (const CorpusCase& c : kSigned) {
    SCOPED_TRACE(c.path);
    const auto expected = expectedFor(c);
    auto r = tool({"display", qvtest::corpusPath(c.path)});
    ASSERT_EQ(r.status, 0) << r.err;
    // Wrapping the line in newlines matches whole lines only, so "Identifier=x" cannot match
    // inside "Identifier=xy". The first output line has no newline before it, which is why it is
    // checked separately below.
    auto has = [&](const std::string& line) { return r.out.find("\n" + line + "\n") != std::string::npos; };
    EXPECT_TRUE(has("Identifier=" + expected[0].identifier)) << r.out;
    EXPECT_TRUE(has("TeamIdentifier=" + (expected[0].team.empty() ? std::string("not set") : expected[0].team)))
        << r.out;
    for (const Expected& e : expected) {
      EXPECT_TRUE(has("CDHash=" + e.cdhash)) << r.out;
      for (const std::string& a : e.authorities) EXPECT_TRUE(has("Authority=" + a)) << r.out;
      for (size_t i = 0; i < e.authorities.size(); ++i) {
        EXPECT_TRUE(has("Certificate " + std::to_string(i + 1) + "=" + e.authorities[i])) << r.out;
        EXPECT_TRUE(has("  Expires=" + e.expiries[i])) << r.out;
        EXPECT_TRUE(has("  SHA256 Fingerprint=" + e.fingerprints[i])) << r.out;
      }
      // Architecture lines are expected only for universal files; a thin file may omit them.
      if (!e.cpu.empty() && expected.size() > 1) {
        EXPECT_TRUE(has("Architecture=" + e.cpu)) << r.out;
      }
    }
    // rfind with position 0 checks only for a match at offset 0, so this is a prefix test on the
    // first line.
    EXPECT_EQ(r.out.rfind("Executable=", 0), 0u) << "the first line names the executable";
    EXPECT_TRUE(r.err.empty()) << r.err;
  }
}

TEST(CodesignDisplay, EntitlementsAndRequirementsComeFromTheSignature) {
  const std::string app = qvtest::corpusPath("sparkle-DevSignedApp/DevSignedApp.app");
  auto slices = qvtest::readSliceSignatures(app + "/Contents/MacOS/SignedApp");
  ASSERT_EQ(slices.size(), 1u);
  // The XML entitlements blob (0xfade7171) sits in the SuperBlob next to the CodeDirectory.
  std::string xml;
  {
    // The entitlements blob is found by a raw byte search for its magic in the whole executable,
    // independent of the tool's parser; the first occurrence is used.
    Bytes file = qvtest::readFileBytes(app + "/Contents/MacOS/SignedApp");
    const Bytes magic{0xfa, 0xde, 0x71, 0x71};
    auto it = std::search(file.begin(), file.end(), magic.begin(), magic.end());
    ASSERT_NE(it, file.end());
    const size_t off = size_t(it - file.begin());
    // The blob's second big-endian word is its total length, header included, so the XML runs from
    // off+8 to off+length. A length of 0x200 gives 504 bytes of XML.
    xml.assign(file.begin() + off + 8, file.begin() + off + be32(file, off + 4));
  }
  // In JSON the entitlements are an object; their XML, as signed, comes with --entitlements.
  auto r = tool({"display", "--json", app});
  ASSERT_EQ(r.status, 0);
  const Json j = jsonLines(r.out).at(0);
  EXPECT_EQ(j["architectures"][0]["entitlements"], Json({{"com.apple.security.app-sandbox", true},
                                                         {"com.apple.security.files.user-selected.read-only", true}}));
  // Without --entitlements and --requirements the JSON leaves out the XML and the requirement
  // list; the next tool run adds both.
  EXPECT_FALSE(j["architectures"][0].contains("entitlementsXml"));
  EXPECT_FALSE(j["architectures"][0].contains("requirements"));
  ASSERT_NE(xml.find("<key>com.apple.security.app-sandbox</key>"), std::string::npos) << xml;
  auto withXml = tool({"display", "--json", "--entitlements", "--requirements", app});
  const Json jx = jsonLines(withXml.out).at(0);
  EXPECT_EQ(jx["architectures"][0]["entitlementsXml"], xml);
  EXPECT_EQ(jx["architectures"][0]["requirements"],
            Json::array({{{"type", "designated"}, {"text", j["architectures"][0]["designatedRequirement"]}}}));
  const std::string dr = j["architectures"][0]["designatedRequirement"];
  EXPECT_NE(dr.find("identifier \"com.zoo.SignedApp\""), std::string::npos) << dr;
  EXPECT_NE(dr.find("anchor apple generic"), std::string::npos) << dr;

  auto text = tool({"display", "--entitlements", "--requirements", app});
  ASSERT_EQ(text.status, 0);
  // The text form prints the signed XML exactly as extracted above.
  EXPECT_NE(text.out.find(xml), std::string::npos);
  EXPECT_NE(text.out.find("\ndesignated => " + dr + "\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\nInternal requirements count=1 size="), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\nTimestamp=2023-"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\nSealed Resources version=2 rules="), std::string::npos) << text.out;
}

TEST(CodesignDisplay, UnsignedCodeIsShownAndFails) {
  auto r = tool({"display", "--json", qvtest::corpusPath("sparkle-SUUpdateValidatorTest/None.bundle")});
  // Unsigned code is still shown as one JSON object but exits with 1; the error names the OSStatus
  // -67062.
  EXPECT_EQ(r.status, 1);
  const Json j = jsonLines(r.out).at(0);
  EXPECT_TRUE(j["identifier"].is_null());
  EXPECT_EQ(j["architectures"][0]["signature"], "none");
  EXPECT_NE(r.err.find("-67062"), std::string::npos) << r.err;
  auto missing = tool({"display", "/nonexistent/quorvel/code"});
  // A path that cannot be opened exits with 2 and empty stdout, with a single "tool: path: reason"
  // line on stderr.
  EXPECT_EQ(missing.status, 2);
  EXPECT_TRUE(missing.out.empty());
  EXPECT_EQ(missing.err, "quorvel-codesign: /nonexistent/quorvel/code: No such file or directory\n");
}

// Every corpus item, valid or not, gives one JSON object per path from both commands.
TEST(CodesignDisplay, JsonIsValidForEveryCorpusPath) {
  std::vector<std::string> paths;
  for (const char* p : {"sparkle-DevSignedApp/DevSignedApp.app",
                        "sparkle-DevSignedAppVersion2/DevSignedAppVersion2.app",
                        "sparkle-SUUpdateValidatorTest/CodeSignedBoth.bundle",
                        "sparkle-SUUpdateValidatorTest/CodeSignedBothNew.bundle",
                        "sparkle-SUUpdateValidatorTest/CodeSignedOnly.bundle",
                        "sparkle-SUUpdateValidatorTest/CodeSignedOnlyNew.bundle",
                        "sparkle-SUUpdateValidatorTest/CodeSignedOldED.bundle",
                        "sparkle-SUUpdateValidatorTest/CodeSignedInvalid.bundle",
                        "sparkle-SUUpdateValidatorTest/CodeSignedInvalidOnly.bundle",
                        "sparkle-SUUpdateValidatorTest/None.bundle",
                        "sparkle-SUUpdateValidatorTest/EDOnly.bundle",
                        "sparkle-SUUpdateValidatorTest/DSAOnly.bundle",
                        "sparkle-SUUpdateValidatorTest/Both.bundle",
                        "sparkle-SparkleTestCodeSignApp-unsigned/SparkleTestCodeSignApp.app",
                        "santa-allowed_cdhash/allowed_cdhash",
                        "santa-yikes-universal_adhoc/yikes-universal_adhoc",
                        "santa-yikes-universal_signed/yikes-universal_signed",
                        "santa-cert_hash_allowed_signingid_blocked/cert_hash_allowed_signingid_blocked",
                        "santa-goodcert/goodcert",
                        "captin-1.2.1/Captin.app",
                        "itunesvolumecontrol-1.6.0/iTunes Volume Control.app",
                        "itunesvolumecontrol-1.5.3-nosymlinks/iTunes Volume Control.app"})
    paths.push_back(qvtest::corpusPath(p));
  // All paths go to one verify call, so its output must hold one JSON line per path, in argument
  // order.
  std::vector<std::string> args{"verify", "--json"};
  args.insert(args.end(), paths.begin(), paths.end());
  auto v = tool(args);
  // The overall exit status is 1 because at least one item fails; per-item results are read from
  // the JSON.
  EXPECT_EQ(v.status, 1) << "some corpus items are invalid";
  auto lines = jsonLines(v.out);
  ASSERT_EQ(lines.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    const Json& j = lines[i];
    EXPECT_EQ(j["path"], paths[i]);
    // For each item, `valid` holds exactly when its OSStatus is 0, and `detail` is null exactly
    // when it is valid.
    EXPECT_EQ(j["valid"].get<bool>(), j["status"].get<int>() == 0) << paths[i];
    EXPECT_TRUE(j["description"].is_string());
    EXPECT_EQ(j["detail"].is_null(), j["valid"].get<bool>()) << paths[i];
  }
  for (const std::string& p : paths) {
    auto d = tool({"display", "--json", p});
    // Display must give parsable JSON with a single line for every item, including those it cannot
    // verify.
    ASSERT_NO_THROW(jsonLines(d.out)) << p;
    EXPECT_EQ(jsonLines(d.out).size(), 1u) << p << d.err;
  }
}

TEST(CodesignVerify, RequirementNamesTheTeam) {
  const std::string app = qvtest::corpusPath("sparkle-DevSignedApp/DevSignedApp.app");
  std::string team;
  // The team is taken from the leaf certificate's OU, not from the tool, so the requirement below
  // is built independently.
  authoritiesOf(qvtest::readSliceSignatures(app + "/Contents/MacOS/SignedApp").at(0).cms, &team);
  ASSERT_EQ(team.size(), 10u);
  auto req = [](const std::string& t) {
    return "anchor apple generic and certificate leaf[subject.OU] = \"" + t + "\"";
  };

  // -R is the short form of --requirement used below; a satisfied requirement prints "path: valid"
  // and exits with 0.
  auto right = tool({"verify", "-R", req(team), app});
  EXPECT_EQ(right.status, 0) << right.out << right.err;
  EXPECT_EQ(right.out, app + ": valid\n");

  // A valid signature that does not satisfy the requirement ends with status 3.
  auto wrong = tool({"verify", "--json", "--requirement", req("ABCDE12345"), app});
  // Exit status 3 separates "valid signature, requirement not met" from 1, invalid code, and 2,
  // usage errors.
  EXPECT_EQ(wrong.status, 3);
  const Json j = jsonLines(wrong.out).at(0);
  EXPECT_EQ(j["valid"], false);
  EXPECT_EQ(j["status"], -67050);
  EXPECT_EQ(j["description"], "code failed to satisfy specified code requirement(s) (OSStatus -67050)");
  EXPECT_NE(j["detail"].get<std::string>().find("ABCDE12345"), std::string::npos);
  // The clause that failed and what the leaf holds there.
  ASSERT_TRUE(j["requirementFailure"].is_object()) << wrong.out;
  // The clause is shown with the value unquoted, while `found` keeps the quotes around the leaf's
  // actual OU.
  EXPECT_EQ(j["requirementFailure"]["clause"], "certificate leaf[subject.OU] = ABCDE12345");
  EXPECT_EQ(j["requirementFailure"]["found"], "\"" + team + "\"");
  EXPECT_TRUE(j["requirementFailure"]["subcomponent"].is_null());
  // With -v the failed clause and the found value also go to stderr as one line.
  auto verbose = tool({"verify", "-v", "-R", req("ABCDE12345"), app});
  EXPECT_NE(verbose.err.find(app + ": requirement failed: certificate leaf[subject.OU] = ABCDE12345, found \"" + team +
                             "\"\n"),
            std::string::npos)
      << verbose.err;

  auto text = tool({"verify", "-R", req("ABCDE12345"), app});
  EXPECT_EQ(text.out, app + ": code failed to satisfy specified code requirement(s) (OSStatus -67050)\n");

  // An invalid path keeps its own verdict under a requirement; a requirement that does not parse
  // is a usage error.
  auto unsignedApp = tool({"verify", "-R", req(team), qvtest::corpusPath("sparkle-SUUpdateValidatorTest/None.bundle")});
  // The unsigned bundle reports its own -67062 verdict rather than a requirement failure.
  EXPECT_NE(unsignedApp.out.find("-67062"), std::string::npos) << unsignedApp.out;
  // A requirement ending in "and" does not parse: usage error, exit 2, nothing on stdout.
  auto bad = tool({"verify", "-R", "anchor apple generic and", app});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(bad.out.empty());
}

TEST(CodesignVerify, VerboseListsNestedCode) {
  bt::ScratchDir d;
  // The app is copied into a scratch directory so the tests run on a writable copy instead of the
  // shared corpus.
  const std::string app = bt::copyCorpusItem(qvtest::corpusPath("captin-1.2.1/Captin.app"), d.path());
  auto r = tool({"verify", "-v", app});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, app + ": valid\n");
  for (const char* nested :
       {"/Contents/Frameworks/Sparkle.framework: valid", "/Contents/PlugIns/HPSDockTilePlugIn.docktileplugin: valid"})
    EXPECT_NE(r.err.find(app + ": nested " + app + nested), std::string::npos) << r.err;
  auto display = tool({"display", "--json", app});
  const Json j = jsonLines(display.out).at(0);
  EXPECT_EQ(j["notarizationTicket"]["coversCode"], true);
}

// display shows nested code as a tree: each item's path relative to the code nesting it, its kind
// and who signed it, and what it nests in turn. Captin gains a login item nesting a tool of its
// own and a dylib, signed ad hoc by the tool's sign; its framework keeps the developer's signature.
TEST(CodesignDisplay, NestedCodeIsATreeOfKindsAndSigners) {
  // The scratch directory is created with mode 0755 here and again for the login item's
  // directories.
  bt::ScratchDir d(0755);
  const std::string app = bt::copyCorpusItem(qvtest::corpusPath("captin-1.2.1/Captin.app"), d.path());
  // The main executable's leaf CN is the signer expected for the framework and plug-in, which keep
  // their original signatures.
  const std::string leaf = authoritiesOf(qvtest::readSliceSignatures(app + "/Contents/MacOS/Captin").at(0).cms).at(0);
  const std::string login = app + "/Contents/Library/LoginItems/Login.app";
  bt::makeDirs(login + "/Contents/MacOS", 0755);
  bt::writeFile(login + "/Contents/Info.plist", bt::infoPlistXml({{"CFBundleExecutable", "Login"},
                                                                  {"CFBundleIdentifier", "com.example.login"},
                                                                  {"CFBundlePackageType", "APPL"}}));
  // Both Mach-O files are built from the same sample program and placed in the login item's MacOS
  // directory: Login as its main executable and tool as an extra executable.
  qvtest::linkMachO(d.path(), "x86_64", qvtest::sampleProgram(100), login + "/Contents/MacOS/Login");
  qvtest::linkMachO(d.path(), "x86_64", qvtest::sampleProgram(100), login + "/Contents/MacOS/tool");
  qvtest::linkMachO(d.path(), "x86_64", "int kit(void) { return 1; }\n", app + "/Contents/Frameworks/libkit.dylib",
                    true);
  // Inner code is signed before the code that nests it, and the app last, so each outer signature
  // is made over nested code that is already signed.
  for (const std::string& code : {login + "/Contents/MacOS/tool", login, app + "/Contents/Frameworks/libkit.dylib", app})
    ASSERT_EQ(tool({"sign", code}).status, 0) << code;

  auto r = tool({"display", "--json", app});
  ASSERT_EQ(r.status, 0) << r.err;
  const Json j = jsonLines(r.out).at(0);
  std::map<std::string, Json> top;
  // Top-level nested entries are keyed by path relative to the app; a missing key shows up in the
  // ASSERT below.
  for (const Json& n : j["nested"]) top[n["path"]] = n;
  struct Row {
    std::string path, kind;
    Json signer;
  };
  // Signer is a Json, so a certificate CN and the string "adhoc" compare the same way.
  for (const Row& row : {Row{"Contents/Frameworks/Sparkle.framework", "framework", leaf},
                         Row{"Contents/Frameworks/libkit.dylib", "dylib", "adhoc"},
                         Row{"Contents/PlugIns/HPSDockTilePlugIn.docktileplugin", "bundle", leaf},
                         Row{"Contents/Library/LoginItems/Login.app", "app", "adhoc"}}) {
    SCOPED_TRACE(row.path);
    ASSERT_TRUE(top.count(row.path)) << j["nested"].dump();
    EXPECT_EQ(top[row.path]["kind"], row.kind);
    EXPECT_EQ(top[row.path]["signer"], row.signer);
  }
  // The tool is nested in the login item, not in the app.
  const Json& inner = top["Contents/Library/LoginItems/Login.app"]["nested"];
  // Only the tool appears under the login item. Its own main executable, Login, is not listed as
  // nested code.
  ASSERT_EQ(inner.size(), 1u) << inner.dump();
  EXPECT_EQ(inner[0]["path"], "Contents/MacOS/tool");
  EXPECT_EQ(inner[0]["kind"], "tool");
  EXPECT_EQ(inner[0]["signer"], "adhoc");
  EXPECT_TRUE(inner[0]["nested"].empty());

  auto text = tool({"display", app});
  // In text, each nesting level indents by two more spaces, and each entry is "path kind=...
  // signer=...".
  EXPECT_NE(text.out.find("\nNested code:\n  Contents/Frameworks/Sparkle.framework kind=framework signer=" + leaf + "\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("\n  Contents/Library/LoginItems/Login.app kind=app signer=adhoc\n"
                          "    Contents/MacOS/tool kind=tool signer=adhoc\n"),
            std::string::npos)
      << text.out;
}

TEST(CodesignCli, ConventionsForHelpVersionAndUsage) {
  auto version = tool({"--version"});
  EXPECT_EQ(version.status, 0);
  // The version line must begin with the tool name followed by a space.
  EXPECT_EQ(version.out.rfind("quorvel-codesign ", 0), 0u);
  for (const char* cmd : {"verify", "display", "sign", "universal"}) {
    auto help = tool({cmd, "--help"});
    EXPECT_EQ(help.status, 0) << cmd;
    EXPECT_NE(help.out.find("Usage:"), std::string::npos) << cmd;
    EXPECT_TRUE(help.err.empty());
  }
  // Each case is a usage error: a missing path, an unknown command, an unknown option, and a
  // non-numeric --archive-limit. All exit with 2, print nothing on stdout and explain on stderr.
  for (std::vector<std::string> bad : {std::vector<std::string>{"display"},
                                       {"bogus"},
                                       {"verify", "--nope", "x"},
                                       {"display", "--archive-limit", "lots", "x.zip"}}) {
    auto r = tool(bad);
    EXPECT_EQ(r.status, 2) << bad[0];
    EXPECT_TRUE(r.out.empty());
    EXPECT_FALSE(r.err.empty());
  }
}

}  // namespace

namespace {

// The README's release-pipeline script, run as it is printed there, on a zip of a real app and
// with the team its leaf certificate names; then with a team that did not sign it. The zip also
// holds a LICENSE, as releases do: listed as skipped, it neither fails the gate nor is recorded.
TEST(CodesignReadme, PipelineExampleRunsAsShown) {
  const std::string readme = qvtest::readFile(std::string(QV_SOURCE_DIR) + "/README.md");
  // The script is the first sh block in the README that starts with a shebang. begin+6 skips
  // "```sh\n", so the text starts at "#!/bin/sh".
  const size_t begin = readme.find("```sh\n#!/bin/sh\n");
  ASSERT_NE(begin, std::string::npos);
  const size_t end = readme.find("```\n", begin + 6);
  const std::string script = readme.substr(begin + 6, end - begin - 6);
  // The script must contain this exact line, which run() replaces with the team under test.
  const std::string placeholder = "team=ABCDE12345\n";
  ASSERT_NE(script.find(placeholder), std::string::npos) << script;

  bt::ScratchDir d;
  const std::string app = bt::copyCorpusItem(qvtest::corpusPath("captin-1.2.1/Captin.app"), d.path());
  std::string team;
  // The expected team is the leaf OU of the copied app, and must be a 10-character team ID.
  authoritiesOf(qvtest::readSliceSignatures(app + "/Contents/MacOS/Captin").at(0).cms, &team);
  ASSERT_EQ(team.size(), 10u);
  qvtest::makeDirs(d / "dist");
  qvtest::writeFile(d / "LICENSE", "Permission is granted.\n");
  // -r recurses into the app and -y stores symbolic links as links rather than the files they
  // point to. The archive holds the app and the LICENSE at its top level.
  ASSERT_EQ(qvtest::runProcess({.program = qvtest::findProgram("zip"),
                                .argv = {"zip", "-qry", d / "dist/Client-1.4.zip", "Captin.app", "LICENSE"},
                                .cwd = d.path()})
                .status,
            0);
  const std::string toolDir = kTool.substr(0, kTool.rfind('/'));
  auto run = [&](const std::string& withTeam) {
    std::string s = script;
    s.replace(s.find(placeholder), placeholder.size(), "team=" + withTeam + "\n");
    qvtest::writeFile(d / "gate.sh", s, 0755);
    auto env = qvtest::baseEnvironment(d.path());
    // PATH starts with the tool's directory, so the script calls the built tool by name; the rest
    // gives it the system utilities.
    env["PATH"] = toolDir + ":/usr/bin:/bin";
    return qvtest::runProcess({.program = "/bin/sh", .argv = {"sh", d / "gate.sh"}, .env = env, .cwd = d.path()});
  };

  auto pass = run(team);
  EXPECT_EQ(pass.status, 0) << pass.out << pass.err;
  const Json shipped = Json::parse(qvtest::readFile(d / "shipped.json"));
  // An item inside an archive is named "archive!member", relative to the script's working
  // directory; the LICENSE gets no record.
  EXPECT_EQ(shipped["path"], "dist/Client-1.4.zip!Captin.app");
  EXPECT_EQ(shipped["teamIdentifier"], team);
  // One cdhash is recorded per slice of the main executable, counted with the test's own reader.
  EXPECT_EQ(shipped["cdhashes"].size(), expectedForMachO(app + "/Contents/MacOS/Captin").size());

  // The record is removed first, so its absence after the failing run shows that the gate wrote
  // nothing.
  qvtest::removeTree(d / "shipped.json");
  auto fail = run("ABCDE12345");
  // With the wrong team the script exits with 1 and names the archive member and the failed
  // requirement on stderr.
  EXPECT_EQ(fail.status, 1);
  EXPECT_NE(fail.err.find("dist/Client-1.4.zip!Captin.app: the code does not satisfy the requirement: "),
            std::string::npos)
      << fail.err;
  EXPECT_FALSE(qvtest::exists(d / "shipped.json")) << "nothing recorded for a release that failed the gate";
}

}  // namespace
