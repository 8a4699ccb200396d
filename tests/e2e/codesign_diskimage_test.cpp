// Disk images through quorvel-codesign: the image's own signature, its stapled ticket, and what is
// said of its contents. The real images in shared/samples/dmg are read in place, each with the
// verdict its maker's tools give it; the images the samples lack (ad hoc signed here, cut, edited,
// stapled) are made from them at test time.
#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "codesign/diskimage.h"
#include "signing/diskimage_sign.h"
#include "support/codesign_cli.h"
#include "support/codesign_fixtures.h"
#include "support/hfsplus_writer.h"
#include "support/pki.h"
#include "support/udif_writer.h"
#include "containers/hfsplus.h"
#include "containers/partitions.h"
#include "containers/udif.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using qv::cs::Bytes;
using qvtest::jsonLines;
using qvtest::tool;
namespace qc = qv::containers;

namespace {

std::string samplePath(const std::string& relative) { return qvtest::corpusPath("../samples/" + relative); }

const std::string kUnsigned = "code object is not signed at all (OSStatus -67062)";
const std::string kBroken = "invalid signature (code or signature have been modified) (OSStatus -67061)";
const std::string kBadFormat = "disk image format unrecognized, invalid, or unsuitable (OSStatus -67001)";

enum class Verdict { valid, notSigned, invalid, badFormat, encrypted, bareVolume };

// What verify says of the image's own signature: its line and its JSON object, the first of each.
void expectVerdict(const std::string& path, Verdict v, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args{"verify"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(path);
  auto text = tool(args);
  args.insert(args.begin() + 1, "--json");
  auto json = tool(args);
  switch (v) {
    case Verdict::encrypted:
      EXPECT_EQ(text.status, 2);
      EXPECT_EQ(text.out, "");
      EXPECT_EQ(text.err, "quorvel-codesign: " + path +
                              ": unsupported format (encrypted disk image: neither its contents nor its signature "
                              "can be read without its password)\n");
      return;
    case Verdict::bareVolume: {
      // Checked as the file it is: no signature of any kind.
      EXPECT_EQ(text.status, 1) << text.err;
      const Json j = jsonLines(json.out).at(0);
      EXPECT_EQ(j["status"], -67062);
      EXPECT_FALSE(j.contains("signed"));
      return;
    }
    default:
      break;
  }
  const std::string firstLine = text.out.substr(0, text.out.find('\n') + 1);
  const std::vector<Json> objects = jsonLines(json.out);
  ASSERT_FALSE(objects.empty()) << json.out;
  const Json& j = objects[0];
  EXPECT_EQ(j["path"], path);
  switch (v) {
    case Verdict::valid:
      EXPECT_EQ(firstLine, path + ": valid\n");
      EXPECT_EQ(j["signed"], true);
      EXPECT_EQ(j["valid"], true);
      EXPECT_EQ(j["status"], 0);
      break;
    case Verdict::notSigned:
      EXPECT_EQ(firstLine, path + ": not signed\n");
      EXPECT_EQ(j["signed"], false);
      EXPECT_EQ(j["status"], -67062);
      break;
    case Verdict::invalid:
    case Verdict::badFormat:
      EXPECT_EQ(firstLine, path + ": " + (v == Verdict::invalid ? kBroken : kBadFormat) + "\n");
      EXPECT_EQ(j["signed"], true);
      EXPECT_EQ(j["valid"], false);
      EXPECT_EQ(j["status"], v == Verdict::invalid ? -67061 : -67001);
      break;
    default:
      break;
  }
}

// The line display gives for one key.
std::string displayLine(const std::string& text, const std::string& key) {
  const size_t at = text.find("\n" + key + "=");
  if (at == std::string::npos) return "(no line)";
  const size_t from = at + key.size() + 2;
  return text.substr(from, text.find('\n', from) - from);
}

// Every sample, with the verdict its source gives it (SOURCES.tsv), the identifier and team its
// signature names, what its contents give, and the run's exit status.
TEST(CodesignDiskImage, EverySampleGivesItsVerdict) {
  struct Row {
    Verdict verdict;
    std::string identifier, team;
    int status;
    std::string contents;  // a line verify prints for the contents (on standard output, else on standard error)
  };
  // An image that holds no code is an error, as an archive that holds none is, whatever its own
  // signature says.
  const std::string noCode = ": the disk image holds no code";
  const std::string sparkleApp = "!SparkleTestCodeSignApp.app: " + kUnsigned;
  const std::map<std::string, Row> rows = {
      {"aprs_example.dmg", {Verdict::notSigned, "", "", 2, ": its file system (FAT) is not read"}},
      {"json-viewer.dmg", {Verdict::valid, "JSON-Viewer-1", "DS8PTDR6C5", 0, "!JSON Viewer.app: valid"}},
      {"license-signed.dmg", {Verdict::valid, "test-signed", "WZX9877Q59", 2, noCode}},
      {"license.dmg", {Verdict::notSigned, "", "", 2, noCode}},
      {"npm-dmg-0.1.0_test.dmg", {Verdict::bareVolume, "", "", 1, ""}},
      {"sparkle_SparkleTestCodeSignApp.dmg", {Verdict::notSigned, "", "", 1, sparkleApp}},
      {"sparkle_SparkleTestCodeSignApp.enc.dmg", {Verdict::encrypted, "", "", 2, ""}},
      {"sparkle_SparkleTestCodeSign_apfs.dmg", {Verdict::notSigned, "", "", 1, sparkleApp}},
      {"sparkle_SparkleTestCodeSign_apfs_lzma_aux_files.dmg",
       {Verdict::valid, "SparkleTestCodeSign_apfs_lzma_aux_files-377068f48152a21a1d1792eb39741dcc34df3c2a", "", 1,
        sparkleApp}},
      {"sparkle_SparkleTestCodeSign_pkg.dmg",
       {Verdict::notSigned, "", "", 1, "!SparkleTestCodeSignApp.pkg!sparklepkgtest.app: " + kUnsigned}},
      {"steam.dmg", {Verdict::valid, "steam", "PT686CF8G2", 0, "!Steam.app: valid"}},
      {"steam_not_signed.dmg", {Verdict::notSigned, "", "", 0, "!Steam.app: valid"}},
      {"test-encrypted-aes128-signed.dmg", {Verdict::encrypted, "", "", 2, ""}},
      {"test-encrypted-aes128.dmg", {Verdict::encrypted, "", "", 2, ""}},
      {"test-encrypted-aes256-signed.dmg", {Verdict::encrypted, "", "", 2, ""}},
      {"test-encrypted-aes256.dmg", {Verdict::encrypted, "", "", 2, ""}},
      {"test-readonly-signed.dmg", {Verdict::valid, "test-readonly-signed", "WZX9877Q59", 2, noCode}},
      {"test-readonly.dmg", {Verdict::notSigned, "", "", 2, noCode}},
      {"test-signed-edited.dmg", {Verdict::invalid, "test-signed", "WZX9877Q59", 2, noCode}},
      {"test-signed-invalid-signature.dmg", {Verdict::invalid, "test-signed", "WZX9877Q59", 2, noCode}},
      {"test-signed.dmg", {Verdict::valid, "test-signed", "WZX9877Q59", 2, noCode}},
      {"test.dmg", {Verdict::notSigned, "", "", 2, noCode}},
      {"test2-signed-timestamped.dmg", {Verdict::valid, "test2-signed-timestamped", "WZX9877Q59", 2, noCode}},
      {"test2-signed.dmg", {Verdict::valid, "test2-signed", "WZX9877Q59", 2, noCode}},
      {"test2.dmg", {Verdict::notSigned, "", "", 2, noCode}},
  };
  qvtest::ScratchDir tmp;
  size_t seen = 0;
  for (const auto& e : fs::directory_iterator(samplePath("dmg"))) {
    const std::string name = e.path().filename().string();
    if (e.path().extension() != ".dmg") continue;
    SCOPED_TRACE(name);
    auto row = rows.find(name);
    ASSERT_NE(row, rows.end()) << "a sample without a row: give it its verdict";
    ++seen;
    const std::string path = e.path().string();
    expectVerdict(path, row->second.verdict);
    qvtest::Command c;
    c.program = QV_CODESIGN_TOOL;
    c.argv = {c.program, "verify", path};
    c.env = qvtest::baseEnvironment(tmp.path());
    c.env["TMPDIR"] = tmp.path();
    const auto run = qvtest::runProcess(c);
    EXPECT_EQ(run.status, row->second.status) << run.out << run.err;
    EXPECT_TRUE(fs::is_empty(tmp.path())) << "nothing is left of what was unpacked";
    if (!row->second.contents.empty()) {
      EXPECT_NE((run.out + run.err).find(path + row->second.contents + "\n"), std::string::npos) << run.out << run.err;
    }
    if (row->second.verdict == Verdict::encrypted || row->second.verdict == Verdict::bareVolume) continue;

    const bool isSigned = row->second.verdict != Verdict::notSigned;
    const std::vector<Json> shown = jsonLines(tool({"display", "--json", path}).out);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown[0]["format"], "disk image");
    EXPECT_EQ(shown[0]["signed"], isSigned);
    EXPECT_EQ(shown[0]["identifier"], isSigned ? Json(row->second.identifier) : Json(nullptr));
    EXPECT_EQ(shown[0]["teamIdentifier"], row->second.team.empty() ? Json(nullptr) : Json(row->second.team));
    EXPECT_TRUE(shown[0]["notarizationTicket"].is_null()) << "nothing is stapled";
    auto text = tool({"display", path});
    EXPECT_EQ(displayLine(text.out, "Notarization Ticket"), "none");
    EXPECT_EQ(text.err.find(path + ": " + kUnsigned), std::string::npos) << "an unsigned image is no failure: " << text.err;
  }
  EXPECT_EQ(seen, rows.size());
}

// Who signed an image is the caller's to bind, by requirement or by rule.
TEST(CodesignDiskImage, TheSignerIsBoundByRequirementsAndRules) {
  const std::string dev = samplePath("dmg/test-signed.dmg"), devId = samplePath("dmg/json-viewer.dmg");
  struct Case {
    std::string what, path;
    std::vector<std::string> options;
    bool met;
  };
  const std::vector<Case> cases = {
      {"its team", dev, {"--team", "WZX9877Q59"}, true},
      {"another team", dev, {"--team", "DS8PTDR6C5"}, false},
      {"Apple's anchor and its own team", dev, {"-R", "=anchor apple generic and certificate leaf[subject.OU] = WZX9877Q59"}, true},
      {"its designated requirement, identifier changed", devId,
       {"-R", "=identifier \"JSON-Viewer-2\" and anchor apple generic"}, false},
      {"a Developer ID certificate", devId, {"--require-developer-id"}, true},
      {"a development certificate is no Developer ID", dev, {"--require-developer-id"}, false},
      {"a timestamp", samplePath("dmg/test2-signed-timestamped.dmg"), {"--require-timestamp"}, true},
      {"no timestamp", samplePath("dmg/test2-signed.dmg"), {"--require-timestamp"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{"verify", "--json"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(c.path);
    auto r = tool(args);
    const Json j = jsonLines(r.out).at(0);
    EXPECT_EQ(j["valid"], c.met) << r.out << r.err;
    EXPECT_EQ(j["policy"].empty() && j["status"] == 0, c.met) << r.out;
    if (!c.met) {
      EXPECT_EQ(j["status"], -67050) << r.out;
    }
  }
}

// An update shipped as a disk image, checked against the previous release's image: the app inside
// must satisfy the designated requirement of the app inside the old one. The new image's own
// signature is the container's, which no version of the app binds.
TEST(CodesignDiskImage, ThePreviousVersionCanBeAnImage) {
  const std::string steam = samplePath("dmg/steam.dmg"), steamUnsigned = samplePath("dmg/steam_not_signed.dmg");
  struct Case {
    std::string what;
    std::vector<std::string> options;
    int status;
    std::string appLine;  // the verdict on steam.dmg!Steam.app; the image's own is "valid" every time
    std::string rule;     // named for the app on standard error
  };
  const std::vector<Case> cases = {
      {"the same app in an unsigned image", {"--previous", steamUnsigned}, 0, "valid", ""},
      {"another developer's app", {"--previous", samplePath("dmg/json-viewer.dmg")}, 3,
       "code failed to satisfy specified code requirement(s) (OSStatus -67050)", "rule previous"},
      {"the same version is not newer", {"--previous", steamUnsigned, "--require-newer"}, 3,
       "code failed to satisfy specified code requirement(s) (OSStatus -67050)", "rule require-newer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{"verify"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(steam);
    auto r = tool(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, steam + ": valid\n" + steam + "!Steam.app: " + c.appLine + "\n");
    if (!c.rule.empty()) {
      EXPECT_NE(r.err.find(steam + "!Steam.app: " + c.rule + ": "), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find(steam + ": rule"), std::string::npos) << r.err;
    }
  }
  // An image holding no code has no previous version to offer.
  auto none = tool({"verify", "--previous", samplePath("dmg/license.dmg"), steam});
  EXPECT_EQ(none.status, 2);
  EXPECT_TRUE(none.out.empty()) << none.out;
}

class DiskImageFixture : public ::testing::Test {
 protected:
  qvtest::ScratchDir dir_;
  std::string save(const std::string& name, const Bytes& bytes) {
    const std::string p = dir_ / name;
    qvtest::saveBytes(p, bytes);
    return p;
  }
  static Bytes adhoc(const Bytes& image, const std::string& identifier = "quorvel-test-image") {
    qv::cs::SignOptions o;
    o.identifier = identifier;
    return qv::cs::signDiskImage(image, o);
  }
  static uint64_t be64At(const Bytes& b, size_t at) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v = v << 8 | b[at + i];
    return v;
  }
  static void putBe64At(Bytes& b, size_t at, uint64_t v) {
    for (size_t i = 0; i < 8; ++i) b[at + i] = uint8_t(v >> (56 - 8 * i));
  }
  static size_t trailerAt(const Bytes& b) { return b.size() - qv::cs::kUdifTrailerSize; }
};

// Images the samples lack, made from an unsigned sample: what each change does to the verdict.
TEST_F(DiskImageFixture, WhatIsChangedDecidesTheVerdict) {
  const Bytes unsignedImage = qvtest::readFileBytes(samplePath("dmg/test.dmg"));
  const Bytes signedImage = adhoc(unsignedImage);
  const size_t t = trailerAt(signedImage);
  const uint64_t sigOffset = be64At(signedImage, t + qv::cs::udif::kSignatureOffset);
  ASSERT_EQ(sigOffset, trailerAt(unsignedImage)) << "the signature goes where the trailer was";

  auto changed = [&](const std::function<void(Bytes&)>& edit) {
    Bytes b = signedImage;
    edit(b);
    return b;
  };
  struct Case {
    std::string what;
    Bytes image;
    Verdict verdict;
  };
  const std::vector<Case> cases = {
      {"signed ad hoc here", signedImage, Verdict::valid},
      {"signed twice: the first signature is replaced", adhoc(signedImage, "again"), Verdict::valid},
      {"a byte of the data changed", changed([](Bytes& b) { b[100] ^= 1; }), Verdict::invalid},
      {"a byte of the last signed byte changed", changed([&](Bytes& b) { b[sigOffset - 1] ^= 1; }), Verdict::invalid},
      {"the trailer's data fork length changed",
       changed([&](Bytes& b) { b[t + qv::cs::udif::kDataForkLength + 7] ^= 1; }), Verdict::invalid},
      {"a reserved byte of the trailer changed", changed([&](Bytes& b) { b[t + 400] ^= 1; }), Verdict::invalid},
      {"the signature length one short",
       changed([&](Bytes& b) { putBe64At(b, t + qv::cs::udif::kSignatureLength, b.size() - 512 - sigOffset - 1); }),
       Verdict::badFormat},
      {"the signature offset one later",
       changed([&](Bytes& b) { putBe64At(b, t + qv::cs::udif::kSignatureOffset, sigOffset + 1); }),
       Verdict::badFormat},
      {"a byte between the signature and the trailer",
       changed([&](Bytes& b) {
         b.insert(b.begin() + std::ptrdiff_t(t), uint8_t(0));
         putBe64At(b, b.size() - 512 + qv::cs::udif::kSignatureLength, b.size() - 512 - sigOffset);
       }),
       Verdict::badFormat},
      {"the signature blob's own length one short", changed([&](Bytes& b) { b[sigOffset + 7] -= 1; }),
       Verdict::badFormat},
      {"the signature is not a signature blob", changed([&](Bytes& b) { b[sigOffset] ^= 0xff; }),
       Verdict::badFormat},
      {"the signature length names none: unsigned",
       changed([&](Bytes& b) { putBe64At(b, t + qv::cs::udif::kSignatureLength, 0); }), Verdict::notSigned},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expectVerdict(save("case.dmg", c.image), c.verdict);
  }
}

// An image signed through a chain of any root holds as a signature, as the platform's static
// validation has it; that Apple issued it is the caller's requirement to ask for.
TEST_F(DiskImageFixture, AnyCompleteChainHoldsAndAppleIsAskedForByRequirement) {
  const qvtest::TestPki& pki = qvtest::testPki();
  qv::cs::SignOptions o;
  o.identifier = "quorvel-test-image";
  o.identity = &pki.leaf.signing;
  const Bytes image = qv::cs::signDiskImage(qvtest::readFileBytes(samplePath("dmg/test.dmg")), o);
  const std::string path = save("pki.dmg", image);
  expectVerdict(path, Verdict::valid);
  const Json apple = jsonLines(tool({"verify", "--json", "-R", "=anchor apple generic", path}).out).at(0);
  EXPECT_EQ(apple["status"], -67050) << apple;
  // Its CMS signature changed: no longer the signature of this CodeDirectory.
  Bytes broken = image;
  broken[broken.size() - 512 - 40] ^= 1;
  expectVerdict(save("broken.dmg", broken), Verdict::invalid);
}

// A ticket is stapled into the image's signature without signing again: what is stapled is judged
// as a ticket, and the signature holds whatever it is.
TEST_F(DiskImageFixture, StapledTicketsAreJudgedAndLeaveTheSignatureValid) {
  const Bytes image = qvtest::readFileBytes(samplePath("dmg/json-viewer.dmg"));
  const Bytes steamTicket = qvtest::readFileBytes(samplePath("tickets/Steam.app.CodeResources.ticket"));
  Bytes flipped = steamTicket;
  flipped[flipped.size() - 80] ^= 1;
  struct Case {
    std::string what;
    std::optional<Bytes> ticket;
    std::string state;
  };
  const std::vector<Case> cases = {
      {"nothing stapled", std::nullopt, "none"},
      {"another code's ticket", steamTicket, "stapled, does not cover this code"},
      {"a ticket whose signature was changed", flipped, "stapled, signature not valid"},
      {"no ticket at all", Bytes{'<', 'p', 'l', 'i', 's', 't', '/', '>'}, "malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = save("stapled.dmg", c.ticket ? qv::cs::stapleDiskImage(image, *c.ticket) : image);
    expectVerdict(path, Verdict::valid);
    auto text = tool({"display", path});
    EXPECT_EQ(displayLine(text.out, "Notarization Ticket"), c.state) << text.out;
    const Json t = jsonLines(tool({"display", "--json", path}).out).at(0)["notarizationTicket"];
    // Nothing stapled is no ticket at all (null); a stapled one that is not the image's covers nothing.
    EXPECT_EQ(t.is_null(), !c.ticket.has_value()) << t;
    if (c.ticket) {
      EXPECT_NE(t["coversCode"], true) << t;  // false, or null for what is no ticket at all
    }
    for (const std::vector<std::string>& ask :
         std::vector<std::vector<std::string>>{{"--require-notarized"}, {"-R", "=notarized"}}) {
      std::vector<std::string> args{"verify", "--json"};
      args.insert(args.end(), ask.begin(), ask.end());
      args.push_back(path);
      const Json v = jsonLines(tool(args).out).at(0);
      EXPECT_EQ(v["valid"], false) << v;
      EXPECT_EQ(v["status"], -67050) << v;
    }
  }
  // Stapling again replaces what was stapled.
  const Bytes twice = qv::cs::stapleDiskImage(qv::cs::stapleDiskImage(image, flipped), steamTicket);
  EXPECT_EQ(twice, qv::cs::stapleDiskImage(image, steamTicket));
}

// An unsigned image fails only when signed images were asked for, or a requirement or rule that
// only a signature can meet; the app inside is held to the same options.
TEST_F(DiskImageFixture, AnUnsignedImageFailsOnlyWhenASignatureIsAskedFor) {
  const std::string path = samplePath("dmg/steam_not_signed.dmg");
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> rules;  // the image's failures; empty: none
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"--require-signed-container"}, {"require-signed-container"}},
      {{"-R", "=anchor apple generic"}, {"requirement"}},
      {{"--require-notarized"}, {"require-notarized"}},
      {{"--require-signed-container", "--team", "MXGJJ98X76"}, {"require-signed-container", "team"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    std::vector<std::string> args{"verify", "--json"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(path);
    auto r = tool(args);
    const std::vector<Json> objects = jsonLines(r.out);
    ASSERT_FALSE(objects.empty()) << r.out;
    EXPECT_EQ(objects[0]["signed"], false);
    std::vector<std::string> rules;
    for (const Json& f : objects[0]["policy"]) rules.push_back(f["rule"]);
    EXPECT_EQ(rules, c.rules);
    for (const std::string& rule : c.rules)
      EXPECT_NE(r.err.find(path + ": rule " + rule + ": "), std::string::npos) << r.err;
    // Steam.app inside is Apple-anchored, notarized and of team MXGJJ98X76: it meets every option.
    const Json& app = objects.back();
    EXPECT_EQ(app["path"], path + "!Steam.app");
    EXPECT_EQ(app["valid"], true) << app;
    EXPECT_EQ(r.status, c.rules.empty() ? 0 : 3) << r.err;
  }
}

// IMAGE!ITEM checks that one item; the image's own signature is not asked about.
TEST_F(DiskImageFixture, OneItemInsideAnImage) {
  const std::string path = samplePath("dmg/steam.dmg");
  auto r = tool({"verify", "--require-notarized", path + "!Steam.app"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, path + "!Steam.app: valid\n");
  auto missing = tool({"verify", path + "!Steam.app/nothing"});
  EXPECT_EQ(missing.status, 2);
  // The Applications alias next to the app is listed, never followed.
  const std::string sparkle = samplePath("dmg/sparkle_SparkleTestCodeSignApp.dmg");
  auto listed = tool({"verify", "-v", sparkle});
  EXPECT_NE(listed.out.find(sparkle + "!Applications: skipped (symbolic link)\n"), std::string::npos) << listed.out;
}

// One byte of the app's executable changed inside an unsigned image: the image says nothing, the
// app's own signature finds it. The image is rewritten raw, so the byte is found by the test's own
// reading of the volume.
TEST_F(DiskImageFixture, TamperedContentsOfAnUnsignedImageAreFound) {
  qc::UdifDisk source(samplePath("dmg/steam_not_signed.dmg"), uint64_t(1) << 30);
  Bytes disk(source.size());
  source.read(0, disk.data(), disk.size());
  std::vector<qc::Partition> parts;
  qc::readPartitions([&](uint64_t o, void* b, size_t n) { source.read(o, b, n); }, source.size(), &parts);
  ASSERT_EQ(parts.size(), 1u);
  qc::HfsVolume volume([&](uint64_t o, void* b, size_t n) { source.read(o, b, n); }, parts[0].offset,
                       parts[0].length);
  uint64_t at = 0;
  uint32_t blockSize = 0;
  {
    uint8_t h[512];
    source.read(parts[0].offset + 1024, h, sizeof h);
    blockSize = uint32_t(h[40]) << 24 | uint32_t(h[41]) << 16 | uint32_t(h[42]) << 8 | h[43];
  }
  for (const qc::HfsItem& item : volume.list(100000))
    if (item.path == "Steam.app/Contents/MacOS/steam_osx") at = parts[0].offset + item.data.extents.at(0).first * blockSize;
  ASSERT_NE(at, 0u);
  const std::string intact = save("intact.dmg", qvtest::rawImageOf(disk));
  disk[at + 5000] ^= 1;  // inside the first code page
  const std::string tampered = save("tampered.dmg", qvtest::rawImageOf(disk));

  auto good = tool({"verify", intact});
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_NE(good.out.find(intact + "!Steam.app: valid\n"), std::string::npos) << good.out;
  auto bad = tool({"verify", "--json", tampered});
  EXPECT_EQ(bad.status, 1) << bad.err;
  const std::vector<Json> objects = jsonLines(bad.out);
  EXPECT_EQ(objects.front()["signed"], false);
  EXPECT_EQ(objects.back()["path"], tampered + "!Steam.app");
  EXPECT_EQ(objects.back()["status"], -67061) << objects.back();
}

// What cannot be read inside an image is an error for the contents; the image's own verdict is
// still given.
TEST_F(DiskImageFixture, UnreadableContentsAreAnError) {
  const std::string lzfse = save("lzfse.dmg", qvtest::makeImage({{0x80000007, 0, 8, Bytes(4096, 7)}}, 8));
  auto r = tool({"verify", lzfse});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, lzfse + ": not signed\n");
  EXPECT_NE(r.err.find(lzfse + ": LZFSE chunk at sectors 0-7 of \"whole disk & more\" is compressed with LZFSE, which is not read"),
            std::string::npos)
      << r.err;
  const std::string fat = samplePath("dmg/aprs_example.dmg");
  auto f = tool({"verify", fat});
  EXPECT_EQ(f.status, 2);
  EXPECT_EQ(f.out, fat + ": not signed\n");
  // The image's disk is held to --archive-limit.
  auto limited = tool({"verify", "--archive-limit", "1M", samplePath("dmg/steam.dmg")});
  EXPECT_EQ(limited.status, 2);
  EXPECT_NE(limited.err.find("is over the limit of 1048576 bytes"), std::string::npos) << limited.err;
}

// A volume the test writes, inside an image: a script signed ad hoc through its extended
// attributes arrives with them under each of its names and where the volume keeps it compressed;
// a changed copy with the same attributes does not pass. A file compressed in a kind not read
// makes the contents an error naming it; the image's own verdict is still given.
TEST_F(DiskImageFixture, HardLinkedAndCompressedFilesArriveWithTheirAttributes) {
  const std::string script = dir_ / "tool";
  qvtest::writeFile(script, "#!/bin/sh\necho signed\n", 0755);
  auto signing = tool({"sign", "--xattr", script});
  ASSERT_EQ(signing.status, 0) << signing.err;
  std::vector<qvtest::hfs::Attribute> signature;
  for (const char* name : {"com.apple.cs.CodeDirectory", "com.apple.cs.CodeRequirements", "com.apple.cs.CodeSignature"}) {
    std::string value(4096, '\0');
    const ssize_t n = ::getxattr(script.c_str(), ("user." + std::string(name)).c_str(), value.data(), value.size());
    ASSERT_GE(n, 0) << name;
    value.resize(size_t(n));
    signature.push_back({name, value});
  }
  const std::string data = qvtest::readFile(script);
  std::string changed = data;
  changed[12] ^= 1;
  using Item = qvtest::hfs::Item;
  auto signedFile = [&](const std::string& path, const std::string& content, uint32_t compression) {
    Item it;
    it.path = path;
    it.data = content;
    it.mode = 0755;
    it.compression = compression;
    it.attributes = signature;
    return it;
  };
  Item folder, alias;
  folder.kind = Item::folder;
  folder.path = "bin";
  folder.mode = 0755;
  alias.kind = Item::hardLink;
  alias.path = "tool-alias";
  alias.linkTo = "bin/tool";
  const std::vector<Item> items = {folder,
                                   signedFile("bin/tool", data, 0),
                                   alias,
                                   signedFile("bin/zipped", data, 4),
                                   signedFile("bin/inline", data, 3),
                                   signedFile("bin/changed", changed, 0)};
  const std::string image = save("volume.dmg", qvtest::rawImageOf(qvtest::hfs::makeVolume(items)));
  auto r = tool({"verify", "-v", image});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, image + ": not signed\n" + image + "!bin/changed: " + kBroken + "\n" + image + "!bin/inline: valid\n" +
                       image + "!bin/tool: valid\n" + image + "!bin/zipped: valid\n" + image + "!tool-alias: valid\n")
      << r.err;

  const std::string lzvn = save("lzvn.dmg", qvtest::rawImageOf(qvtest::hfs::makeVolume({folder, signedFile("bin/lzvn", data, 7)})));
  r = tool({"verify", "-v", lzvn});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, lzvn + ": not signed\n");
  EXPECT_NE(r.err.find("\"bin/lzvn\" is compressed in a kind not read here (7)"), std::string::npos) << r.err;
}

}  // namespace
