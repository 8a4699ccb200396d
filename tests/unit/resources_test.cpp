// Sealed resources: the real corpus seals, the builder's output, and every kind of tampering.
#include "codesign/resources.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/dir.h"
#include "codesign/proplist.h"
#include "signing/resource_builder.h"
#include "support/qvtest.h"

namespace fs = std::filesystem;
using namespace qv::cs;

namespace {

// Lets unique_ptr own a plist_t, held as void*, and release it with plist_free.
struct PlistDeleter {
  void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using Plist = std::unique_ptr<void, PlistDeleter>;

// Parses bytes into an owned tree; callers assert the result before using it.
Plist parsePlist(const std::vector<uint8_t>& bytes) { return Plist(parsePropertyList(bytes)); }

using qvtest::readFileBytes;

// Creates parent folders and truncates, so a tampering step can overwrite a sealed file in place.
// Binary mode writes the content unchanged.
void writeFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Returns the string under key, or an empty string when the key is missing or not a string;
// callers treat empty as absent. The length libplist reports is used, so embedded NUL bytes are
// kept.
std::string plistString(plist_t dict, const char* key) {
  plist_t n = plist_dict_get_item(dict, key);
  if (!n || plist_get_node_type(n) != PLIST_STRING) return {};
  uint64_t len = 0;
  const char* p = plist_get_string_ptr(n, &len);
  return std::string(p, len);
}

// Serialises a tree to XML so that two dictionaries can be compared as text; the libplist buffer
// is freed after copying.
std::string toXml(plist_t p) {
  char* xml = nullptr;
  uint32_t len = 0;
  plist_to_xml(p, &xml, &len);
  std::string s(xml, len);
  plist_to_xml_free(xml);
  return s;
}

// Open to others: the unprivileged-user tests walk it too.
struct Scratch : qvtest::ScratchDir {
  Scratch() : ScratchDir(0755) {}
};

// code 0 means validation passed; otherwise detail carries the error's message.
struct Result {
  OSStatus code = 0;
  std::string detail;
};

// The checks here hold property list trees, which the tests edit in place. Each run writes the tree
// out as XML and reads it back the way validation reads CodeResources: streamed, in small pieces
// so that elements straddle them, and through libplist where the streaming reader gives up.
struct Check : ResourceCheck {
  // Not owned: it points at a tree owned by an App or by a test's Plist, which must outlive the
  // run.
  plist_t tree = nullptr;
};

// Pieces of 61 bytes put cuts inside tags and data. When the reader gives up or refuses, the
// whole-file reading decides. A null tree gives no directory, and run then passes none.
std::optional<ResourceDirectory> readBack(plist_t tree) {
  if (!tree) return std::nullopt;
  const std::string xml = toXml(tree);
  ResourceDirectoryReader reader;
  for (size_t at = 0; at < xml.size(); at += 61)
    reader.feed({reinterpret_cast<const uint8_t*>(xml.data()) + at, std::min<size_t>(61, xml.size() - at)});
  if (auto dir = reader.finish()) return dir;
  return parseResourceDirectory({reinterpret_cast<const uint8_t*>(xml.data()), xml.size()});
}

// Copies only the ResourceCheck part, then points codeResources at dir, which lives until
// validateResources returns. A CSError becomes a Result; other exceptions pass through to the
// test.
Result run(const Check& check) {
  const std::optional<ResourceDirectory> dir = readBack(check.tree);
  ResourceCheck c = check;
  c.codeResources = dir ? &*dir : nullptr;
  try {
    validateResources(c);
    return {};
  } catch (const CSError& e) {
    return {e.code(), e.detail()};
  }
}

// A small app's Contents folder: resources, localisations, a symlink, nested code, omitted files.
struct App {
  // Declared first so that it exists before contents reads its path, since members initialise in
  // declaration order.
  Scratch scratch;
  std::string contents = scratch.path() + "/Test.app/Contents";
  // Both hash types by default; tests change this before sign to vary the seal form.
  std::vector<uint8_t> hashTypes{1, 2};
  std::vector<std::string> sealedNested;  // full paths, in the order the builder asked
  Plist codeResources;

  // Each item exercises a rule. Info.plist, PkgInfo and MacOS/Test are never sealed, helper and
  // Lib.framework are nested code, and big.bin spans several read chunks. lproj files are optional
  // except Base.lproj, locversion.plist is omitted, and link is a relative symlink to data.txt.
  App() {
    writeFile(contents + "/Info.plist", "<plist/>");
    writeFile(contents + "/PkgInfo", "APPL????");
    writeFile(contents + "/MacOS/Test", "main executable");
    writeFile(contents + "/MacOS/helper", "helper tool");
    writeFile(contents + "/Frameworks/Lib.framework/Versions/A/Lib", "library");
    writeFile(contents + "/Resources/data.txt", "some data");
    writeFile(contents + "/Resources/big.bin", std::string(600 * 1024 + 7, 'x'));  // several read chunks
    writeFile(contents + "/Resources/en.lproj/Localizable.strings", "\"a\" = \"b\";");
    writeFile(contents + "/Resources/de.lproj/Localizable.strings", "\"a\" = \"c\";");
    writeFile(contents + "/Resources/en.lproj/locversion.plist", "<plist/>");
    writeFile(contents + "/Resources/Base.lproj/Main.nib", "nib");
    writeFile(contents + "/Resources/sub/deeper/file.txt", "deep");
    writeFile(contents + "/Resources/._data.txt", "apple double");
    writeFile(contents + "/_CodeSignature/CodeDirectory", "cd");
    fs::create_symlink("data.txt", contents + "/Resources/link");
  }

  // The nested sealer records each path in the order asked and returns 20 bytes of 0xab with a
  // requirement naming the item. check() accepts exactly that requirement, so the two stay paired.
  ResourceBuild build() {
    ResourceBuild b;
    b.base = contents;
    b.resourcesDirRel = "Resources/";
    b.mainExecutableRel = "MacOS/Test";
    b.hashTypes = hashTypes;
    b.sealNested = [this](const std::string& full) {
      sealedNested.push_back(full);
      return NestedSeal{Bytes(20, 0xab), "identifier \"" + fs::path(full).filename().string() + "\""};
    };
    b.threads = 3;
    return b;
  }

  // Writes CodeResources to disk and keeps the parsed tree. run reads the tree, not the file, so
  // edits to codeResources after signing are what validation sees.
  void sign(const ResourceBuild& b) {
    Bytes xml = buildCodeResources(b);
    writeFile(contents + "/_CodeSignature/CodeResources", std::string(xml.begin(), xml.end()));
    codeResources = parsePlist(xml);
    ASSERT_TRUE(codeResources);
  }
  void sign() { sign(build()); }

