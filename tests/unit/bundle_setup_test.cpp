// How a directory is read as a bundle: layouts, the main executable, and the strict structure
// errors recorded while opening it. No signatures are involved here.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "codesign/blobs.h"
#include "codesign/bundle.h"
#include "support/bundlefix.h"

using namespace qv::cs;
using qvtest::infoPlistXml;
using qvtest::makeDirs;
using qvtest::makeSymlink;
using qvtest::ScratchDir;
using qvtest::writeFile;

namespace {

// Turns the CSError that openBundle throws into its status, with 0 when opening succeeds, so cases
// can compare codes; other exception types are not caught.
OSStatus openCode(const std::string& dir) {
  try {
    openBundle(dir);
    return 0;
  } catch (const CSError& e) {
    return e.code();
  }
}

std::string machoHeader() {
  // A 64-bit little-endian MH_EXECUTE header, enough for the Mach-O sniff.
  std::string h(32, '\0');
  // Only the magic and the file type are set; the CPU fields and everything after stay zero, since
  // the sniff needs no more.
  h[0] = '\xcf';
  h[1] = '\xfa';
  h[2] = '\xed';
  h[3] = '\xfe';
  h[12] = 2;
  return h;
}

// The payload starts with an ELF marker rather than a Mach-O magic, so the main executable is
// found but not taken as Mach-O; the Info.plist names the same file the helper writes.
void makeApp(const std::string& app, const std::string& exe = "App") {
  writeFile(app + "/Contents/Info.plist", infoPlistXml({{"CFBundleExecutable", exe}}));
  writeFile(app + "/Contents/MacOS/" + exe,
            "\x7f"
            "ELF payload",
            0755);
}

// A versioned framework as the linker tools lay it out: Versions/A, Current -> A, top-level links.
void makeFramework(const std::string& fw, const std::string& name = "Kit") {
  writeFile(fw + "/Versions/A/Resources/Info.plist", infoPlistXml({{"CFBundleExecutable", name}}));
  writeFile(fw + "/Versions/A/" + name, machoHeader(), 0755);
  // Current holds the bare relative name "A", and the top-level links go through Versions/Current,
  // which is the shape the structure checks accept without recording anything.
  makeSymlink("A", fw + "/Versions/Current");
  makeSymlink("Versions/Current/" + name, fw + "/" + name);
  makeSymlink("Versions/Current/Resources", fw + "/Resources");
}

}  // namespace

TEST(BundleSetup, DeepApplication) {
  ScratchDir s;
  makeApp(s / "A.app");
  writeFile(s / "A.app/.DS_Store", "x");
  // Both .DS_Store and the carriage-return-named "Icon" file at the bundle root are tolerated, as
  // the empty recorded set below shows.
  writeFile(s / "A.app/Icon\r", "");
  // The trailing slash is dropped: the bundle's path is the same as it is without the slash.
  Bundle b = openBundle(s / "A.app/");
  EXPECT_EQ(b.layout, BundleLayout::deep);
  EXPECT_EQ(b.path, s / "A.app");
  EXPECT_EQ(b.resourceBase, s / "A.app/Contents");
  EXPECT_EQ(b.resourcesDirRel, "Resources/");
  EXPECT_EQ(b.infoPlist, s / "A.app/Contents/Info.plist");
  EXPECT_EQ(b.mainExecutable, s / "A.app/Contents/MacOS/App");
  EXPECT_EQ(b.mainExecutableRel, "MacOS/App");
  EXPECT_EQ(b.mainKind, MainKind::executable);
  // The executable exists and is used, but its ELF marker keeps it from being sniffed as Mach-O.
  EXPECT_FALSE(b.mainIsMachO);
  EXPECT_EQ(b.metaDir, s / "A.app/Contents/_CodeSignature");
  EXPECT_TRUE(b.recorded.empty());
  EXPECT_EQ(infoString(b, "CFBundleExecutable").value_or(""), "App");
}

