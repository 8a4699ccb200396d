// quorvel-codesign on flat installer packages: the three real packages in shared/, and packages
// written here around a real app (the corpus's Captin.app) in every payload form, tampered with,
// signed by a test identity, or carrying a stapled ticket. The tool trusts only Apple's roots, so a
// package signed here is reported as signed by an untrusted certificate; the trusted verdicts are
// the in-process test's (package_signature_test.cpp).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/bundlefix.h"
#include "support/codesign_cli.h"
#include "support/pkgfix.h"
#include "support/pki.h"

namespace bt = qvtest;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using qvtest::Bytes;

namespace {

using qvtest::toolIn;

const std::string kTool = QV_CODESIGN_TOOL;

// Resolves a path beside the corpus rather than inside it, so "samples/pkg/x.pkg" becomes
// corpusPath("../samples/pkg/x.pkg").
std::string sharedPath(const std::string& relative) { return qvtest::corpusPath("../" + relative); }

// When there is no newline, find returns npos and substr keeps the whole string, so "a: b" stays
// "a: b".
std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }
// An empty part always matches, which lets a case expect nothing on stderr by giving "" (as the
// first case of OneItemIsNamedInsideThePackage does).
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each test gets its own scratch folder holding tmp, where every tool run works, and root, a copy
// of Captin.app from which payloads are built.
class CodesignPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = scratch_ / "tmp";
    // Made 0700 and passed to each toolIn call; TearDown fails the test if any run leaves a file
    // behind here.
    qvtest::makeDirs(tmp_, 0700);
    root_ = scratch_ / "root";
    qvtest::makeDirs(root_);
    // The app sits at the top of root_, so a payload archived from root_ lists it as Captin.app,
    // reported inside the package as com.example.captin.pkg/Captin.app.
    bt::copyCorpusItem(qvtest::corpusPath("captin-1.2.1/Captin.app"), root_);
  }
  // Checked after every test, so a run that fails or is refused must still clean up its temporary
  // folder.
  void TearDown() override { EXPECT_TRUE(fs::is_empty(tmp_)) << "the run left something in its temporary folder"; }

  // A product archive: one component package holding the payload, its Bom and PackageInfo.
  qvtest::XarLayout product(const std::string& payload) const {
    // Only Payload sets the third field, to "none"; the other entries leave it out.
    qvtest::XarLayout s;
    s.files = {{"Distribution", "<installer-gui-script/>"},
               {"com.example.captin.pkg/Bom", std::string(4096, 'B')},
               {"com.example.captin.pkg/PackageInfo", "<pkg-info/>"},
               {"com.example.captin.pkg/Payload", payload, "none"}};
    return s;
  }
  // Packages go in the scratch folder, not tmp_, which must end empty. Reusing a name overwrites
  // the earlier file, so loops can write one name per case.
  std::string write(const std::string& name, const Bytes& bytes) {
    const std::string p = scratch_ / name;
    qvtest::saveBytes(p, bytes);
    return p;
  }

  bt::ScratchDir scratch_;
  std::string tmp_, root_;
};