  // bestHashType is the type with the highest hashTypeRank among hashTypes, so changing hashTypes
  // before check() moves it too.
  Check check() {
    Check c;
    c.base = contents;
    c.tree = codeResources.get();
    c.hashTypes = hashTypes;
    c.bestHashType = *std::max_element(hashTypes.begin(), hashTypes.end(),
                                       [](uint8_t a, uint8_t b) { return hashTypeRank(a) < hashTypeRank(b); });
    c.mainExecutableRel = "MacOS/Test";
    c.resourcesDirRel = "Resources/";
    // Accepts a nested item only when the sealed requirement is the one build() wrote for that
    // name; editing the requirement makes it fail.
    c.validateNested = [](const std::string& full, const std::string& req) {
      return req == "identifier \"" + fs::path(full).filename().string() + "\"";
    };
    c.threads = 4;
    return c;
  }

  // These return null when the section is absent, as in a version-1-only signature.
  plist_t files2() { return plist_dict_get_item(codeResources.get(), "files2"); }
  plist_t rules2() { return plist_dict_get_item(codeResources.get(), "rules2"); }
  std::string at(const std::string& rel) const { return contents + "/" + rel; }
};

// ---------------------------------------------------------------------------------------------
// The corpus: seals made by Apple's codesign must pass as they are.

struct CorpusCase {
  const char* name;
  const char* base;           // resource base, relative to the corpus
  const char* infoPlist;      // relative to base; empty = no main executable
  const char* executableDir;  // where the main executable lives, relative to base
  std::vector<uint8_t> hashTypes;
  std::vector<std::string> nested;  // nested code the seals name, relative to base
  // The validation status the corpus bundle must give; 0 means it passes.
  OSStatus expected = 0;
};

class CorpusResources : public testing::TestWithParam<CorpusCase> {};

// Checks codesign-written seals as they are, with nested code accepted but recorded, so the set of
// nested items validation reaches can be compared to the list.
TEST_P(CorpusResources, SealsOfRealBundlesPass) {
  const CorpusCase& c = GetParam();
  const std::string base = qvtest::corpusPath(c.base);
  Plist resources = parsePlist(readFileBytes(base + "/_CodeSignature/CodeResources"));
  ASSERT_TRUE(resources);
  Check check;
  // Canonical, so that the full paths handed to validateNested start with this exact string, and
  // stripping base plus the slash leaves the files2 key.
  check.base = fs::canonical(base).string();
  check.tree = resources.get();
  check.hashTypes = c.hashTypes;
  // The last listed type is taken as the best, so each case lists its types weakest first.
  check.bestHashType = c.hashTypes.back();
  check.resourcesDirRel = "Resources/";
  // An empty infoPlist leaves mainExecutableRel unset, for bundles without a main executable.
  if (*c.infoPlist) {
    Plist info = parsePlist(readFileBytes(base + "/" + c.infoPlist));
    ASSERT_TRUE(info);
    std::string exe = plistString(info.get(), "CFBundleExecutable");
    ASSERT_FALSE(exe.empty());
    check.mainExecutableRel = std::string(c.executableDir) + exe;
  }
  // Guards nestedSeen against calls from concurrent workers.
  std::mutex m;
  std::set<std::string> nestedSeen;
  check.validateNested = [&](const std::string& full, const std::string& req) {
    EXPECT_FALSE(req.empty());
    std::lock_guard lock(m);
    // The recorded key is the path after base and its slash, as files2 writes it.
    nestedSeen.insert(full.substr(check.base.size() + 1));
    return true;
  };
  Result r = run(check);
  EXPECT_EQ(r.code, c.expected) << r.detail;
  // Every nested item named, and no other, must have been validated.
  EXPECT_EQ(nestedSeen, std::set<std::string>(c.nested.begin(), c.nested.end()));
}

INSTANTIATE_TEST_SUITE_P(
    Corpus, CorpusResources,
    testing::Values(
        CorpusCase{"DevSignedApp", "sparkle-DevSignedApp/DevSignedApp.app/Contents", "Info.plist", "MacOS/", {2}, {}},
        CorpusCase{"DevSignedAppVersion2",
                   "sparkle-DevSignedAppVersion2/DevSignedAppVersion2.app/Contents",
                   "Info.plist",
                   "MacOS/",
                   {2},
                   {}},
        CorpusCase{"Captin",
                   "captin-1.2.1/Captin.app/Contents",
                   "Info.plist",
                   "MacOS/",
                   {2},
                   {"Frameworks/Sparkle.framework", "PlugIns/HPSDockTilePlugIn.docktileplugin"}},
        CorpusCase{"ITunesVolumeControl",
                   "itunesvolumecontrol-1.6.0/iTunes Volume Control.app/Contents",
                   "Info.plist",
                   "MacOS/",
                   {2},
                   {"Frameworks/Sparkle.framework"}},
        CorpusCase{"ITunesVolumeControlFramework",
                   "itunesvolumecontrol-1.6.0/iTunes Volume Control.app/Contents/Frameworks/Sparkle.framework/"
                   "Versions/A",
                   "Resources/Info.plist",
                   "",
                   {1, 2},
                   {}},
        CorpusCase{
            "DataOnlyBundle", "sparkle-SUUpdateValidatorTest/CodeSignedBoth.bundle/Contents", "", "", {1, 2}, {}},
        CorpusCase{"DataOnlyBundleNoResources",
                   "sparkle-SUUpdateValidatorTest/CodeSignedOnly.bundle/Contents",
                   "",
                   "",
                   {1, 2},
                   {}},
        // Signed with no resources, then given one (and an edited Info.plist, which the core stage reports
        // before resources are looked at): the resource stage on its own finds the added file.
        CorpusCase{"DataOnlyBundleEdited",
                   "sparkle-SUUpdateValidatorTest/CodeSignedInvalid.bundle/Contents",
                   "",
                   "",
                   {1, 2},
                   {},
                   err::badResource}),
    [](const testing::TestParamInfo<CorpusCase>& info) { return std::string(info.param.name); });

// The corpus copy of this framework lost its symlinks: each became a regular file holding the link's
// target. A scratch copy with the sealed symlinks put back must pass, SHA-1 and SHA-256 seals alike.
TEST(CorpusResourcesRestored, CaptinFrameworkWithItsSymlinks) {
  const std::string original =
      qvtest::corpusPath("captin-1.2.1/Captin.app/Contents/Frameworks/Sparkle.framework/Versions/A");
  Scratch s;
  const std::string base = s.path() + "/A";
  // Copies into scratch, then gives the owner write access on every entry, so files can be
  // replaced and the scratch folder removed later.
  fs::copy(original, base, fs::copy_options::recursive);
  for (auto& e : fs::recursive_directory_iterator(base))
    fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
  Plist resources = parsePlist(readFileBytes(base + "/_CodeSignature/CodeResources"));
  ASSERT_TRUE(resources);
  // Looks for files2 seals with a symlink key. Each such item is, in the corpus copy, a regular
  // file holding the target text.
  plist_t files2 = plist_dict_get_item(resources.get(), "files2");
  int restored = 0;
  // The iterator comes from libplist and is released with free after the loop.
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(files2, &it);
  for (;;) {
    char* key = nullptr;
    plist_t val = nullptr;
    plist_dict_next_item(files2, it, &key, &val);
    // A null value ends the iteration.
    if (!val) break;
    std::string rel = key;
    // The key is allocated by libplist and freed once copied.
    free(key);
    std::string target = plistString(val, "symlink");
    // Seals without a string under symlink give an empty target and are skipped.
    if (target.empty()) continue;
    const std::string path = base + "/" + rel;
    // The file's content must equal the sealed target before it is turned back into a link.
    std::vector<uint8_t> text = readFileBytes(path);
    ASSERT_EQ(std::string(text.begin(), text.end()), target) << rel;
    fs::remove(path);
    fs::create_symlink(target, path);
    ++restored;
  }
  free(it);
  // Exactly two links are expected to be restored.
  EXPECT_EQ(restored, 2);
  Check check;
  check.base = base;
  check.tree = resources.get();
  check.hashTypes = {1, 2};
  check.bestHashType = 2;
  // The framework's binary at the top of the base is excluded as the main executable.
  check.mainExecutableRel = "Sparkle";
  check.resourcesDirRel = "Resources/";
  check.validateNested = [](const std::string&, const std::string&) { return true; };
  Result r = run(check);
  EXPECT_EQ(r.code, 0) << r.detail;
  // Sealing it again reproduces codesign's dictionary, symlink seals and all (none in version 1).
  ResourceBuild b;
  b.base = base;
  b.resourcesDirRel = "Resources/";
  b.mainExecutableRel = "Sparkle";
  b.hashTypes = {1, 2};
  Plist rebuilt = parsePlist(buildCodeResources(b));
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(toXml(rebuilt.get()), toXml(resources.get()));
  // And the retargeted link is caught.
  fs::remove(base + "/Resources/pt.lproj");
  fs::create_symlink("fr.lproj", base + "/Resources/pt.lproj");
  EXPECT_EQ(run(check).code, err::badResource);
}

// Sealing a corpus bundle again (read in place; the builder only reads) gives exactly the dictionary
// Apple's codesign wrote, nested seals taken over from the original.
TEST_P(CorpusResources, BuilderReproducesCodesignsDictionary) {
  // Uses each corpus bundle's own files, read in place.
  const CorpusCase& c = GetParam();
  const std::string base = qvtest::corpusPath(c.base);
  Plist original = parsePlist(readFileBytes(base + "/_CodeSignature/CodeResources"));
  ASSERT_TRUE(original);
  plist_t originalFiles2 = plist_dict_get_item(original.get(), "files2");
  ResourceBuild b;
  // Canonical, so the full paths passed to sealNested begin with b.base, and stripping base plus
  // the slash gives the files2 key.
  b.base = fs::canonical(base).string();
  b.resourcesDirRel = "Resources/";
  b.hashTypes = c.hashTypes;
  if (*c.infoPlist) {
    Plist info = parsePlist(readFileBytes(base + "/" + c.infoPlist));
    b.mainExecutableRel = std::string(c.executableDir) + plistString(info.get(), "CFBundleExecutable");
  }
  // Takes cdhash and requirement from the original seal under the same key, so nested seals cannot
  // differ from codesign's. An item the original does not seal gets an empty NestedSeal.
  b.sealNested = [&](const std::string& full) {
    plist_t seal = plist_dict_get_item(originalFiles2, full.substr(b.base.size() + 1).c_str());
    NestedSeal ns;
    if (!seal) return ns;
    uint64_t len = 0;
    const char* cd = plist_get_data_ptr(plist_dict_get_item(seal, "cdhash"), &len);
    ns.cdhash.assign(cd, cd + len);
    ns.requirement = plistString(seal, "requirement");
    return ns;
  };
  Plist rebuilt = parsePlist(buildCodeResources(b));
  ASSERT_TRUE(rebuilt);
  // An edited bundle must seal differently, since its files no longer match.
  if (c.expected == 0) {
    EXPECT_EQ(toXml(rebuilt.get()), toXml(original.get()));
  } else {  // changed after signing: the new seal differs
    EXPECT_NE(toXml(rebuilt.get()), toXml(original.get()));
  }
}

TEST(ResourceRules, DefaultRulesAreTheOnesCodesignWrites) {
  Plist resources = parsePlist(
      readFileBytes(qvtest::corpusPath("sparkle-DevSignedApp/DevSignedApp.app/Contents/_CodeSignature/CodeResources")));
  ASSERT_TRUE(resources);
  // The first argument selects the version-2 form; both forms are compared with the corpus file's
  // rules and rules2 as XML.
  Plist v1(defaultResourceRules(false, false, "Resources/"));
  Plist v2(defaultResourceRules(true, false, "Resources/"));
  EXPECT_EQ(toXml(v1.get()), toXml(plist_dict_get_item(resources.get(), "rules")));
  EXPECT_EQ(toXml(v2.get()), toXml(plist_dict_get_item(resources.get(), "rules2")));
}

// ---------------------------------------------------------------------------------------------
// The builder

TEST(ResourceBuilder, SealsEachKindOfItemTheWayCodesignDoes) {
  App app;
  app.sign();
  // Only the two nested items are passed to the sealer, Frameworks before MacOS in walk order; the
  // main executable never is.
  EXPECT_EQ(app.sealedNested, (std::vector<std::string>{app.at("Frameworks/Lib.framework"), app.at("MacOS/helper")}));
  plist_t files = plist_dict_get_item(app.codeResources.get(), "files");
  plist_t files2 = app.files2();
  ASSERT_TRUE(files && files2);

  // Plain resource: SHA-1 data in files, a dict with hash and hash2 in files2.
  plist_t data = plist_dict_get_item(files2, "Resources/data.txt");
  ASSERT_EQ(plist_get_node_type(data), PLIST_DICT);
  uint64_t len = 0;
  const char* h2 = plist_get_data_ptr(plist_dict_get_item(data, "hash2"), &len);
  // The expected hash2 is the type-2 digest of the nine bytes of "some data".
  Bytes expected = Digest::of(2, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("some data"), 9));
  EXPECT_EQ(Bytes(h2, h2 + len), expected);
  EXPECT_TRUE(plist_dict_get_item(data, "hash"));
  EXPECT_EQ(plist_get_node_type(plist_dict_get_item(files, "Resources/data.txt")), PLIST_DATA);