// The cases trace the name lookup: CFBundleExecutable, then NSExecutable when the former is empty,
// then the bundle name without its extension ("Named" from Named.app). Each name is looked for in
// Contents/MacOS, then Contents, then the bundle root. When the named item is missing or is a
// folder, the Info.plist becomes the main item; a MainHTML key chooses the HTML file under
// Contents even though a MacOS executable also exists.
TEST(BundleSetup, ExecutableNameAndSearchOrder) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> keys;
    std::vector<std::string> files;  // relative to the bundle
    MainKind kind;
    std::string main;  // relative to the bundle
  };
  const std::vector<Case> cases = {
      {"CFBundleExecutable in MacOS",
       {{"CFBundleExecutable", "Tool"}},
       {"Contents/MacOS/Tool"},
       MainKind::executable,
       "Contents/MacOS/Tool"},
      {"NSExecutable when CFBundleExecutable is empty",
       {{"CFBundleExecutable", ""}, {"NSExecutable", "Old"}},
       {"Contents/MacOS/Old"},
       MainKind::executable,
       "Contents/MacOS/Old"},
      {"bundle name without extension", {}, {"Contents/MacOS/Named"}, MainKind::executable, "Contents/MacOS/Named"},
      {"Contents before the root",
       {{"CFBundleExecutable", "T"}},
       {"Contents/T", "T"},
       MainKind::executable,
       "Contents/T"},
      {"the bundle root last", {{"CFBundleExecutable", "T"}}, {"T"}, MainKind::executable, "T"},
      {"named file missing: Info.plist stands in",
       {{"CFBundleExecutable", "Gone"}},
       {"Contents/MacOS/Other"},
       MainKind::infoPlist,
       "Contents/Info.plist"},
      {"a directory is no executable",
       {{"CFBundleExecutable", "Dir"}},
       {"Contents/MacOS/Dir/x"},
       MainKind::infoPlist,
       "Contents/Info.plist"},
      {"MainHTML widget",
       {{"MainHTML", "index.html"}},
       {"Contents/index.html", "Contents/MacOS/Named"},
       MainKind::html,
       "Contents/index.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir s;
    std::string app = s / "Named.app";
    writeFile(app + "/Contents/Info.plist", infoPlistXml(c.keys));
    // Each listed file gets mode 0755; a path such as "Contents/MacOS/Dir/x" makes Dir a folder
    // rather than a file.
    for (const auto& f : c.files) writeFile(app + "/" + f, "x", 0755);
    Bundle b = openBundle(app);
    EXPECT_EQ(b.mainKind, c.kind);
    EXPECT_EQ(b.mainExecutable, app + "/" + c.main);
  }
}

