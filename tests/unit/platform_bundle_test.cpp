// The platform's bundles: which folders are bundles, where the Info.plist is read from, its formats,
// and the values the tool reads from it.
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>

#include <cstdlib>

#include "platform/bundle.h"
#include "support/qvtest.h"

namespace qv {
namespace {

using qvtest::makeDirs;
using qvtest::plistString;
using qvtest::ScratchDir;
using qvtest::writeFile;
using qvtest::xmlPlist;

// Dereferences the Path without a check; every call here passes an absolute path inside the
// scratch folder.
std::optional<Bundle> open(const std::string& path) { return Bundle::bundleWithURL(*Path::fileURLWithPath(path)); }

// Turns XML plist text into the binary plist format through libplist: the XML is parsed into a
// node tree, written out as binary into a buffer libplist allocates, and both are freed once the
// bytes are copied. The length-taking string constructor keeps any NUL bytes of the binary form.
std::string binaryPlist(const std::string& xml) {
  plist_t node = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &node);
  char* bin = nullptr;
  uint32_t len = 0;
  plist_to_bin(node, &bin, &len);
  std::string out(bin, len);
  std::free(bin);
  plist_free(node);
  return out;
}

// A missing path or a plain file gives no bundle, while any existing folder, or a link to one,
// gives a bundle even without an Info.plist, which then has no dictionary, no identifier and no
// values.
TEST(PlatformBundle, OnlyExistingFoldersAreBundles) {
  ScratchDir d;
  writeFile(d / "file", "x");
  qvtest::makeSymlink(d.path(), d / "link-to-folder");
  EXPECT_FALSE(open(d / "missing"));
  EXPECT_FALSE(open(d / "file"));
  auto empty = open(d.path());
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->hasInfoDictionary());
  EXPECT_FALSE(empty->bundleIdentifier());
  EXPECT_EQ(empty->infoValue("CFBundleName").kind, InfoValue::Kind::absent);
  EXPECT_TRUE(open(d / "link-to-folder"));
}

TEST(PlatformBundle, InfoPlistInContentsOrFlatXmlOrBinary) {
  ScratchDir d;
  const std::string xml = xmlPlist({{"CFBundleIdentifier", plistString("com.example.one")}});
  makeDirs(d / "Deep.app/Contents");
  writeFile(d / "Deep.app/Contents/Info.plist", xml);
  makeDirs(d / "Flat.app");
  writeFile(d / "Flat.app/Info.plist", xml);
  makeDirs(d / "Binary.app/Contents");
  writeFile(d / "Binary.app/Contents/Info.plist", binaryPlist(xml));
  // Contents/Info.plist wins over a root one.
  makeDirs(d / "Both.app/Contents");
  writeFile(d / "Both.app/Contents/Info.plist", xml);
  writeFile(d / "Both.app/Info.plist", xmlPlist({{"CFBundleIdentifier", plistString("com.example.root")}}));
  // All four must read the same identifier; Both.app would read com.example.root if its root
  // Info.plist were taken.
  for (const char* name : {"Deep.app", "Flat.app", "Binary.app", "Both.app"}) {
    auto b = open(d / name);
    ASSERT_TRUE(b) << name;
    EXPECT_EQ(b->bundleIdentifier(), "com.example.one") << name;
  }
}

// Every case is still a bundle, since the folder exists; only its dictionary is missing. The
// truncated case keeps just the first 20 bytes of a valid binary plist, and the last two parse but
// hold no dictionary at their top.
TEST(PlatformBundle, NoDictionaryWhenMissingUnreadableOrNotADictionary) {
  ScratchDir d;
  const std::pair<const char*, std::string> cases[] = {
      {"empty file", ""},
      {"malformed XML", "<?xml version=\"1.0\"?><plist><dict><key>CFBundleIdentifier</key>"},
      {"garbage", "\x01\x02\x03 not a plist"},
      {"truncated binary", binaryPlist(xmlPlist({{"CFBundleIdentifier", plistString("x")}})).substr(0, 20)},
      {"an array", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>"},
      {"a string", "<?xml version=\"1.0\"?><plist version=\"1.0\"><string>x</string></plist>"},
  };
  // n gives each case a folder of its own, B0.app to B5.app.
  int n = 0;
  for (const auto& [what, content] : cases) {
    std::string b = d / ("B" + std::to_string(n++) + ".app");
    makeDirs(b + "/Contents");
    writeFile(b + "/Contents/Info.plist", content);
    auto bundle = open(b);
    ASSERT_TRUE(bundle) << what;
    EXPECT_FALSE(bundle->hasInfoDictionary()) << what;
    EXPECT_FALSE(bundle->bundleIdentifier()) << what;
  }
  // Info.plist as a FIFO must not block the reader.
  makeDirs(d / "Fifo.app/Contents");
  ASSERT_EQ(::mkfifo((d / "Fifo.app/Contents/Info.plist").c_str(), 0644), 0);
  // Nothing ever opens the FIFO for writing, so a reader that opened it in blocking mode would
  // wait here for good.
  EXPECT_FALSE(open(d / "Fifo.app")->hasInfoDictionary());
}

// Values come back by kind: strings, even empty ones, keep their text, integers and reals are both
// numbers, any other plist type is other, and a missing key is absent.
TEST(PlatformBundle, ValuesWithTheirKinds) {
  ScratchDir d;
  makeDirs(d / "A.app/Contents");
  writeFile(d / "A.app/Contents/Info.plist", xmlPlist({{"CFBundleIdentifier", "<integer>5</integer>"},
                                                       {"CFBundleName", plistString("My App")},
                                                       {"Empty", "<string></string>"},
                                                       {"Int", "<integer>42</integer>"},
                                                       {"Real", "<real>1.5</real>"},
                                                       {"Bool", "<true/>"},
                                                       {"Dict", "<dict/>"},
                                                       {"Array", "<array/>"},
                                                       {"Data", "<data>AAE=</data>"}}));
  auto b = open(d / "A.app");
  ASSERT_TRUE(b);
  // bundleIdentifier gives a value only for a string, and this one is an integer.
  EXPECT_FALSE(b->bundleIdentifier()) << "a number is no identifier";
  EXPECT_EQ(b->infoValue("CFBundleName").kind, InfoValue::Kind::string);
  EXPECT_EQ(b->infoValue("CFBundleName").text, "My App");
  EXPECT_EQ(b->infoValue("Empty").kind, InfoValue::Kind::string);
  EXPECT_EQ(b->infoValue("Empty").text, "");
  EXPECT_EQ(b->infoValue("Int").kind, InfoValue::Kind::number);
  EXPECT_EQ(b->infoValue("Real").kind, InfoValue::Kind::number);
  for (const char* key : {"Bool", "Dict", "Array", "Data"})
    EXPECT_EQ(b->infoValue(key).kind, InfoValue::Kind::other) << key;
  EXPECT_EQ(b->infoValue("Missing").kind, InfoValue::Kind::absent);
  EXPECT_EQ(b->infoValue("cfbundlename").kind, InfoValue::Kind::absent) << "keys are case-sensitive";
}

}  // namespace
}  // namespace qv
