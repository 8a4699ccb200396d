// Every bundle of the shared corpus gets the verdict its inventory gives, every nested code object
// inside the valid ones verifies on its own, and one tampering makes each intact bundle invalid.
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>

#include <functional>

#include "codesign/staticcode.h"
#include "support/bundlefix.h"
#include "support/qvtest.h"

using namespace qv::cs;
using qvtest::ScratchDir;

namespace {

constexpr uint32_t kFlags = kSecCSCheckAllArchitectures | kSecCSCheckNestedCode | kSecCSStrictValidate;

using qvtest::corpusPath;

OSStatus verify(const std::string& path) {
  std::string detail;
  OSStatus s = checkStaticValidity(path, kFlags, &detail);
  if (s != 0) std::printf("  %s -> %d (%s)\n", path.c_str(), s, detail.c_str());
  return s;
}

// `code` is the inventory's verdict, checked on a scratch copy whose symbolic links are restored
// (the corpus as delivered here keeps each link as a small file holding its target text);
// `inPlace` is what the delivered bytes themselves give: where a framework's links are lost, its
// top level is a flat folder whose "executable" is that link-text file, which is unsigned.
struct Verdict {
  const char* path;
  OSStatus code;
  OSStatus inPlace;
};

const std::vector<Verdict> kBundles = {
    {"sparkle-DevSignedApp/DevSignedApp.app", 0, 0},
    {"sparkle-DevSignedAppVersion2/DevSignedAppVersion2.app", 0, 0},
    {"sparkle-SUUpdateValidatorTest/CodeSignedBoth.bundle", 0, 0},
    {"sparkle-SUUpdateValidatorTest/CodeSignedBothNew.bundle", 0, 0},
    {"sparkle-SUUpdateValidatorTest/CodeSignedOnly.bundle", 0, 0},
    {"sparkle-SUUpdateValidatorTest/CodeSignedOnlyNew.bundle", 0, 0},
    {"sparkle-SUUpdateValidatorTest/CodeSignedOldED.bundle", 0, 0},
    {"sparkle-SUUpdateValidatorTest/CodeSignedInvalid.bundle", err::infoPlistFailed, err::infoPlistFailed},
    {"sparkle-SUUpdateValidatorTest/CodeSignedInvalidOnly.bundle", err::infoPlistFailed, err::infoPlistFailed},
    {"sparkle-SUUpdateValidatorTest/None.bundle", err::unsigned_, err::unsigned_},
    {"sparkle-SUUpdateValidatorTest/EDOnly.bundle", err::unsigned_, err::unsigned_},
    {"sparkle-SUUpdateValidatorTest/DSAOnly.bundle", err::unsigned_, err::unsigned_},
    {"sparkle-SUUpdateValidatorTest/Both.bundle", err::unsigned_, err::unsigned_},
    {"sparkle-SparkleTestCodeSignApp-unsigned/SparkleTestCodeSignApp.app", err::unsigned_, err::unsigned_},
    {"captin-1.2.1/Captin.app", 0, err::unsigned_},
    {"itunesvolumecontrol-1.6.0/iTunes Volume Control.app", 0, err::unsigned_},
    {"itunesvolumecontrol-1.5.3-nosymlinks/iTunes Volume Control.app", err::badResource, err::badResource},
};

// Paths of the nested code a bundle's CodeResources seals (entries carrying a requirement).
std::vector<std::string> nestedCode(const std::string& resourceBase) {
  std::vector<std::string> out;
  std::string bytes = qvtest::readFile(resourceBase + "/_CodeSignature/CodeResources");
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (!root) return out;
  if (plist_t files = plist_dict_get_item(root, "files2")) {
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(files, &it);
    char* key = nullptr;
    plist_t val = nullptr;
    for (plist_dict_next_item(files, it, &key, &val); key; plist_dict_next_item(files, it, &key, &val)) {
      if (plist_get_node_type(val) == PLIST_DICT && plist_dict_get_item(val, "requirement"))
        out.push_back(resourceBase + "/" + key);
      free(key);
      key = nullptr;
    }
    free(it);
  }
  plist_free(root);
  return out;
}

std::string resourceBaseOf(const std::string& code) {
  struct stat st;
  if (::stat((code + "/Contents").c_str(), &st) == 0) return code + "/Contents";
  if (::stat((code + "/Versions/Current").c_str(), &st) == 0) return code + "/Versions/Current";
  return code;
}

}  // namespace

TEST(BundleCorpus, VerdictsMatchTheInventory) {
  for (const auto& v : kBundles) {
    SCOPED_TRACE(v.path);
    ScratchDir s;
    EXPECT_EQ(verify(qvtest::copyCorpusItem(corpusPath(v.path), s.path())), v.code);
    EXPECT_EQ(verify(corpusPath(v.path)), v.inPlace);
  }
}

TEST(BundleCorpus, NestedCodeVerifiesOnItsOwn) {
  size_t checked = 0;
  std::function<void(const std::string&)> visit = [&](const std::string& code) {
    for (const auto& nested : nestedCode(resourceBaseOf(code))) {
      SCOPED_TRACE(nested);
      EXPECT_EQ(verify(nested), 0);
      ++checked;
      struct stat st;
      if (::stat(nested.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) visit(nested);
    }
  };
  ScratchDir s;
  for (const auto& v : kBundles)
    if (v.code == 0) visit(qvtest::copyCorpusItem(corpusPath(v.path), s.path()));
  // Captin alone seals a framework and a plug-in; iTunes Volume Control a framework.
  EXPECT_GE(checked, 3u);
}

// One change to a copy of each valid bundle: an added file inside Contents, and an edited Info.plist.
TEST(BundleCorpus, TamperedCopiesAreInvalid) {
  for (const auto& v : kBundles) {
    if (v.code != 0) continue;
    SCOPED_TRACE(v.path);
    for (int which = 0; which < 2; ++which) {
      ScratchDir s;
      std::string copy = qvtest::copyCorpusItem(corpusPath(v.path), s.path());
      ASSERT_EQ(verify(copy), 0) << "the intact copy";
      if (which == 0) {
        qvtest::writeFile(copy + "/Contents/added.txt", "not sealed");
        EXPECT_EQ(verify(copy), err::badResource);
      } else {
        std::string info = qvtest::readFile(copy + "/Contents/Info.plist");
        qvtest::writeFile(copy + "/Contents/Info.plist", info + "\n");
        EXPECT_EQ(verify(copy), err::infoPlistFailed);
      }
    }
  }
}