TEST(BundleSetup, CreationErrors) {
  ScratchDir s;
  // Nothing to sign at all.
  makeDirs(s / "Empty.app/Contents/Resources");
  // A Contents folder with neither an Info.plist nor an executable leaves nothing to sign.
  EXPECT_EQ(openCode(s / "Empty.app"), err::badBundleFormat);
  // MainHTML must be a string.
  writeFile(
      s / "Widget.wdgt/Info.plist",
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>MainHTML</key><integer>3</integer></dict></plist>");
  // The MainHTML value here is an integer, which is refused at creation rather than recorded.
  EXPECT_EQ(openCode(s / "Widget.wdgt"), err::badBundleFormat);
  // A path that does not exist reports that no code was found, not a format error.
  EXPECT_EQ(openCode(s / "missing.app"), err::staticCodeNotFound);
  // Installer packages: exactly one .dist file.
  writeFile(s / "One.pkg/Contents/Resources/a.dist", "<installer/>");
  // With exactly one .dist file under Contents/Resources, that file is the main item even though
  // there is no Info.plist; a second .dist file makes the choice impossible.
  Bundle one = openBundle(s / "One.pkg");
  EXPECT_EQ(one.mainKind, MainKind::dist);
  EXPECT_EQ(one.mainExecutable, s / "One.pkg/Contents/Resources/a.dist");
  writeFile(s / "Two.pkg/Contents/Resources/a.dist", "<installer/>");
  writeFile(s / "Two.pkg/Contents/Resources/b.dist", "<installer/>");
  EXPECT_EQ(openCode(s / "Two.pkg"), err::badBundleFormat);
}

// An Info.plist at the top makes the layout flat: the resource base is the bundle itself, the
// resources prefix is empty, and the signature folder sits at the bundle's top.
TEST(BundleSetup, FlatAndMachOSniff) {
  ScratchDir s;
  writeFile(s / "Flat.bundle/Info.plist", infoPlistXml({{"CFBundleExecutable", "flat"}}));
  writeFile(s / "Flat.bundle/flat", machoHeader(), 0755);
  Bundle b = openBundle(s / "Flat.bundle");
  EXPECT_EQ(b.layout, BundleLayout::flat);
  EXPECT_EQ(b.resourceBase, s / "Flat.bundle");
  EXPECT_EQ(b.resourcesDirRel, "");
  EXPECT_EQ(b.mainExecutableRel, "flat");
  EXPECT_TRUE(b.mainIsMachO);
  EXPECT_EQ(b.metaDir, s / "Flat.bundle/_CodeSignature");
}

// Root and resource base move to the version that Current names, and every relative path is
// measured from there: "Kit" rather than "Versions/A/Kit".
TEST(BundleSetup, VersionedFrameworkIsRebasedAtTheCurrentVersion) {
  ScratchDir s;
  std::string fw = s / "Kit.framework";
  makeFramework(fw);
  makeSymlink("Versions/Current/module.map", fw + "/module.map");
  writeFile(fw + "/Versions/A/module.map", "module Kit {}");
  Bundle b = openBundle(fw);
  EXPECT_EQ(b.layout, BundleLayout::versionedFramework);
  EXPECT_EQ(b.root, fw + "/Versions/A");
  EXPECT_EQ(b.resourceBase, fw + "/Versions/A");
  EXPECT_EQ(b.resourcesDirRel, "Resources/");
  EXPECT_EQ(b.infoPlist, fw + "/Versions/A/Resources/Info.plist");
  EXPECT_EQ(b.mainExecutable, fw + "/Versions/A/Kit");
  EXPECT_EQ(b.mainExecutableRel, "Kit");
  EXPECT_TRUE(b.mainIsMachO);
  EXPECT_EQ(b.currentVersion, "A");
  EXPECT_EQ(b.versionsDir, fw + "/Versions");
  // The message runs only when the expectation fails, which is when the set is non-empty, so
  // dereferencing begin() there names the first recorded code.
  EXPECT_TRUE(b.recorded.empty()) << *b.recorded.begin();
}

// Each case starts from an intact app or framework, changes its structure, and names the
// strict error that must be recorded (the smallest one is what strict validation reports).
TEST(BundleSetup, RecordedStructureErrors) {
  // The mutation is a plain function pointer, which the capture-free lambdas below convert to.
  struct Case {
    const char* what;
    bool framework;
    void (*mutate)(const std::string& root);
    OSStatus expected;  // 0 = nothing recorded
  };
  const std::vector<Case> cases = {
      {"file next to Contents", false, [](const std::string& r) { writeFile(r + "/README", "x"); },
       err::unsealedAppRoot},
      {"AppleDouble file next to Contents", false, [](const std::string& r) { writeFile(r + "/._Contents", "x"); },
       err::unsealedAppRoot},
      {"executable .DS_Store", false, [](const std::string& r) { writeFile(r + "/.DS_Store", "x", 0755); },
       err::unsealedAppRoot},
      {"allowed droppings", false,
       [](const std::string& r) {
         // These two dotfiles at the app root record nothing, unlike README, a folder, a link or
         // an executable .DS_Store.
         writeFile(r + "/.LSOverride", "");
         writeFile(r + "/.SoftwareDepot.tracking", "");
       },
       0},
      {"folder next to Contents", false, [](const std::string& r) { makeDirs(r + "/Extra"); }, err::unsealedAppRoot},
      {"symlink next to Contents", false, [](const std::string& r) { makeSymlink("Contents", r + "/Link"); },
       err::unsealedAppRoot},
      {"main executable is a symlink", false,
       [](const std::string& r) {
         // The main executable becomes a link to a real file; opening still succeeds but records a
         // regularFile error.
         rename((r + "/Contents/MacOS/App").c_str(), (r + "/Contents/MacOS/Real").c_str());
         makeSymlink("Real", r + "/Contents/MacOS/App");
       },
       err::regularFile},
      {"framework: real file at the top", true, [](const std::string& r) { writeFile(r + "/Extra", "x"); },
       err::unsealedFrameworkRoot},
      {"framework: file inside Versions", true, [](const std::string& r) { writeFile(r + "/Versions/notes", "x"); },
       err::unsealedFrameworkRoot},
      {"framework: .DS_Store files tolerated", true,
       [](const std::string& r) {
         writeFile(r + "/.DS_Store", "x");
         writeFile(r + "/Versions/.DS_Store", "x");
       },
       0},
      {"framework: Current is a real folder", true,
       [](const std::string& r) {
         // Removing the link and writing a real Current folder with its own copy of the version's
         // files is recorded, even though the bundle opens.
         unlink((r + "/Versions/Current").c_str());
         writeFile(r + "/Versions/Current/Resources/Info.plist", infoPlistXml({{"CFBundleExecutable", "Kit"}}));
         writeFile(r + "/Versions/Current/Kit", machoHeader(), 0755);
       },
       err::unsealedFrameworkRoot},
      {"framework: Current points two levels away", true,
       [](const std::string& r) {
         unlink((r + "/Versions/Current").c_str());
         // "../Versions/A" reaches the same folder as "A", yet Current must name the version
         // directly.
         makeSymlink("../Versions/A", r + "/Versions/Current");
       },
       err::unsealedFrameworkRoot},
      {"framework: link to the named version", true,
       [](const std::string& r) {
         // A top-level link may name the version folder directly and may start with "./"; the
         // target folder is created after the link.
         makeSymlink("./Versions/A/Headers", r + "/Headers");
         makeDirs(r + "/Versions/A/Headers");
       },
       0},
      {"framework: link elsewhere", true,
       [](const std::string& r) { makeSymlink("Versions/A/Resources/x", r + "/Headers"); }, err::unsealedFrameworkRoot},
      {"framework: top executable is another version's", true,
       [](const std::string& r) {
         writeFile(r + "/Versions/B/Kit", machoHeader(), 0755);
         unlink((r + "/Kit").c_str());
         // The top-level executable link resolves into a version other than Current, which makes
         // the bundle's identity ambiguous.
         makeSymlink("Versions/B/Kit", r + "/Kit");
       },
       err::ambiguousBundleFormat},
      {"framework: top Info.plist differs", true,
       [](const std::string& r) {
         unlink((r + "/Resources").c_str());
         // The Resources link is replaced by a real folder whose Info.plist has the same contents,
         // and this is still recorded as ambiguous.
         writeFile(r + "/Resources/Info.plist", infoPlistXml({{"CFBundleExecutable", "Kit"}}));
       },
       err::ambiguousBundleFormat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir s;
    std::string root = c.framework ? s / "Kit.framework" : s / "A.app";
    if (c.framework)
      makeFramework(root);
    else
      makeApp(root);
    c.mutate(root);
    // Opening succeeds in every case; the structure errors are only recorded, and
    // throwRecordedErrors raises them later.
    Bundle b = openBundle(root);
    if (c.expected == 0) {
      EXPECT_TRUE(b.recorded.empty()) << *b.recorded.begin();
      EXPECT_NO_THROW(throwRecordedErrors(b));
    } else {
      ASSERT_FALSE(b.recorded.empty());
      // The recorded codes form an ordered set, so begin() is its smallest code, the same one
      // throwRecordedErrors is expected to throw.
      EXPECT_EQ(*b.recorded.begin(), c.expected);
      try {
        throwRecordedErrors(b);
        ADD_FAILURE() << "nothing thrown";
      } catch (const CSError& e) {
        EXPECT_EQ(e.code(), c.expected);
      }
    }
  }
}

TEST(BundleSetup, ContentsAsSymlinkAndDanglingFrameworkLink) {
  ScratchDir s;
  makeApp(s / "Real.app");
  makeDirs(s / "Linked.app");
  // A bundle whose Contents is a link to another app's Contents opens, but records exactly one
  // error, unsealedAppRoot.
  makeSymlink("../Real.app/Contents", s / "Linked.app/Contents");
  Bundle b = openBundle(s / "Linked.app");
  EXPECT_EQ(b.recorded, std::set<OSStatus>{err::unsealedAppRoot});

  // A dangling top-level link to the executable cannot be resolved: thrown at creation.
  std::string fw = s / "Kit.framework";
  makeFramework(fw);
  unlink((fw + "/Kit").c_str());
  // The link points into Current at a name that does not exist, so the executable cannot be
  // resolved and opening throws instead of recording.
  makeSymlink("Versions/Current/Nothing", fw + "/Kit");
  EXPECT_EQ(openCode(fw), err::ambiguousBundleFormat);
}

TEST(BundleSetup, SeveralRecordedErrorsReportTheSmallestCode) {
  ScratchDir s;
  std::string app = s / "A.app";
  makeApp(app);
  writeFile(app + "/README", "x");
  rename((app + "/Contents/MacOS/App").c_str(), (app + "/Contents/MacOS/Real").c_str());
  makeSymlink("Real", app + "/Contents/MacOS/App");
  Bundle b = openBundle(app);
  // A stray root file and a linked executable together record both codes, and the throw below must
  // be the set's first element, regularFile.
  EXPECT_EQ(b.recorded, (std::set<OSStatus>{err::regularFile, err::unsealedAppRoot}));
  try {
    throwRecordedErrors(b);
    ADD_FAILURE();
  } catch (const CSError& e) {
    EXPECT_EQ(e.code(), err::regularFile);
  }
}

TEST(BundleSetup, InfoPlistAsSlotOne) {
  ScratchDir s;
  std::string app = s / "A.app";
  makeApp(app);
  Bundle b = openBundle(app);
  auto bytes = loadInfoPlist(b);
  ASSERT_TRUE(bytes);
  // loadInfoPlist returns the file's bytes unchanged, and loading records nothing for a plain
  // file.
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), qvtest::readFile(app + "/Contents/Info.plist"));
  EXPECT_TRUE(b.recorded.empty());

  // A linked Info.plist still loads, but strict validation will refuse it.
  rename((app + "/Contents/Info.plist").c_str(), (app + "/Contents/Real.plist").c_str());
  makeSymlink("Real.plist", app + "/Contents/Info.plist");
  Bundle linked = openBundle(app);
  // Loading follows the link, so the bytes still come back, while the link itself is recorded as a
  // regularFile error.
  EXPECT_TRUE(loadInfoPlist(linked));
  EXPECT_EQ(linked.recorded, std::set<OSStatus>{err::regularFile});
}

