// Verdicts on real signatures made by Apple's tools (the shared corpus, read in place).
#include <gtest/gtest.h>

#include <string>

#include "codesign/staticcode.h"
#include "support/qvtest.h"

using namespace qv::cs;

namespace {

const uint32_t kFlags = kSecCSCheckAllArchitectures | kSecCSCheckNestedCode | kSecCSStrictValidate;
using qvtest::corpusPath;

class CorpusStandalone : public ::testing::TestWithParam<const char*> {};

TEST_P(CorpusStandalone, ValidAsInventoryStates) {
  std::string detail;
  EXPECT_EQ(checkStaticValidity(corpusPath(GetParam()), kFlags, &detail), 0) << detail;
}

INSTANTIATE_TEST_SUITE_P(
    Santa, CorpusStandalone,
    ::testing::Values("santa-allowed_cdhash/allowed_cdhash", "santa-yikes-universal_adhoc/yikes-universal_adhoc",
                      "santa-yikes-universal_signed/yikes-universal_signed",
                      "santa-cert_hash_allowed_signingid_blocked/cert_hash_allowed_signingid_blocked",
                      "santa-goodcert/goodcert"));

// Data-only bundles sign their Info.plist as a generic "main executable" with the components as
// files in _CodeSignature (SHA-1 CD in slot 0, SHA-256 alternate in CodeRequirements-1). The core
// stage of such a code object is ours; the resource stage belongs to the bundle layer.
struct DetachedCase {
  const char* bundle;
  OSStatus expected;
};

class CorpusDetached : public ::testing::TestWithParam<DetachedCase> {};

TEST_P(CorpusDetached, CoreVerdict) {
  const std::string contents =
      corpusPath(std::string("sparkle-SUUpdateValidatorTest/") + GetParam().bundle + "/Contents");
  RepOptions options;
  options.infoPlistPath = contents + "/Info.plist";
  options.signatureDir = contents + "/_CodeSignature";
  options.resourceBase = contents;
  OSStatus s = 0;
  std::string detail;
  try {
    auto code = CodeFile::open(contents + "/Info.plist", options);
    auto infos = code->validateSlices(true);
    if (GetParam().expected == 0) {
      EXPECT_TRUE(infos[0].adhoc());
      EXPECT_EQ(infos[0].hashTypes, (std::vector<uint8_t>{1, 2}));
      EXPECT_EQ(infos[0].bestHashType, 2);
      EXPECT_TRUE(infos[0].resourceSlotBound);
    }
  } catch (const std::exception& e) {
    s = statusOf(e, &detail);
  }
  EXPECT_EQ(s, GetParam().expected) << detail;
}

INSTANTIATE_TEST_SUITE_P(
    Sparkle, CorpusDetached,
    ::testing::Values(DetachedCase{"CodeSignedBoth.bundle", 0}, DetachedCase{"CodeSignedBothNew.bundle", 0},
                      DetachedCase{"CodeSignedOnly.bundle", 0}, DetachedCase{"CodeSignedOnlyNew.bundle", 0},
                      DetachedCase{"CodeSignedOldED.bundle", 0},
                      DetachedCase{"CodeSignedInvalid.bundle", err::infoPlistFailed},
                      DetachedCase{"CodeSignedInvalidOnly.bundle", err::infoPlistFailed},
                      DetachedCase{"None.bundle", err::unsigned_}, DetachedCase{"Both.bundle", err::unsigned_}));

// Main executables of signed bundles: with the bundle's Info.plist as slot 1 and its resource
// base named, the core stage of every slice passes (CMS, SHA-1 + SHA-256 CDs, entitlements).
struct BundleExecutableCase {
  const char* name;
  const char* executable;
  const char* infoPlist;
};

class CorpusBundleExecutable : public ::testing::TestWithParam<BundleExecutableCase> {};

TEST_P(CorpusBundleExecutable, CoreValidWithBundleInfoPlist) {
  const auto& c = GetParam();
  const std::string plist = corpusPath(c.infoPlist);
  RepOptions options;
  options.infoPlistPath = plist;
  options.resourceBase = plist.substr(0, plist.rfind('/'));
  OSStatus s = 0;
  std::string detail;
  try {
    auto code = CodeFile::open(corpusPath(c.executable), options);
    ASSERT_TRUE(code->isMachO());
    auto infos = code->validateSlices(true);
    EXPECT_FALSE(infos[0].adhoc());
    EXPECT_FALSE(infos[0].chain.empty());
    EXPECT_TRUE(infos[0].resourceSlotBound);
    code->validateStrict(infos[0]);
  } catch (const std::exception& e) {
    s = statusOf(e, &detail);
  }
  EXPECT_EQ(s, 0) << detail;
  // The path of a bundle's main executable stands for the whole bundle (as the bundle loader
  // recognises it), so it gets the bundle's verdict.
  const std::string exe = corpusPath(c.executable);
  const std::string bundle = exe.substr(0, exe.rfind("/Contents/MacOS/"));
  EXPECT_EQ(checkStaticValidity(exe, kFlags), checkStaticValidity(bundle, kFlags));
}

INSTANTIATE_TEST_SUITE_P(
    Apps, CorpusBundleExecutable,
    ::testing::Values(
        BundleExecutableCase{"dev_signed_app", "sparkle-DevSignedApp/DevSignedApp.app/Contents/MacOS/SignedApp",
                             "sparkle-DevSignedApp/DevSignedApp.app/Contents/Info.plist"},
        BundleExecutableCase{"captin", "captin-1.2.1/Captin.app/Contents/MacOS/Captin",
                             "captin-1.2.1/Captin.app/Contents/Info.plist"},
        BundleExecutableCase{
            "sparkle_sha1_sha256", "captin-1.2.1/Captin.app/Contents/Frameworks/Sparkle.framework/Versions/A/Sparkle",
            "captin-1.2.1/Captin.app/Contents/Frameworks/Sparkle.framework/Versions/A/Resources/Info.plist"},
        BundleExecutableCase{"itunes_volume_control",
                             "itunesvolumecontrol-1.6.0/iTunes Volume Control.app/Contents/MacOS/iTunes Volume Control",
                             "itunesvolumecontrol-1.6.0/iTunes Volume Control.app/Contents/Info.plist"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CorpusStandaloneFile, InfoPlistAloneHasNoSignature) {
  // The same Info.plist validated as a standalone file finds no extended attributes.
  EXPECT_EQ(checkStaticValidity(corpusPath("sparkle-SUUpdateValidatorTest/CodeSignedBoth.bundle/Contents/Info.plist"),
                                kFlags),
            err::unsigned_);
}

TEST(CorpusCreation, PathErrors) {
  EXPECT_EQ(checkStaticValidity(corpusPath("does-not-exist"), kFlags), err::staticCodeNotFound);
  EXPECT_EQ(checkStaticValidity(corpusPath("santa-goodcert/goodcert/x"), kFlags), err::errnoBase + ENOTDIR);
  EXPECT_EQ(checkStaticValidity(corpusPath("santa-goodcert"), kFlags), err::badBundleFormat);
}

}  // namespace