TEST_F(CodesignPackage, RealPackagesGiveTheirVerdicts) {
  struct Case {
    const char* file;
    int status;
    const char* line;
    bool isSigned;
    const char* inside;  // one item the payload holds, as reported
  };
  // Every case expects status 1, the signed one and both unsigned ones.
  const Case cases[] = {
      {"gino_Product.pkg", 1, "signed by untrusted certificate", true, "!com.test.my-test-app.pkg/My Test App.app: "},
      {"gino_XZ.pkg", 1, "no signature", false, "!local.pkg/bin/xz: "},
      {"sparkle_test.pkg", 1, "no signature", false, "!sparklepkgtest.app: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string pkg = sharedPath(std::string("samples/pkg/") + c.file);
    auto r = toolIn(tmp_, {"verify", pkg});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // The first line is the package's own verdict; items inside are named "<package>!<path>: ",
    // which is why each inside value starts with '!'.
    EXPECT_EQ(firstLine(r.out), pkg + ": " + c.line);
    EXPECT_TRUE(has(r.out, pkg + c.inside)) << r.out;
    auto j = toolIn(tmp_, {"verify", "--json", pkg});
    // JSON output has one object per line; the first describes the package itself.
    const auto objects = qvtest::jsonLines(j.out);
    ASSERT_FALSE(objects.empty());
    EXPECT_EQ(objects[0]["package"], true);
    EXPECT_EQ(objects[0]["signed"], c.isSigned);
  }
}

TEST_F(CodesignPackage, DisplayShowsTheChainWithExpiryAndFingerprints) {
  const std::string pkg = sharedPath("samples/pkg/gino_Product.pkg");
  // Status 1 because the chain ends at a test CA rather than one of Apple's roots.
  auto r = toolIn(tmp_, {"display", pkg});
  EXPECT_EQ(r.status, 1) << r.err;
  // Certificates are numbered from 1 with the leaf first; each gives its expiry and a fingerprint
  // as upper-case hex pairs, of which only the first four are compared.
  EXPECT_TRUE(has(r.out,
                  "Status=signed by untrusted certificate\nTimestamp=2017-05-07T14:46:26Z\n"
                  "Certificate 1=My Test Certificate\n"
                  "  Expires=2018-04-09T18:10:43Z\n  SHA256 Fingerprint=28 B5 E6 D5"))
      << r.out;
  EXPECT_TRUE(has(r.out, "Certificate 2=My Test CA\n")) << r.out;
  EXPECT_TRUE(has(r.out, "TOC checksum=sha1 ")) << r.out;
  auto j = toolIn(tmp_, {"display", "--json", pkg});
  const Json o = qvtest::jsonLines(j.out).at(0);
  EXPECT_EQ(o["certificateChain"].size(), 2u);
  EXPECT_EQ(o["trust"], "untrusted");
  EXPECT_EQ(o["rsa"], true);
  EXPECT_EQ(o["cms"], true);
}

TEST_F(CodesignPackage, EveryPayloadFormGivesTheAppInside) {
  // Between them the pairs use both cpio formats and every filter, including the chunked pbzx
  // form.
  const std::pair<const char*, const char*> forms[] = {
      {"odc", "gzip"}, {"newc", "bzip2"}, {"odc", "xz"}, {"newc", "pbzx"}, {"odc", "none"}};
  for (const auto& [format, filter] : forms) {
    SCOPED_TRACE(std::string(format) + " " + filter);
    // Small chunks, so the chunked form has many.
    const std::string payload = qvtest::cpioPayload(root_, format, filter, 256 << 10);
    // Each form rewrites the same p.pkg.
    const std::string pkg = write("p.pkg", qvtest::buildXar(product(payload)).bytes);
    // -v lists what is skipped too.
    auto r = toolIn(tmp_, {"verify", "-v", pkg});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Items appear in archive order: non-code files are skipped with their kind, and the Payload
    // is not named itself; its contents stand under the component folder.
    EXPECT_EQ(r.out, pkg + ": no signature\n" + pkg + "!Distribution: skipped (installer description)\n" + pkg +
                         "!com.example.captin.pkg/Bom: skipped (bill of materials)\n" + pkg +
                         "!com.example.captin.pkg/PackageInfo: skipped (installer description)\n" + pkg +
                         "!com.example.captin.pkg/Captin.app: valid\n");
  }
  // A component package alone: its payload at the root.
  qvtest::XarLayout flat;
  flat.checksum = "sha256";
  // sha256 replaces the default TOC checksum, and Scripts is stored gzip-encoded; the app then
  // appears at the archive root as pkg!Captin.app.
  flat.files = {{"Payload", qvtest::cpioPayload(root_, "odc", "gzip"), "none"}, {"Scripts", "scripts", "gzip"}};
  const std::string pkg = write("flat.pkg", qvtest::buildXar(flat).bytes);
  auto r = toolIn(tmp_, {"verify", "-v", pkg});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            pkg + ": no signature\n" + pkg + "!Scripts: skipped (installer scripts)\n" + pkg + "!Captin.app: valid\n");
}

