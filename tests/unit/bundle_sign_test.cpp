// The bundle signer through the library: envelopes the strict checks refuse (version 1 only,
// custom omit rules), certificate signatures on nested code and what binds them, data-only
// bundles, and the _CodeSignature layout of a detached signature.
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "codesign/staticcode.h"
#include "platform/security.h"
#include "signing/bundlesigner.h"
#include "signing/resource_builder.h"
#include "support/bundlefix.h"
#include "support/pki.h"

using namespace qv::cs;

namespace {

constexpr uint32_t kFlags = kSecCSCheckAllArchitectures | kSecCSCheckNestedCode | kSecCSStrictValidate;

OSStatus verify(const std::string& path) {
  std::string detail;
  OSStatus s = checkStaticValidity(path, kFlags, &detail);
  if (s != 0) std::printf("  %s -> %d (%s)\n", path.c_str(), s, detail.c_str());
  return s;
}

std::string infoPlist(const std::string& exe, const std::string& id) {
  return qvtest::infoPlistXml({{"CFBundleExecutable", exe}, {"CFBundleIdentifier", id}});
}

// An app with an ELF main executable and a nested plug-in bundle (ELF too).
std::string makeApp(const std::string& dir) {
  std::string app = dir + "/Demo.app";
  qvtest::writeFile(app + "/Contents/Info.plist", infoPlist("Demo", "com.quorvel.demo"));
  qvtest::writeFile(app + "/Contents/MacOS/Demo", qvtest::readFile(QV_TEST_HOST), 0755);
  qvtest::writeFile(app + "/Contents/Resources/a.txt", "alpha\n");
  qvtest::writeFile(app + "/Contents/Resources/secret/s.txt", "hidden\n");
  qvtest::writeFile(app + "/Contents/PlugIns/Ext.plugin/Contents/Info.plist", infoPlist("Ext", "com.quorvel.ext"));
  qvtest::writeFile(app + "/Contents/PlugIns/Ext.plugin/Contents/MacOS/Ext", qvtest::readFile(QV_TEST_HOST), 0755);
  return app;
}

BundleSignOptions adhocDeep() {
  BundleSignOptions o;
  o.deep = true;
  return o;
}

}  // namespace

TEST(BundleSign, EnvelopesStrictValidationRefuses) {
  {
    qvtest::ScratchDir s;
    std::string app = makeApp(s.path());
    BundleSignOptions o = adhocDeep();
    o.writeV2 = false;
    signBundle(app, o);
    EXPECT_EQ(verify(app), err::weakResourceEnvelope);
  }
  {
    qvtest::ScratchDir s;
    std::string app = makeApp(s.path());
    plist_t rules = defaultResourceRules(true, false, "Resources/");
    plist_dict_set_item(rules, "^Resources/secret/", plist_new_bool(0));
    BundleSignOptions o = adhocDeep();
    o.customRules2 = rules;
    signBundle(app, o);
    plist_free(rules);
    EXPECT_EQ(verify(app), err::weakResourceRules);
  }
}

TEST(BundleSign, CertificateSignedNestedCodeIsBoundByIdentity) {
  const auto& pki = qvtest::testPki();
  qvtest::ScratchDir s;
  std::string app = makeApp(s.path());
  BundleSignOptions o = adhocDeep();
  o.sign.identity = &pki.leaf.signing;
  signBundle(app, o);
  ASSERT_EQ(verify(app), 0);
  std::string seal = qvtest::readFile(app + "/Contents/_CodeSignature/CodeResources");
  EXPECT_NE(seal.find("identifier \"com.quorvel.ext\" and certificate root = H\""), std::string::npos) << seal;

  // Re-signed with the same identity after a change of its own: the seal's requirement still holds.
  std::string plugin = app + "/Contents/PlugIns/Ext.plugin";
  qvtest::writeFile(plugin + "/Contents/Resources/new.txt", "added later\n");
  BundleSignOptions same;
  same.sign.identity = &pki.leaf.signing;
  signBundle(plugin, same);
  EXPECT_EQ(verify(plugin), 0);
  EXPECT_EQ(verify(app), 0);

  // Re-signed by another signer: valid on its own, but not what the parent sealed.
  BundleSignOptions other;
  other.sign.identity = &pki.selfSigned.signing;
  signBundle(plugin, other);
  EXPECT_EQ(verify(plugin), 0);
  EXPECT_EQ(verify(app), err::badNestedCode);
}

TEST(BundleSign, NestedCodeMustBeSignedUnlessDeep) {
  qvtest::ScratchDir s;
  std::string app = makeApp(s.path());
  try {
    signBundle(app, BundleSignOptions{});
    ADD_FAILURE() << "an unsigned plug-in was sealed";
  } catch (const CSError& e) {
    EXPECT_EQ(e.code(), err::unsigned_);
  }
  signBundle(app + "/Contents/PlugIns/Ext.plugin", BundleSignOptions{});
  signBundle(app, BundleSignOptions{});
  EXPECT_EQ(verify(app), 0);
}