  // Localised resources are optional, except Base.lproj; locversion.plist is omitted.
  plist_t en = plist_dict_get_item(files2, "Resources/en.lproj/Localizable.strings");
  ASSERT_TRUE(en);
  // optional appears in both versions for a localised file.
  EXPECT_TRUE(plist_bool_val_is_true(plist_dict_get_item(en, "optional")));
  EXPECT_TRUE(plist_bool_val_is_true(
      plist_dict_get_item(plist_dict_get_item(files, "Resources/en.lproj/Localizable.strings"), "optional")));
  EXPECT_FALSE(plist_dict_get_item(plist_dict_get_item(files2, "Resources/Base.lproj/Main.nib"), "optional"));
  EXPECT_FALSE(plist_dict_get_item(files2, "Resources/en.lproj/locversion.plist"));

  // Symlinks by target text, only in version 2.
  EXPECT_EQ(plistString(plist_dict_get_item(files2, "Resources/link"), "symlink"), "data.txt");
  EXPECT_FALSE(plist_dict_get_item(files, "Resources/link"));

  // Nested code by requirement; nothing inside a nested bundle is sealed on its own.
  EXPECT_EQ(plistString(plist_dict_get_item(files2, "Frameworks/Lib.framework"), "requirement"),
            "identifier \"Lib.framework\"");
  EXPECT_EQ(plistString(plist_dict_get_item(files2, "MacOS/helper"), "requirement"), "identifier \"helper\"");
  // The library inside the framework has no seal of its own.
  EXPECT_FALSE(plist_dict_get_item(files2, "Frameworks/Lib.framework/Versions/A/Lib"));