TEST_F(CodesignPackage, OneItemIsNamedInsideThePackage) {
  const qvtest::BuiltXar built = qvtest::buildXar(product(qvtest::cpioPayload(root_, "newc", "pbzx")));
  const std::string pkg = write("one.pkg", built.bytes);
  Bytes bad = built.bytes;
  // dataAt pairs each path with (offset, length) of its stored bytes; flipping the lowest bit of
  // the first byte breaks that file's checksum.
  bad[built.dataAt.front().second.first] ^= 1;  // the first file's stored data
  const std::string tampered = write("bad.pkg", bad);
  struct Case {
    std::string package, inner;
    int status;
    std::string out, err;
  };
  // Status 2 is for names that lead nowhere: Distribution is in the archive but in no payload.
  // Status 1 is for a damaged package, which fails even though the named item is intact.
  const std::vector<Case> cases = {
      {pkg, "com.example.captin.pkg/Captin.app", 0, ": valid\n", ""},
      {pkg, "Distribution", 2, "", ": the package's payloads hold no such item"},
      {pkg, "com.example.captin.pkg/Nothing.app", 2, "", ": the archive holds no such item"},
      {pkg, "com.example.captin.pkg/../../etc", 2, "", ": not a path inside the archive"},
      {tampered, "com.example.captin.pkg/Captin.app", 1, "", "its stored data does not match its archived checksum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inner);
    const std::string named = c.package + "!" + c.inner;
    auto r = toolIn(tmp_, {"verify", named});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // A failed lookup prints nothing on stdout.
    EXPECT_EQ(r.out, c.out.empty() ? "" : named + c.out);
    EXPECT_TRUE(has(r.err, c.err)) << r.err;
  }
}

TEST_F(CodesignPackage, TamperingIsFoundAndNamed) {
  const qvtest::XarLayout layout = product(qvtest::cpioPayload(root_, "odc", "gzip"));
  const qvtest::BuiltXar good = qvtest::buildXar(layout);
  // On a miss it records a failure and returns {0, 0}, so the case still runs and flips a byte at
  // offset 0.
  auto at = [&](const std::string& path) {
    for (const auto& [p, where] : good.dataAt)
      if (p == path) return where;
    ADD_FAILURE() << path;
    return std::pair<uint64_t, uint64_t>{};
  };
  struct Case {
    const char* name;
    std::function<Bytes()> make;
    std::vector<std::string> extra;
    int status;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"a byte of the Bom",
       [&] {
         Bytes b = good.bytes;
         b[at("com.example.captin.pkg/Bom").first + 3] ^= 1;
         return b;
       },
       {},
       1,
       "com.example.captin.pkg/Bom: its stored data does not match its archived checksum"},
      {"a byte of the payload",
       [&] {
         Bytes b = good.bytes;
         const auto [off, len] = at("com.example.captin.pkg/Payload");
         b[off + len / 2] ^= 0x40;
         return b;
       },
       {},
       1,
       "com.example.captin.pkg/Payload: its stored data does not match its archived checksum"},
      {"the TOC checksum",
       [&] {
         Bytes b = good.bytes;
         // In a xar archive the TOC checksum is stored at the start of the heap, so this byte
         // changes the stored checksum, not the TOC.
         b[good.heapStart] ^= 1;
         return b;
       },
       {},
       1,
       "the table of contents does not match its checksum"},
      {"the end cut off",
       [&] {
         Bytes b = good.bytes;
         // Cutting 100 bytes leaves the last stored file, the Payload, ending past the end of the
         // file.
         b.resize(b.size() - 100);
         return b;
       },
       {},
       1,
       "com.example.captin.pkg/Payload: its data lies beyond the end of the package"},
      {"a name leading out",
       [&] {
         qvtest::XarLayout s = layout;
         // files[0] is Distribution in product's layout.
         s.files[0].name = "..";
         return qvtest::buildXar(s).bytes;
       },
       {},
       1,
       "a file in the package has the name \"..\", which is not a name inside it"},
      {"beyond the size limit",
       [&] { return good.bytes; },
       {"--archive-limit", "64K"},
       1,
       "the package unpacks to more than the limit allows"},
      // Whole by its checksums, but the chunked form ends inside its last chunk.
      {"a chunked payload cut short",
       [&] {
         std::string cut = qvtest::cpioPayload(root_, "odc", "pbzx");
         // The cut happens before the archive is built, so the xar checksums are computed over the
         // short bytes and match; only the chunk framing shows the damage.
         cut.resize(cut.size() - 100);
         return qvtest::buildXar(product(cut)).bytes;
       },
       {},
       1,
       "!com.example.captin.pkg/Payload: the chunked payload ends inside a chunk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pkg = write("t.pkg", c.make());
    std::vector<std::string> args = {"verify"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(pkg);
    auto r = toolIn(tmp_, args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // A reason starting with '!' is appended directly, giving
    // "t.pkg!com.example.captin.pkg/Payload: …"; any other gets "t.pkg: " before it.
    EXPECT_TRUE(has(r.err, pkg + (c.why[0] == '!' ? "" : ": ") + c.why)) << r.err;
    EXPECT_FALSE(has(r.out, ": valid")) << "no verdict on code from a package that does not hold together";
  }
}

TEST_F(CodesignPackage, SignedHereIsUntrustedAndUnsignedIsAPolicyMatter) {
  const qvtest::TestPki& pki = qvtest::testPki();
  qvtest::CertSpec layout = qvtest::CertSpec::codeSigning("Developer ID Installer: Quorvel Test (TEAM123456)");
  // One extra critical extension whose value is DER NULL (05 00).
  layout.extensions.push_back({"1.2.840.113635.100.6.1.14", "critical,DER:05:00"});
  const qvtest::IssuedCert leaf = qvtest::issueCert(layout, qvtest::TestKey::rsa(2048), &pki.intermediate);
  qvtest::XarLayout s = product(qvtest::cpioPayload(root_, "odc", "gzip"));
  // The key signs, and the chain runs leaf, intermediate, root; display therefore shows a third
  // certificate.
  s.signer = qvtest::XarSigner{leaf.key.pkey.get(), {leaf.der, pki.intermediate.der, pki.root.der}};
  const std::string signedPkg = write("signed.pkg", qvtest::buildXar(s).bytes);
  auto r = toolIn(tmp_, {"verify", signedPkg});
  // The contents verify as valid, but the package exits 1 because its root is not one of Apple's.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(firstLine(r.out), signedPkg + ": signed by untrusted certificate");
  EXPECT_TRUE(has(r.out, signedPkg + "!com.example.captin.pkg/Captin.app: valid\n")) << r.out;

  auto d = toolIn(tmp_, {"display", signedPkg});
  uint8_t md[32];
  unsigned len = 0;
  // The expected fingerprint is the SHA-256 of the leaf's DER; only the first two bytes are
  // formatted, as "XX YY", which with its terminator fits in 8 chars.
  EVP_Digest(leaf.der.data(), leaf.der.size(), md, &len, EVP_sha256(), nullptr);
  char first[8];
  std::snprintf(first, sizeof first, "%02X %02X", md[0], md[1]);
  EXPECT_TRUE(has(d.out,
                  "Certificate 1=Developer ID Installer: Quorvel Test (TEAM123456)\n  Expires=2045-01-01T00:00:00Z\n"
                  "  SHA256 Fingerprint=" +
                      std::string(first)))
      << d.out;
  EXPECT_TRUE(has(d.out, "Certificate 3=")) << d.out;

  // The same layout rebuilt without a signature: plain verify accepts it (0), and only the policy
  // flag turns it into a rule failure (3).
  s.signer.reset();
  const std::string unsignedPkg = write("unsigned.pkg", qvtest::buildXar(s).bytes);
  EXPECT_EQ(toolIn(tmp_, {"verify", unsignedPkg}).status, 0);
  auto p = toolIn(tmp_, {"verify", "--require-signed-container", unsignedPkg});
  EXPECT_EQ(p.status, 3);
  EXPECT_TRUE(has(p.err, unsignedPkg + ": rule require-signed-container: the package is not signed")) << p.err;
}

TEST_F(CodesignPackage, StapledTicketIsReadAndJudged) {
  const qvtest::BuiltXar pkg = qvtest::buildXar(product(qvtest::cpioPayload(root_, "odc", "gzip")));
  const Bytes ticket = qvtest::readFileBytes(sharedPath("samples/tickets/Steam.app.CodeResources.ticket"));
  Bytes cut = qvtest::stapleTicket(pkg.bytes, ticket);
  // The package's trailer keeps a length in its last four bytes; 0xff there makes it point before
  // the package's own data.
  cut[cut.size() - 4] = 0xff;  // a length reaching back past the package's own data
  struct Case {
    const char* name;
    Bytes bytes;
    const char* state;
  };
  const Case cases[] = {
      {"none", pkg.bytes, "none"},
      // Apple signed it, but for another item: it lists no TOC checksum of this package.
      {"someone else's", qvtest::stapleTicket(pkg.bytes, ticket), "stapled, does not cover this code"},
      {"length out of the file", cut, "malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write("n.pkg", c.bytes);
    auto d = toolIn(tmp_, {"display", path});
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_TRUE(has(d.out, std::string("Notarization Ticket=") + c.state + "\n")) << d.out;
    auto plain = toolIn(tmp_, {"verify", path});
    // In every state plain verify exits 0; only --require-notarized turns the ticket state into
    // status 3, quoting the same state display shows.
    EXPECT_EQ(plain.status, 0) << plain.out << plain.err;
    auto v = toolIn(tmp_, {"verify", "--require-notarized", path});
    EXPECT_EQ(v.status, 3) << v.out << v.err;
    EXPECT_TRUE(has(v.err, path + ": rule require-notarized: the package's notarization ticket: " + c.state)) << v.err;
  }
}

}  // namespace