TEST(BundleSign, DataOnlyBundleAndResigning) {
  qvtest::ScratchDir s;
  std::string b = s / "Data.bundle";
  qvtest::writeFile(b + "/Contents/Info.plist", qvtest::infoPlistXml({{"CFBundleIdentifier", "com.quorvel.data"}}));
  qvtest::writeFile(b + "/Contents/Resources/key.pem", "-----BEGIN-----\n");
  BundleSignOptions o;
  o.sign.hashTypes = {1, 2};
  signBundle(b, o);
  EXPECT_EQ(verify(b), 0);
  // The Info.plist is the signed "executable"; its components are files next to CodeResources.
  for (const char* name :
       {"CodeDirectory", "CodeRequirements", "CodeRequirements-1", "CodeSignature", "CodeResources"}) {
    struct stat st;
    EXPECT_EQ(::stat((b + "/Contents/_CodeSignature/" + name).c_str(), &st), 0) << name;
  }
  // Signing again with fewer hash types leaves no stale component behind.
  signBundle(b, BundleSignOptions{});
  struct stat st;
  EXPECT_NE(::stat((b + "/Contents/_CodeSignature/CodeRequirements-1").c_str(), &st), 0);
  EXPECT_EQ(verify(b), 0);
  qvtest::writeFile(b + "/Contents/Info.plist", qvtest::infoPlistXml({{"CFBundleIdentifier", "com.quorvel.other"}}));
  EXPECT_EQ(verify(b), err::infoPlistFailed);
}

TEST(BundleSign, PathToTheMainExecutableMeansTheBundle) {
  qvtest::ScratchDir s;
  std::string app = makeApp(s.path());
  signBundle(app, adhocDeep());
  EXPECT_EQ(verify(app + "/Contents/MacOS/Demo"), 0);
  qvtest::writeFile(app + "/Contents/Resources/a.txt", "changed\n");
  EXPECT_EQ(verify(app + "/Contents/MacOS/Demo"), err::badResource);
}

// The installer reaches the library through the platform's static-code calls; their error values
// are in the OSStatus domain with the library's code and description.
static std::optional<qv::Error> platformCheck(const std::string& path) {
  qv::StaticCode* code = nullptr;
  auto url = qv::Path::fileURLWithPath(path);
  if (!url) return qv::osStatusError(err::internalError);
  int32_t status = qv::secStaticCodeCreateWithPath(*url, qv::kSecCSDefaultFlags, &code);
  if (status != 0) return qv::osStatusError(status);
  std::optional<qv::Error> error;
  status = qv::secStaticCodeCheckValidityWithErrors(
      code, qv::kSecCSCheckAllArchitectures | qv::kSecCSCheckNestedCode | qv::kSecCSStrictValidate, nullptr, &error);
  qv::cfRelease(code);
  if (status != 0 && !error) error = qv::osStatusError(status);
  return error;
}

TEST(BundleSign, PlatformCheckGivesOSStatusErrors) {
  qvtest::ScratchDir s;
  std::string app = makeApp(s.path());
  signBundle(app, adhocDeep());
  EXPECT_FALSE(platformCheck(app).has_value());
  qvtest::writeFile(app + "/Contents/Resources/a.txt", "changed\n");
  auto error = platformCheck(app);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->domain, qv::ErrorDomain::osStatus);
  EXPECT_EQ(error->code, err::badResource);
  EXPECT_NE(error->description.find("（OSStatus -67054）"), std::string::npos) << error->description;
  auto missing = platformCheck(s / "Missing.app");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->code, err::staticCodeNotFound);
}

// CodeResources in forms the streaming reader leaves to libplist (a comment, character references,
// a binary list) is read whole instead: the bundle verifies as before, and its seals still hold.
TEST(BundleSign, CodeResourcesInOtherFormsStillSeal) {
  struct Form {
    const char* name;
    std::function<Bytes(Bytes)> edit;
  };
  auto text = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
  const Form forms[] = {
      {"comment",
       [&](Bytes b) {
         std::string t = text(b);
         t.insert(t.find("<dict>"), "<!-- written by hand -->\n");
         return Bytes(t.begin(), t.end());
       }},
      {"character reference",
       [&](Bytes b) {
         std::string t = text(b);
         const size_t at = t.find("<key>Resources/a.txt</key>");
         t.replace(t.find("a.txt", at), 1, "&#97;");
         return Bytes(t.begin(), t.end());
       }},
      {"binary",
       [](Bytes b) {
         plist_t p = nullptr;
         plist_from_xml(reinterpret_cast<const char*>(b.data()), uint32_t(b.size()), &p);
         char* bin = nullptr;
         uint32_t n = 0;
         plist_to_bin(p, &bin, &n);
         Bytes out(bin, bin + n);
         plist_to_bin_free(bin);
         plist_free(p);
         return out;
       }},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    qvtest::ScratchDir s;
    std::string app = makeApp(s.path());
    BundleSignOptions o = adhocDeep();
    o.editCodeResources = f.edit;
    signBundle(app, o);
    EXPECT_EQ(verify(app), 0);
    qvtest::writeFile(app + "/Contents/Resources/a.txt", "changed\n");
    EXPECT_EQ(verify(app), err::badResource);
  }
}