// The cases show how the signature folder is judged against the used component names: an empty
// CodeSignature file is tolerated, while a non-empty unused one or a stray file is recorded. A
// subfolder is thrown at once rather than recorded.
TEST(BundleSetup, MetaDirectoryHoldsOnlyUsedComponents) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    bool subdirectory;
    OSStatus recorded;  // 0 = nothing recorded
    OSStatus thrown;
  };
  const std::vector<Case> cases = {
      {"only used", {{"CodeResources", "x"}}, false, 0, 0},
      {"empty CodeSignature tolerated", {{"CodeResources", "x"}, {"CodeSignature", ""}}, false, 0, 0},
      {"unused non-empty CodeSignature",
       {{"CodeResources", "x"}, {"CodeSignature", "cms"}},
       false,
       err::unsealedAppRoot,
       0},
      {"stray file", {{"CodeResources", "x"}, {"notes.txt", "x"}}, false, err::unsealedAppRoot, 0},
      {"folder inside", {{"CodeResources", "x"}}, true, 0, err::unsealedAppRoot},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir s;
    std::string app = s / "A.app";
    makeApp(app);
    for (const auto& [n, v] : c.files) writeFile(app + "/Contents/_CodeSignature/" + n, v);
    if (c.subdirectory) makeDirs(app + "/Contents/_CodeSignature/sub");
    Bundle b = openBundle(app);
    OSStatus thrown = 0;
    try {
      // CodeResources is passed as the only used component, so anything else in the folder falls
      // under the checks above.
      checkMetaDirectory(b, {"CodeResources"});
    } catch (const CSError& e) {
      thrown = e.code();
    }
    EXPECT_EQ(thrown, c.thrown);
    // An empty set maps to 0, which matches the cases' convention for "nothing recorded".
    EXPECT_EQ(b.recorded.empty() ? 0 : *b.recorded.begin(), c.recorded);
  }
  // componentName is checked directly against two of its expected file names, one with a numbered
  // suffix.
  EXPECT_EQ(componentName(0x1001), "CodeRequirements-2");
  EXPECT_EQ(componentName(0x10000), "CodeSignature");
}