  // Never sealed: Info.plist, PkgInfo, the main executable, the signature folder.
  for (const char* p : {"Info.plist", "PkgInfo", "MacOS/Test", "_CodeSignature/CodeDirectory"}) {
    EXPECT_FALSE(plist_dict_get_item(files2, p)) << p;
    EXPECT_FALSE(plist_dict_get_item(files, p)) << p;
  }
  // The builder's output must pass validation unchanged.
  EXPECT_EQ(run(app.check()).code, 0);
}

// Type 1 alone gives plain data. Any other set gives a dictionary with one hashN key per type and
// nothing else, since data.txt is not optional.
TEST(ResourceBuilder, SealFormFollowsTheHashTypes) {
  struct Case {
    std::vector<uint8_t> types;
    std::vector<const char*> keys;  // keys in a plain, non-optional files2 seal; empty = plain data
  };
  // Types 3 and 4, alone or paired with 2, must each produce their own key.
  for (const Case& c : {Case{{1}, {}}, Case{{2}, {"hash2"}}, Case{{1, 2}, {"hash", "hash2"}}, Case{{3}, {"hash3"}},
                        Case{{2, 4}, {"hash2", "hash4"}}}) {
    App app;
    app.hashTypes = c.types;
    app.sign();
    plist_t seal = plist_dict_get_item(app.files2(), "Resources/data.txt");
    if (c.keys.empty()) {
      EXPECT_EQ(plist_get_node_type(seal), PLIST_DATA);
    } else {
      ASSERT_EQ(plist_get_node_type(seal), PLIST_DICT);
      EXPECT_EQ(plist_dict_get_size(seal), c.keys.size());
      for (const char* k : c.keys) EXPECT_TRUE(plist_dict_get_item(seal, k)) << k;
    }
    Result r = run(app.check());
    EXPECT_EQ(r.code, 0) << r.detail;
    // Appends one byte after the 600 KiB + 7 that were sealed; every seal form must catch the
    // change.
    writeFile(app.at("Resources/big.bin"), std::string(600 * 1024 + 7, 'x') + "y");
    EXPECT_EQ(run(app.check()).code, err::badResource);
  }
}

// A bundle without Contents or Resources: flat rules seal the files at the top and mark lproj
// files optional.
TEST(ResourceBuilder, FlatBundleUsesTheFlatRules) {
  Scratch s;
  std::string base = s.path() + "/Flat.bundle";
  writeFile(base + "/Info.plist", "<plist/>");
  writeFile(base + "/Flat", "exe");
  writeFile(base + "/note.txt", "note");
  writeFile(base + "/en.lproj/x.strings", "x");
  ResourceBuild b;
  b.base = base;
  b.mainExecutableRel = "Flat";
  b.hashTypes = {2};
  b.flat = true;
  // Throwing here makes the build fail if flat rules ever ask for nested code.
  b.sealNested = [](const std::string&) -> NestedSeal { throw std::logic_error("flat bundles have no nested rules"); };
  Bytes xml = buildCodeResources(b);
  Plist p = parsePlist(xml);
  plist_t files2 = plist_dict_get_item(p.get(), "files2");
  EXPECT_EQ(plist_get_node_type(plist_dict_get_item(files2, "note.txt")), PLIST_DICT);
  EXPECT_TRUE(
      plist_bool_val_is_true(plist_dict_get_item(plist_dict_get_item(files2, "en.lproj/x.strings"), "optional")));
  EXPECT_TRUE(plist_dict_get_item(plist_dict_get_item(p.get(), "files"), "note.txt"));  // v1 "^.*"
  Check c;
  c.base = base;
  c.tree = p.get();
  c.hashTypes = {2};
  c.bestHashType = 2;
  c.mainExecutableRel = "Flat";
  // An empty resources folder path, as the flat layout has none.
  c.resourcesDirRel = "";
  EXPECT_EQ(run(c).code, 0);
  // An added file at the top of a flat bundle is an unsealed resource.
  writeFile(base + "/other.txt", "added");
  EXPECT_EQ(run(c).code, err::badResource);
}

// Each block builds its own App, so the scratch folder and its FIFO or link go with it.
TEST(ResourceBuilder, RefusesWhatCannotBeSealed) {
  {
    App app;
    ASSERT_EQ(mkfifo(app.at("Resources/pipe").c_str(), 0644), 0);
    try {
      buildCodeResources(app.build());
      ADD_FAILURE() << "a FIFO was sealed";
    } catch (const CSError& e) {
      EXPECT_EQ(e.code(), err::resourceNotSupported);
    }
  }
  {
    App app;
    fs::create_symlink("data.txt", app.at("Resources/.DS_Store"));
    try {
      buildCodeResources(app.build());
      ADD_FAILURE() << "a .DS_Store symlink was sealed";
    } catch (const CSError& e) {
      EXPECT_EQ(e.code(), err::dsStoreSymlink);
    }
  }
}

// Files are hashed in batches on several threads; of two that cannot be sealed, the one first in
// walk order is reported, whichever batch finishes first: here the later one sits in the first
// batch to be done (a short one) and the earlier behind a batch of large files.
TEST(ResourceBuilder, FirstFileInWalkOrderThatCannotBeSealedIsReported) {
  // One thread and three threads must name the same file.
  for (unsigned threads : {1U, 3U}) {
    SCOPED_TRACE(threads);
    App app;
    for (int i = 0; i < 40; ++i)
      writeFile(app.at("Resources/a/" + std::to_string(100 + i)), std::string(256 * 1024, char('a' + i % 26)));
    ASSERT_EQ(mkfifo(app.at("Resources/b-first").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(app.at("Resources/z-second").c_str(), 0644), 0);
    ResourceBuild b = app.build();
    // Overrides the three threads build() sets.
    b.threads = threads;
    try {
      buildCodeResources(b);
      ADD_FAILURE() << "a FIFO was sealed";
    } catch (const CSError& e) {
      EXPECT_EQ(e.code(), err::resourceNotSupported);
      // The report names b-first, the earlier of the two in walk order, not z-second.
      EXPECT_NE(e.detail().find("b-first"), std::string::npos) << e.detail();
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Tampering with the files

struct Tamper {
  const char* name;
  std::function<void(App&)> apply;
  OSStatus expected;
};

class ResourceTamper : public testing::TestWithParam<Tamper> {};

// Each case signs a fresh app, applies its change on disk or to the in-memory tree, then
// validates.
TEST_P(ResourceTamper, ReportsTheRightCode) {
  App app;
  app.sign();
  GetParam().apply(app);
  Result r = run(app.check());
  EXPECT_EQ(r.code, GetParam().expected) << r.detail;
}

INSTANTIATE_TEST_SUITE_P(
    Files, ResourceTamper,
    testing::Values(
        Tamper{"Untouched", [](App&) {}, 0},
        Tamper{"Modified", [](App& a) { writeFile(a.at("Resources/data.txt"), "other data"); }, err::badResource},
        Tamper{"ModifiedInLastChunk",
               [](App& a) { writeFile(a.at("Resources/big.bin"), std::string(600 * 1024 + 6, 'x') + "y"); },
               err::badResource},
        Tamper{"Added", [](App& a) { writeFile(a.at("Resources/new.txt"), "new"); }, err::badResource},
        Tamper{"AddedAtTopOfBase", [](App& a) { writeFile(a.at("extra.txt"), "new"); }, err::badResource},
        Tamper{"AddedAppleDoubleFile", [](App& a) { writeFile(a.at("Resources/sub/._file.txt"), "xattrs"); },
               err::badResource},
        Tamper{"Removed", [](App& a) { fs::remove(a.at("Resources/data.txt")); }, err::badResource},
        Tamper{"TurnedIntoSymlink",
               [](App& a) {
                 // data.txt was sealed as a file; a link to big.bin in its place must not pass,
                 // even though big.bin is itself sealed.
                 fs::remove(a.at("Resources/data.txt"));
                 fs::create_symlink("big.bin", a.at("Resources/data.txt"));
               },
               err::badResource},
        Tamper{"TurnedIntoFolder",
               [](App& a) {
                 // An empty folder now stands where the sealed file was.
                 fs::remove(a.at("Resources/data.txt"));
                 fs::create_directory(a.at("Resources/data.txt"));
               },
               err::badResource},
        Tamper{"SymlinkRetargeted",
               [](App& a) {
                 fs::remove(a.at("Resources/link"));
                 fs::create_symlink("big.bin", a.at("Resources/link"));
               },
               err::badResource},
        Tamper{"SymlinkTurnedIntoFile",
               [](App& a) {
                 // A regular file whose content equals the old target text. The seal records a
                 // symlink, so the kind must match, not just the text.
                 fs::remove(a.at("Resources/link"));
                 writeFile(a.at("Resources/link"), "data.txt");
               },
               err::badResource},
        Tamper{"OptionalRemoved", [](App& a) { fs::remove(a.at("Resources/en.lproj/Localizable.strings")); }, 0},
        Tamper{"OptionalFolderRemoved", [](App& a) { fs::remove_all(a.at("Resources/de.lproj")); }, 0},
        Tamper{"OptionalModified", [](App& a) { writeFile(a.at("Resources/en.lproj/Localizable.strings"), "changed"); },
               err::badResource},
        Tamper{"BaseLprojIsNotOptional", [](App& a) { fs::remove(a.at("Resources/Base.lproj/Main.nib")); },
               err::badResource},
        Tamper{"OmittedFilesChange",
               [](App& a) {
                 // Changes to items that are omitted or excluded: locversion.plist, a .DS_Store,
                 // Info.plist, the main executable, the signature folder and an empty folder. None
                 // of these is sealed, so the result is 0.
                 writeFile(a.at("Resources/en.lproj/locversion.plist"), "changed");
                 writeFile(a.at("Resources/sub/.DS_Store"), "finder");
                 writeFile(a.at("Info.plist"), "changed");
                 writeFile(a.at("MacOS/Test"), "changed main executable");
                 writeFile(a.at("_CodeSignature/Extra"), "not a resource");
                 fs::create_directory(a.at("Resources/empty"));
               },
               0},
        Tamper{"FifoInside", [](App& a) { mkfifo(a.at("Resources/sub/pipe").c_str(), 0644); },
               err::resourceNotSupported},
        Tamper{"DSStoreSymlink", [](App& a) { fs::create_symlink("data.txt", a.at("Resources/sub/.ds_store")); },
               err::dsStoreSymlink},
        Tamper{"NestedBundleReplacedBySymlink",
               [](App& a) {
                 // The nested framework becomes a link into MacOS, which must fail even though its
                 // seal names nested code.
                 fs::remove_all(a.at("Frameworks/Lib.framework"));
                 fs::create_symlink("../MacOS", a.at("Frameworks/Lib.framework"));
               },
               err::badResource},
        Tamper{"NestedBundleAdded", [](App& a) { writeFile(a.at("PlugIns/New.plugin/Contents/x"), "x"); },
               err::badResource},
        Tamper{"NestedRequirementNotMet",
               [](App& a) {
                 // Changes only the in-memory tree; the nested check compares against the
                 // requirement build() wrote.
                 plist_t seal = plist_dict_get_item(a.files2(), "MacOS/helper");
                 plist_dict_set_item(seal, "requirement", plist_new_string("identifier \"someone.else\""));
               },
               err::badNestedCode}),
    [](const testing::TestParamInfo<Tamper>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Tampering with the envelope and the rules

TEST(ResourceEnvelope, VersionOneOnly) {
  App app;
  // build() copied the {1, 2} hash types into b before they change here, so both app.hashTypes and
  // b.hashTypes are set to {1}.
  ResourceBuild b = app.build();
  b.writeV2 = false;
  app.hashTypes = {1};
  b.hashTypes = {1};
  app.sign(b);
  EXPECT_FALSE(app.files2());
  Check c = app.check();
  // Strict checking refuses a signature that has only the version-1 envelope.
  EXPECT_EQ(run(c).code, err::weakResourceEnvelope);
  // Without strict checking the old envelope still seals the files; unsealed symlinks are ignored.
  c.strict = false;
  Result r = run(c);
  EXPECT_EQ(r.code, 0) << r.detail;
  fs::create_symlink("data.txt", app.at("Resources/another-link"));
  EXPECT_EQ(run(c).code, 0);
  // The old envelope's seals still catch a changed sealed file.
  writeFile(app.at("Resources/data.txt"), "changed");
  EXPECT_EQ(run(c).code, err::badResource);
}

TEST(ResourceEnvelope, CustomRules) {
  struct Case {
    const char* name;
    std::function<void(plist_t rules2)> edit;  // applied to a copy of the default rules2 before signing
    OSStatus strict;
    OSStatus lax;
  };
  // Adds an omit rule of weight 3000 under key, replacing any rule already there.
  auto omit = [](plist_t r, const char* key) {
    plist_t d = plist_new_dict();
    plist_dict_set_item(d, "omit", plist_new_bool(1));
    plist_dict_set_item(d, "weight", plist_new_real(3000));
    plist_dict_set_item(r, key, d);
  };
  // Each case gives the status with strict checking and without; in every case only the strict
  // check refuses the edited rules.
  const std::vector<Case> cases = {
      {"OmitRule", [&](plist_t r) { omit(r, "^Resources/data\\.txt$"); }, err::weakResourceRules, 0},
      {"FalseRule", [](plist_t r) { plist_dict_set_item(r, "^Resources/sub/", plist_new_bool(0)); },
       err::weakResourceRules, 0},
      {"AllowedOmission", [&](plist_t r) { omit(r, "^PkgInfo$"); }, 0, 0},
      {"NoCatchAll", [](plist_t r) { plist_dict_remove_item(r, "^.*"); }, err::weakResourceRules, 0},
      {"CatchAllAsDictionary",
       [](plist_t r) {
         plist_t d = plist_new_dict();
         plist_dict_set_item(d, "weight", plist_new_real(1));
         plist_dict_set_item(r, "^.*", d);
       },
       err::weakResourceRules, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    App app;
    // A fresh copy of the default rules2 for each case. rules owns it and outlives sign(b), which
    // reads it through the raw pointer.
    Plist rules(defaultResourceRules(true, false, "Resources/"));
    c.edit(rules.get());
    ResourceBuild b = app.build();
    b.customRules2 = rules.get();
    app.sign(b);
    Check check = app.check();
    EXPECT_EQ(run(check).code, c.strict);
    check.strict = false;
    Result r = run(check);
    EXPECT_EQ(r.code, c.lax) << r.detail;
  }
}

TEST(ResourceEnvelope, MalformedDictionaries) {
  struct Case {
    const char* name;
    std::function<void(App&)> edit;  // edits the parsed CodeResources after signing
    OSStatus expected;
  };
  // libplist takes ownership of value and frees any seal it replaces.
  auto setSeal = [](App& a, const char* path, plist_t value) { plist_dict_set_item(a.files2(), path, value); };
  const std::vector<Case> cases = {
      {"BadRegex", [](App& a) { plist_dict_set_item(a.rules2(), "^Resources/(", plist_new_bool(1)); },
       err::resourceRulesInvalid},
      {"RuleValueNotBooleanOrDict",
       [](App& a) { plist_dict_set_item(a.rules2(), "^Resources/x", plist_new_string("yes")); },
       err::resourceRulesInvalid},
      {"RuleWeightNotNumber",
       [](App& a) {
         plist_t d = plist_new_dict();
         plist_dict_set_item(d, "weight", plist_new_string("heavy"));
         plist_dict_set_item(a.rules2(), "^Resources/x", d);
       },
       err::resourceRulesInvalid},
      {"Files2WithoutRules2", [](App& a) { plist_dict_remove_item(a.codeResources.get(), "rules2"); },
       err::resourcesInvalid},
      {"Files2NotDictionary", [](App& a) { plist_dict_set_item(a.codeResources.get(), "files2", plist_new_array()); },
       err::resourcesInvalid},
      {"SealLacksBestHash",
       [](App& a) {
         // With both digests gone, the seal lacks the best type's digest and has nothing to fall
         // back on.
         plist_t seal = plist_dict_get_item(a.files2(), "Resources/data.txt");
         plist_dict_remove_item(seal, "hash2");
         plist_dict_remove_item(seal, "hash");
       },
       err::resourcesInvalid},
      // Without its own key the best type falls back to "hash", whose SHA-1 never equals a SHA-256.
      {"BestHashFallsBackToSha1",
       [](App& a) { plist_dict_remove_item(plist_dict_get_item(a.files2(), "Resources/data.txt"), "hash2"); },
       err::badResource},
      // Only the best type's digest must exist; another type without its digest simply does not match.
      {"SealLacksOtherHash",
       [](App& a) { plist_dict_remove_item(plist_dict_get_item(a.files2(), "Resources/data.txt"), "hash"); },
       err::badResource},
      {"SealIsString", [&](App& a) { setSeal(a, "Resources/data.txt", plist_new_string("abc")); },
       err::resourcesInvalid},
      {"DigestIsString",
       [](App& a) {
         plist_dict_set_item(plist_dict_get_item(a.files2(), "Resources/data.txt"), "hash2", plist_new_string("x"));
       },
       err::resourcesInvalid},
      {"RequirementNotString",
       [](App& a) {
         plist_dict_set_item(plist_dict_get_item(a.files2(), "MacOS/helper"), "requirement", plist_new_uint(1));
       },
       err::resourcesInvalid},
      {"OptionalNotBoolean",
       [](App& a) {
         plist_dict_set_item(plist_dict_get_item(a.files2(), "Resources/data.txt"), "optional", plist_new_uint(1));
       },
       err::resourcesInvalid},
      // A malformed seal of an item that is not there is thrown, and beats an earlier collected problem.
      {"MalformedSealOfMissingItem",
       [&](App& a) {
         writeFile(a.at("Resources/data.txt"), "changed");
         setSeal(a, "Resources/zzz-gone", plist_new_uint(7));
       },
       err::resourcesInvalid},
      {"WrongSealKindForSymlink",
       [&](App& a) { setSeal(a, "Resources/link", plist_copy(plist_dict_get_item(a.files2(), "Resources/data.txt"))); },
       err::badResource},
  };
  // A fresh signed App for each case, so edits never accumulate.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    App app;
    app.sign();
    c.edit(app);
    Result r = run(app.check());
    EXPECT_EQ(r.code, c.expected) << r.detail;
  }
}

// Which rule governs a path: exclusions first, then the strictly heaviest match; on equal weights the
// rule whose pattern sorts first. An added file under an omitting rule is ignored, otherwise reported.
TEST(ResourceRules, SelectionByWeight) {
  struct Case {
    const char* name;
    // The catch-all include "^.*", with no weight, is always present.
    std::vector<std::pair<const char*, plist_t>> rules;  // added to {"^.*": true}
    const char* added;
    OSStatus expected;
  };
  // A rule dictionary with omit set when asked and weight only when given, so nullptr leaves the
  // default weight.
  auto rule = [](bool omit, plist_t weight) {
    plist_t d = plist_new_dict();
    if (omit) plist_dict_set_item(d, "omit", plist_new_bool(1));
    if (weight) plist_dict_set_item(d, "weight", weight);
    return d;
  };
  // LighterOmitLoses: x/keep is matched by the catch-all, by "^x/" omitting at weight 5 and by
  // "^x/keep" including at weight 6. The include at 6 wins, the added file is unsealed, and
  // badResource follows. EqualWeightFirstPatternWins: x/tt1 matches "^x/t" and "^x/tt", both at
  // weight 5. "^x/t" sorts first, so the omit wins and the result is 0.
  const std::vector<Case> cases = {
      {"NoRuleMatches", {}, "x/unmatched", err::badResource},
      {"HeavierOmitWins", {{"^x/", rule(true, plist_new_real(2))}}, "x/file", 0},
      {"IntegerWeight", {{"^x/", rule(true, plist_new_uint(2))}}, "x/file", 0},
      // "^.*" sorts before "^x/", so the include wins the tie.
      {"DefaultWeightTieGoesToEarlierPattern", {{"^x/", rule(true, nullptr)}}, "x/file", err::badResource},
      {"LighterOmitLoses",
       {{"^x/", rule(true, plist_new_real(5))}, {"^x/keep", rule(false, plist_new_real(6))}},
       "x/keep",
       err::badResource},
      {"EqualWeightFirstPatternWins",
       {{"^x/t", rule(true, plist_new_real(5))}, {"^x/tt", rule(false, plist_new_real(5))}},
       "x/tt1",
       0},
      {"UnanchoredPattern", {{"secret", rule(true, plist_new_real(2))}}, "x/my-secret-file", 0},
      {"CodeSignatureFolderIsExcluded", {}, "_CodeSignature/extra", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    // One added file in an otherwise empty folder, against an empty files2: it passes only if a
    // rule omits or excludes it.
    writeFile(s.path() + "/" + c.added, "added");
    Plist resources(plist_new_dict());
    plist_t rules2 = plist_new_dict();
    plist_dict_set_item(rules2, "^.*", plist_new_bool(1));
    // libplist takes ownership of each value, so each case's rule dictionaries are used once and
    // freed with resources.
    for (const auto& [key, value] : c.rules) plist_dict_set_item(rules2, key, value);
    plist_dict_set_item(resources.get(), "rules2", rules2);
    plist_dict_set_item(resources.get(), "files2", plist_new_dict());
    Check check;
    check.base = s.path();
    check.tree = resources.get();
    check.hashTypes = {2};
    check.bestHashType = 2;
    // Not strict, so that omitting rules are judged by weight rather than refused as weak, as
    // CustomRules shows.
    check.strict = false;
    Result r = run(check);
    EXPECT_EQ(r.code, c.expected) << r.detail;
  }
}

// The main executable is excluded by its literal path, whatever characters its name holds.
TEST(ResourceRules, MainExecutableExclusionIsLiteral) {
  // Both names hold pattern metacharacters: parentheses, plus, brackets and dots.
  for (const std::string exe : {"MacOS/App (beta)+[1].x", "MacOS/A.b"}) {
    SCOPED_TRACE(exe);
    App app;
    writeFile(app.at(exe), "main");
    ResourceBuild b = app.build();
    b.mainExecutableRel = exe;
    app.sign(b);
    Check c = app.check();
    c.mainExecutableRel = exe;
    // Changing the main executable after signing is ignored, since it is excluded.
    writeFile(app.at(exe), "main, changed");
    Result r = run(c);
    EXPECT_EQ(r.code, 0) << r.detail;
    // "MacOS/Axb" would match "MacOS/A.b" read as a pattern; as a separate unsealed file it must
    // be reported.
    writeFile(app.at("MacOS/Axb"), "a name the unescaped pattern would match");
    EXPECT_EQ(run(c).code, err::badResource);
  }
}

// ---------------------------------------------------------------------------------------------
// Walk details

TEST(ResourceWalk, SymlinkedBaseIsFollowedAndNonStrictIgnoresOddFiles) {
  App app;
  app.sign();
  std::string link = app.scratch.path() + "/contents-link";
  // The base is given through a symlink to the contents folder.
  fs::create_symlink(app.contents, link);
  Check c = app.check();
  c.base = link;
  EXPECT_EQ(run(c).code, 0);
  // A FIFO is refused under strict checking and ignored otherwise.
  ASSERT_EQ(mkfifo(app.at("Resources/pipe").c_str(), 0644), 0);
  EXPECT_EQ(run(c).code, err::resourceNotSupported);
  c.strict = false;
  EXPECT_EQ(run(c).code, 0);
}

TEST(ResourceWalk, NestedFailuresKeepTheirOwnCodeAndBeatCollectedOnes) {
  App app;
  app.sign();
  // Collected problems before and after the failing nested code in walk order.
  writeFile(app.at("Frameworks/A.txt"), "added");
  writeFile(app.at("Resources/Base.lproj/Main.nib"), "changed");
  Check c = app.check();
  // Only the helper fails, with its own status; the framework passes.
  c.validateNested = [](const std::string& full, const std::string&) -> bool {
    // The CSError's status must reach the result unchanged.
    if (full.ends_with("MacOS/helper")) throw CSError(err::unsigned_, "helper not signed");
    return true;
  };
  // The thrown status is reported, not the collected badResource.
  EXPECT_EQ(run(c).code, err::unsigned_);
}

TEST(ResourceWalk, ReportedErrorDoesNotDependOnThreads) {
  App app;
  // File i holds i * 37 bytes, from empty up to 7363 bytes for f199.
  for (int i = 0; i < 200; ++i) writeFile(app.at("Resources/many/f" + std::to_string(i)), std::string(i * 37, 'm'));
  app.sign();
  // Several collected problems at once; the first in walk order is named every time.
  writeFile(app.at("Resources/many/f150"), "changed");
  writeFile(app.at("Resources/many/f20"), "changed");
  fs::remove(app.at("Resources/many/f100"));
  writeFile(app.at("Resources/zz-added"), "added");
  Check c = app.check();
  c.threads = 8;
  // Slow the early items down so that later ones finish first.
  c.validateNested = [](const std::string&, const std::string&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return true;
  };
  // Three thread counts, five rounds each, and every run must name the same file.
  for (unsigned threads : {8u, 1u, 3u}) {
    c.threads = threads;
    for (int round = 0; round < 5; ++round) {
      Result r = run(c);
      EXPECT_EQ(r.code, err::badResource);
      EXPECT_EQ(r.detail, "resource modified: Resources/many/f150") << threads << " threads, round " << round;
    }
  }
  // Back to eight workers, so that the thrown problems race.
  c.threads = 8;
  // Several thrown problems: the first in walk order wins, even when it takes longest.
  c.validateNested = [](const std::string& full, const std::string&) -> bool {
    if (full.ends_with("Lib.framework")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      throw CSError(err::signatureFailed, "framework");
    }
    throw CSError(err::unsigned_, "helper");
  };
  // The framework's signatureFailed must win in every round.
  for (int round = 0; round < 5; ++round) EXPECT_EQ(run(c).code, err::signatureFailed) << "round " << round;
}

// Many workers asked for, few descriptors left: validation uses fewer workers rather than running
// out. Each nested validation here holds four descriptors for a while, as a real one can.
TEST(ResourceWalk, FewDescriptorsLeftForManyWorkers) {
  // 24 extra frameworks plus Lib.framework and the helper make 26 nested items, each validated
  // while holding four descriptors.
  App app;
  for (int i = 0; i < 24; ++i) {
    const std::string name = "L" + std::to_string(i);
    writeFile(app.at("Frameworks/" + name + ".framework/Versions/A/" + name), "library " + name);
  }
  app.sign();
  Check c = app.check();
  c.threads = 64;
  // inside counts the validations under way; most keeps the highest count seen.
  std::atomic<int> inside{0}, most{0};
  c.validateNested = [&](const std::string&, const std::string&) {
    std::vector<int> fds;
    for (int k = 0; k < 4; ++k) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        const int e = errno;
        for (int f : fds) ::close(f);
        // Running out of descriptors becomes an errno-based status, which fails the run.
        throw CSError(err::errnoBase + e, "cannot open a descriptor");
      }
      fds.push_back(fd);
    }
    const int now = ++inside;
    // Raises most to now only while now is larger; a failed compare_exchange_weak reloads seen and
    // tries again.
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    // Holding the descriptors for 10 ms makes the validations overlap.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    --inside;
    for (int f : fds) ::close(f);
    return true;
  };
  ASSERT_EQ(run(c).code, 0);
  EXPECT_GT(most.load(), 4) << "the nested validations did not overlap: the limit below would not be felt";

  pid_t pid = fork();
  if (pid == 0) {
    // Room for 24 more descriptors than are open now.
    auto listed = qv::base::listDirectory("/proc/self/fd", {true, false});
    if (!listed) _exit(3);
    const auto& open = *listed;
    struct rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    // 24 spare descriptors leave room for at most six nested validations holding four each, with
    // nothing else opened; 64 workers at once would need far more.
    limit.rlim_cur = open.size() + 24;
    // A setup failure exits with 3, which the parent sees as a non-zero status.
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(3);
    Result r = run(c);
    // The child cannot report through gtest, so the status is printed for the log.
    if (r.code != 0) std::fprintf(stderr, "%d %s\n", r.code, r.detail.c_str());
    // _exit skips atexit handlers and static destructors, so the child does not run the parent's
    // teardown.
    _exit(r.code == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// Runs a validation as the unprivileged user "nobody" (uid 65534), in a child process.
Result runAsNobody(const Check& c) {
  // The pipe carries "code\ndetail" from the child back to the parent.
  int fds[2];
  if (pipe(fds) != 0) return {-1, "pipe"};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Result r{-2, "cannot drop privileges"};
    // Supplementary groups and the group are dropped before the user, since after setuid the
    // process can no longer change them.
    if (setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0) r = run(c);
    std::string msg = std::to_string(r.code) + "\n" + r.detail;
    // A failed write exits with 2; the parent then finds no newline.
    if (write(fds[1], msg.data(), msg.size()) < 0) _exit(2);
    _exit(0);
  }
  // The parent closes its write end so that read sees end of file once the child exits.
  close(fds[1]);
  std::string msg;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) msg.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  size_t nl = msg.find('\n');
  // No newline means the child never wrote a result; -1, -2 and -3 mark harness failures rather
  // than validation statuses.
  if (nl == std::string::npos) return {-3, "child died"};
  // The code is parsed from the text before the newline; the rest is the detail.
  return {static_cast<OSStatus>(std::stol(msg.substr(0, nl))), msg.substr(nl + 1)};
}

TEST(ResourceWalk, UnreadableItemsAsUnprivilegedUser) {
  // Switching user needs root, so the test is skipped otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to the unprivileged user";
  App app;
  app.sign();
  // Opens each folder from contents up to the scratch folder, so the unprivileged user can reach
  // the app.
  for (std::string p = app.contents; p != app.scratch.path(); p = fs::path(p).parent_path().string())
    chmod(p.c_str(), 0755);
  Check c = app.check();
  EXPECT_EQ(runAsNobody(c).code, 0);

  // An unreadable folder makes the signature unverifiable under strict checking.
  ASSERT_EQ(chmod(app.at("Resources/sub").c_str(), 0), 0);
  EXPECT_EQ(runAsNobody(c).code, err::signatureNotVerifiable);
  c.strict = false;  // its sealed contents are then simply missing
  EXPECT_EQ(runAsNobody(c).code, err::badResource);
  c.strict = true;
  // Restores access, so the next step tests only the unreadable file.
  ASSERT_EQ(chmod(app.at("Resources/sub").c_str(), 0755), 0);

  ASSERT_EQ(chmod(app.at("Resources/data.txt").c_str(), 0), 0);
  // An unreadable sealed file is reported as the errno base plus EACCES.
  EXPECT_EQ(runAsNobody(c).code, err::errnoBase + EACCES);
}

}  // namespace