TEST(BundleSetup, LayoutPrecedence) {
  ScratchDir s;
  // A framework with both Resources and Contents is read through Resources.
  std::string fw = s / "Odd.framework";
  writeFile(fw + "/Resources/Info.plist", infoPlistXml({{"CFBundleExecutable", "Odd"}}));
  writeFile(fw + "/Odd", machoHeader(), 0755);
  makeDirs(fw + "/Contents");
  // With the .framework extension, Resources takes precedence over an empty Contents, and the
  // executable sits at the top.
  Bundle f = openBundle(fw);
  EXPECT_EQ(f.layout, BundleLayout::shallowResources);
  EXPECT_EQ(f.infoPlist, fw + "/Resources/Info.plist");
  EXPECT_EQ(f.mainExecutable, fw + "/Odd");
  // The same folder under another extension is a deep bundle (and Contents holds nothing).
  std::string other = s / "Odd.bundle";
  writeFile(other + "/Resources/Info.plist", infoPlistXml({{"CFBundleExecutable", "Odd"}}));
  writeFile(other + "/Contents/MacOS/Odd", "x", 0755);
  // Under another extension, Contents takes precedence, so Resources/Info.plist is never read:
  // infoPlist stays empty, and the executable is found through the bundle name "Odd" from
  // Odd.bundle.
  Bundle o = openBundle(other);
  EXPECT_EQ(o.layout, BundleLayout::deep);
  EXPECT_EQ(o.infoPlist, "");
  EXPECT_EQ(o.mainExecutable, other + "/Contents/MacOS/Odd");
  // The obsolete "Support Files" layout keeps its Info.plist there.
  std::string legacy = s / "Old.bundle";
  writeFile(legacy + "/Support Files/Info.plist", infoPlistXml({{"CFBundleExecutable", "Old"}}));
  writeFile(legacy + "/Support Files/MacOS/Old", "x", 0755);
  // Both the Info.plist and the MacOS folder are looked up under "Support Files", which becomes
  // the resource base.
  Bundle l = openBundle(legacy);
  EXPECT_EQ(l.layout, BundleLayout::legacy);
  EXPECT_EQ(l.resourceBase, legacy + "/Support Files");
  EXPECT_EQ(l.mainExecutable, legacy + "/Support Files/MacOS/Old");
}
