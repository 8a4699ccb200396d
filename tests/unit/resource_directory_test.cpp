// CodeResources read by the streaming reader must give exactly what libplist's tree gives, wherever
// the file is cut into pieces; what the reader does not take it must leave to libplist; what is over
// the budget or nested too deeply both readings refuse, before libplist builds a tree where it can.
#include "codesign/resource_directory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/bundlefix.h"
#include "support/qvtest.h"

namespace fs = std::filesystem;
using namespace qv::cs;

namespace {

// Views the string's bytes without copying, so the span is good only while the string lives
// unchanged; every caller passes a string that outlives the reading.
std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Feeds the text in consecutive pieces of piece bytes, the last one shorter: a 10-byte text with
// piece 4 goes in as 4, 4 and 2 bytes. piece must be non-zero, or at would never advance. finish
// gives nothing when the reader gave up on the form or refused it.
std::optional<ResourceDirectory> streamed(const std::string& text, size_t piece) {
  ResourceDirectoryReader reader;
  for (size_t at = 0; at < text.size(); at += piece)
    reader.feed(bytesOf(text).subspan(at, std::min(piece, text.size() - at)));
  return reader.finish();
}

// The reference reading: libplist builds the whole tree, the PlistPtr frees it on return, and
// fromTree converts it. Every streamed result is compared against this one.
std::optional<ResourceDirectory> throughLibplist(const std::string& text) {
  PlistPtr root(parsePropertyList(bytesOf(text)));
  return ResourceDirectory::fromTree(root.get());
}

// Wraps root entries in the XML declaration, the DOCTYPE and the root dict; rootEntries must be
// complete key and value pairs, as the fragments below are.
std::string doc(const std::string& rootEntries) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n" +
         rootEntries + "</dict>\n</plist>\n";
}

// A rules dictionary with an include and a weighted optional rule, and a rules2 dictionary with a
// catch-all and a weighted omit rule. One weight is written as real and the other as integer, so
// the cases carry both number forms alongside their seals.
const std::string kRules =
    "\t<key>rules</key>\n\t<dict>\n\t\t<key>^Resources/</key>\n\t\t<true/>\n"
    "\t\t<key>^Resources/.*\\.lproj/</key>\n\t\t<dict>\n\t\t\t<key>optional</key>\n\t\t\t<true/>\n"
    "\t\t\t<key>weight</key>\n\t\t\t<real>1000</real>\n\t\t</dict>\n\t</dict>\n"
    "\t<key>rules2</key>\n\t<dict>\n\t\t<key>^.*</key>\n\t\t<true/>\n\t\t<key>^(.*/)?\\.DS_Store$</key>\n"
    "\t\t<dict>\n\t\t\t<key>omit</key>\n\t\t\t<true/>\n\t\t\t<key>weight</key>\n\t\t\t<integer>2000</integer>\n"
    "\t\t</dict>\n\t</dict>\n";

// One form of CodeResources, read both ways by StreamedAsLibplistReadsIt.
struct Case {
  const char* name;
  std::string text;
  bool streams;  // false: the reader must give up and leave the file to libplist
};

// Rebuilt on each call. SealsAsValidationSeesThem takes the first entry, so AppleForm must stay
// first.
std::vector<Case> cases() {
  // A version-1 section whose one seal is plain data.
  const std::string files =
      "\t<key>files</key>\n\t<dict>\n\t\t<key>Resources/a.txt</"
      "key>\n\t\t<data>\n\t\tqUqP5cyxm6YcTAhz05Hph5gvu9M=\n\t\t</data>\n\t</dict>\n";
  // Gathers every seal shape the reader must carry over: a digest dictionary, nested code with
  // cdhash and requirement, a symlink, an optional seal, a key written with all five predefined
  // entities, three malformed seals and a repeated key.
  const std::string files2 =
      "\t<key>files2</key>\n\t<dict>\n"
      "\t\t<key>Resources/a.txt</key>\n\t\t<dict>\n\t\t\t<key>hash</"
      "key>\n\t\t\t<data>\n\t\t\tqUqP5cyxm6YcTAhz05Hph5gvu9M=\n"
      "\t\t\t</data>\n\t\t\t<key>hash2</key>\n\t\t\t<data>\n\t\t\tLCa0a2j/xo/"
      "5m0U8HTBBNBNCLXBkg7+g+YpeiGJm564=\n\t\t\t</data>\n"
      "\t\t</dict>\n"
      "\t\t<key>Frameworks/F.framework</key>\n\t\t<dict>\n\t\t\t<key>cdhash</key>\n\t\t\t<data>AAAA</data>\n"
      "\t\t\t<key>requirement</key>\n\t\t\t<string>identifier \"f\" and anchor apple generic</string>\n\t\t</dict>\n"
      "\t\t<key>Resources/link</key>\n\t\t<dict>\n\t\t\t<key>symlink</key>\n\t\t\t<string>a.txt</string>\n\t\t</dict>\n"
      "\t\t<key>Resources/en.lproj/x.strings</key>\n\t\t<dict>\n\t\t\t<key>hash2</key>\n\t\t\t<data>AAECAw==</data>\n"
      "\t\t\t<key>optional</key>\n\t\t\t<true/>\n\t\t</dict>\n"
      "\t\t<key>Resources/R&amp;D &lt;notes&gt; &quot;x&quot; &apos;y&apos;.txt</key>\n\t\t<data>AAE=</data>\n"
      "\t\t<key>Resources/bad-optional</key>\n\t\t<dict>\n\t\t\t<key>optional</key>\n\t\t\t<string>yes</string>\n\t\t</"
      "dict>\n"
      "\t\t<key>Resources/bad-digest</key>\n\t\t<dict>\n\t\t\t<key>hash2</key>\n\t\t\t<string>x</string>\n\t\t</dict>\n"
      "\t\t<key>Resources/neither</key>\n\t\t<string>x</string>\n"
      "\t\t<key>Resources/a.txt</key>\n\t\t<data>AQID</data>\n"  // a later duplicate counts
      "\t</dict>\n";
  // The streams flag marks forms the reader handles itself. For the others (CDATA, character
  // references, an internal DOCTYPE subset, a non-dictionary section, a wrong root, truncation,
  // trailing content) it must give up rather than guess, and the whole-file reading must still
  // agree with libplist.
  return {
      {"AppleForm", doc(files + files2 + kRules), true},
      {"VersionOneOnly", doc(files + kRules), true},
      {"EmptySections", doc("\t<key>files</key>\n\t<dict/>\n\t<key>files2</key>\n\t<dict/>\n" + kRules), true},
      {"NoDeclarations", "<plist version=\"1.0\"><dict>" + files2 + kRules + "</dict></plist>", true},
      {"UnknownEntriesKept",
       doc(files2 + kRules + "\t<key>extra</key>\n\t<array>\n\t\t<string>a</string>\n\t\t<array/>\n\t</array>\n"),
       true},
      {"SectionTwice",
       doc(files2 + "\t<key>files2</key>\n\t<dict>\n\t\t<key>only</key>\n\t\t<data>AA==</data>\n\t</dict>\n"), true},
      {"Comment", doc("<!-- note -->" + files2 + kRules), true},
      {"CommentsEverywhere",
       "<!-- before -- the > declaration --><?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!---->"
       "<plist version=\"1.0\"><!-- x --><dict>\t<key>files2</key><!-- between key and value -->\n\t<dict>"
       "<key>a</key><!--->--><data>AA==</data><!-- " +
           std::string(3000, '-') + " --></dict>" + kRules + "</dict><!-- a --></plist>\n<!-- after -->\n<?after?>\n",
       true},
      {"OtherDeclarations",
       "<?xml version='1.0' encoding='utf-8' standalone=\"yes\"?>\r\n"
       "<!DOCTYPE plist SYSTEM \"file://localhost/System/Library/DTDs/PropertyList.dtd\">\r\n"
       "<?editor saved=\"yes\"?><plist version=\"1.0\"><dict>" +
           files2 + "<?in-between?></dict></plist>",
       true},
      {"WindowsLineEnds",
       [&] {
         // Every newline becomes CR LF, including those inside data and between elements, so the
         // reader must accept CR LF wherever libplist does.
         std::string t = doc(files + files2 + kRules), out;
         for (char ch : t) out += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
         return out;
       }(),
       true},
      {"CarriageReturnInText",
       doc("\t<key>files2</key>\n\t<dict>\n\t\t<key>a\rb</key>\n\t\t<data>AA\r\n==</data>\n\t</dict>\n"), true},
      {"CommentNeverClosed", doc(files2).insert(doc(files2).find("<dict>"), "<!-- open -- >"), false},
      {"CommentInsideText",
       doc("\t<key>files2</key>\n\t<dict>\n\t\t<key>a<!-- x -->b</key>\n\t\t<data>AA==</data>\n\t</dict>\n"), false},
      {"DoctypeWithSubset",
       "<!DOCTYPE plist [ <!ENTITY x \"y\"> ]><plist version=\"1.0\"><dict>" + files2 + "</dict></plist>", false},
      {"DoctypeInsideRoot", "<plist version=\"1.0\"><!DOCTYPE plist><dict>" + files2 + "</dict></plist>", false},
      {"InstructionEndQuoted", "<?x a=\"?>\"?><plist version=\"1.0\"><dict>" + files2 + "</dict></plist>", false},
      {"DoctypeMisquoted",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" *x.dtd\">\n"
       "<plist version=\"1.0\"><dict>" +
           files2 + "</dict></plist>",
       false},
      {"CharacterReference",
       doc("\t<key>files2</key>\n\t<dict>\n\t\t<key>a&#x41;</key>\n\t\t<data>AA==</data>\n\t</dict>\n"), false},
      {"CarriageReturns", doc(files2 + "\r\n"), true},
      {"CDATA", doc("\t<key>files2</key>\n\t<dict>\n\t\t<key><![CDATA[a]]></key>\n\t\t<data>AA==</data>\n\t</dict>\n"),
       false},
      {"FilesNotADictionary", doc("\t<key>files2</key>\n\t<string>x</string>\n" + kRules), false},
      {"RootIsArray", "<plist version=\"1.0\"><array/></plist>", false},
      {"Truncated", doc(files2).substr(0, 300), false},
      {"TrailingElement", doc(files2) + "<dict/>", false},
      {"OneSealRepeatedInBulk",
       [] {
         // 9000 seals under one key, each with data of six digits and 42 letters (48 base64
         // characters). The reader must agree with libplist on which one remains, and the text
         // grows large enough to span many pieces.
         std::string seals;
         for (int i = 0; i < 9000; ++i)
           seals += "<key>Resources/a.txt</key><data>" + std::to_string(100000 + i) + std::string(42, 'A') + "</data>";
         return doc("\t<key>files2</key>\n\t<dict>" + seals + "</dict>\n" + kRules);
       }(),
       true},
  };
}

class ResourceDirectoryForms : public testing::TestWithParam<Case> {};

// For each cut size, the streamed reading must accept exactly the forms marked streams and, when
// it accepts, equal libplist's result.
TEST_P(ResourceDirectoryForms, StreamedAsLibplistReadsIt) {
  const Case& c = GetParam();
  const std::optional<ResourceDirectory> tree = throughLibplist(c.text);
  // Pieces of 1 and 2 bytes split every tag and entity, 7 moves the cuts to shifting offsets, and
  // the last size feeds the whole text at once.
  for (size_t piece : {size_t(1), size_t(2), size_t(7), size_t(64), c.text.size()}) {
    const std::optional<ResourceDirectory> s = streamed(c.text, piece);
    EXPECT_EQ(s.has_value(), c.streams) << "pieces of " << piece;
    if (s) {
      // An accepted form that libplist refuses would make the two readings disagree, so the
      // comparison stops here.
      ASSERT_TRUE(tree) << "libplist refuses what the reader took";
      EXPECT_TRUE(*s == *tree) << "pieces of " << piece;
    }
  }
  // Whatever the form, the whole-file reading gives libplist's answer.
  const std::optional<ResourceDirectory> whole = parseResourceDirectory(bytesOf(c.text));
  ASSERT_EQ(whole.has_value(), tree.has_value());
  if (whole) {
    EXPECT_TRUE(*whole == *tree);
  }
}

// Test names come from the case names, which must stay unique and made of letters and digits for
// gtest.
INSTANTIATE_TEST_SUITE_P(Forms, ResourceDirectoryForms, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// Pieces of 5 bytes split most keys and data across feeds.
TEST(ResourceDirectory, SealsAsValidationSeesThem) {
  const std::optional<ResourceDirectory> dir = streamed(cases()[0].text, 5);
  ASSERT_TRUE(dir);
  // Section 2 is the files2 dictionary, whose keys are listed below.
  ASSERT_EQ(dir->section(2), ResourceDirectory::Section::dictionary);
  const SealTable& t = dir->seals(2);
  // Keys come back in byte order, once each, with entities decoded. "Resources/R&D" sorts before
  // "Resources/a.txt" because 'R' precedes 'a', and the repeated a.txt appears only once.
  std::vector<std::string> keys;
  for (size_t i = 0; i < t.size(); ++i) keys.emplace_back(t.key(i));
  EXPECT_EQ(keys, (std::vector<std::string>{"Frameworks/F.framework", "Resources/R&D <notes> \"x\" 'y'.txt",
                                            "Resources/a.txt", "Resources/bad-digest", "Resources/bad-optional",
                                            "Resources/en.lproj/x.strings", "Resources/link", "Resources/neither"}));
  // A missing key is recorded as a failure and yields a default seal, so the later checks fail
  // instead of dereferencing an empty optional.
  auto seal = [&](const char* key) {
    auto i = t.find(key);
    EXPECT_TRUE(i) << key;
    return i ? t.seal(*i) : ResourceSeal{};
  };
  EXPECT_FALSE(t.find("Resources/missing"));

  ResourceSeal a = seal("Resources/a.txt");  // the later duplicate: plain data, 01 02 03
  EXPECT_EQ(a.kind, ResourceSeal::Kind::file);
  ASSERT_TRUE(a.digestFor(2));
  EXPECT_EQ(std::vector<uint8_t>(a.digestFor(2)->begin(), a.digestFor(2)->end()), (std::vector<uint8_t>{1, 2, 3}));

  // A dictionary with a requirement makes a nested-code seal whose text is the requirement.
  ResourceSeal nested = seal("Frameworks/F.framework");
  EXPECT_EQ(nested.kind, ResourceSeal::Kind::nested);
  EXPECT_EQ(nested.text, "identifier \"f\" and anchor apple generic");
  EXPECT_EQ(seal("Resources/link").kind, ResourceSeal::Kind::symlink);
  EXPECT_EQ(seal("Resources/link").text, "a.txt");

  // An optional seal carrying only hash2, so entry 1 of hashes stays empty.
  ResourceSeal localised = seal("Resources/en.lproj/x.strings");
  EXPECT_TRUE(localised.optional);
  EXPECT_FALSE(localised.hashes[1]);
  ASSERT_TRUE(localised.digestFor(2));
  EXPECT_EQ(localised.digestFor(2)->size(), 4u);
  EXPECT_FALSE(localised.digestFor(1));  // no "hash": a SHA-1 digest is not sealed

  // Malformed seals do not make the reading fail; each keeps a message naming its key in text and
  // is marked malformed.
  EXPECT_EQ(seal("Resources/bad-optional").text, "resource seal 'optional' is not a boolean: Resources/bad-optional");
  EXPECT_EQ(seal("Resources/bad-digest").text, "resource digest 'hash2' is not data: Resources/bad-digest");
  EXPECT_EQ(seal("Resources/neither").text, "resource seal is neither data nor a dictionary: Resources/neither");
  for (const char* k : {"Resources/bad-optional", "Resources/bad-digest", "Resources/neither"})
    EXPECT_EQ(seal(k).kind, ResourceSeal::Kind::malformed) << k;
}

// What the streaming reader leaves to libplist is read only up to its bound, whatever libplist could
// do with more, and many such readings at once share one budget and all finish.
TEST(ResourceDirectory, OtherFormsReadOnlyUpToTheirBound) {
  // The CDATA key is a form the reader gives up on, so every text built from this head goes to
  // libplist.
  const std::string head =
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>files2</key><dict>"
      "<key><![CDATA[a]]></key><data>AA==</data></dict><key>pad</key><array>";
  const std::string tail = "</array></dict></plist>";
  // Seals are what large files hold; a tree of anything else that large is over the budget.
  size_t seals = 1;
  // Inserts as many distinct seals into files2 as fit, then fills the rest with spaces inside the
  // pad array, so the text is exactly size bytes. size must be at least head plus tail.
  auto padded = [&](size_t size) {
    std::string items;
    seals = 1;
    for (;;) {
      const std::string item = "<key>Resources/absent/" + std::to_string(seals) + "</key><data>AA==</data>";
      // An item is added only if head, the items so far, the item and tail still fit, so the space
      // count on the return is never negative.
      if (head.size() + items.size() + item.size() + tail.size() > size) break;
      items += item;
      ++seals;
    }
    std::string t = head;
    // Seals go into the files2 dictionary, before the pad key, not into the array.
    t.insert(t.find("</dict><key>pad</key>"), items);
    return t + std::string(size - t.size() - tail.size(), ' ') + tail;
  };
  struct Bound {
    const char* name;
    size_t size;
    bool read;
  } const bounds[] = {
      {"small", 1000, true},
      {"at the bound", kMaxLibplistResourceDirectory, true},
      {"past the bound", kMaxLibplistResourceDirectory + 100, false},
  };
  for (const Bound& b : bounds) {
    SCOPED_TRACE(b.name);
    const std::string text = padded(b.size);
    ASSERT_EQ(text.size(), b.size);
    // The CDATA key makes the reader give up at every size.
    EXPECT_FALSE(streamed(text, 4096));
    const std::optional<ResourceDirectory> tree = throughLibplist(text);
    ASSERT_TRUE(tree) << "libplist reads every size";
    // Unlike libplist, the whole-file reading stops past kMaxLibplistResourceDirectory: the last
    // text is 100 bytes over it and is refused.
    const std::optional<ResourceDirectory> whole = parseResourceDirectory(bytesOf(text));
    ASSERT_EQ(whole.has_value(), b.read);
    if (whole) {
      EXPECT_TRUE(*whole == *tree);
      EXPECT_EQ(whole->seals(2).size(), seals);
    }
  }

  // Six readings of three quarters of the bound each come to four and a half bounds at once, yet
  // every one must succeed.
  const std::string large = padded(kMaxLibplistResourceDirectory * 3 / 4);
  std::vector<std::thread> threads;
  // Atomic because the six threads count concurrently.
  std::atomic<int> read{0};
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] {
      if (parseResourceDirectoryWithLibplist(bytesOf(large))) ++read;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(read.load(), 6);
}

// A key sealed again and again, between others, costs one entry, and its last seal counts.
TEST(ResourceDirectory, ARepeatedSealKeepsItsLastValue) {
  std::string seals;
  // An other key follows every i divisible by 7, that is i = 0, 7, …, 19999, which gives 2858
  // keys.
  for (int i = 0; i < 20000; ++i) {
    seals += "<key>Resources/again.txt</key><data>" + std::to_string(100000 + i) + std::string(42, 'A') + "</data>";
    if (i % 7 == 0) seals += "<key>Resources/other" + std::to_string(i) + "</key><data>AAAA</data>";
  }
  const std::optional<ResourceDirectory> dir =
      streamed(doc("\t<key>files2</key>\n\t<dict>" + seals + "</dict>\n" + kRules), 4096);
  ASSERT_TRUE(dir);
  const SealTable& t = dir->seals(2);
  // One entry for the repeated key plus the others: (20000 + 6) / 7 is 2858, so 2859 in all.
  EXPECT_EQ(t.size(), 1u + (20000 + 6) / 7);
  const std::optional<size_t> again = t.find("Resources/again.txt");
  ASSERT_TRUE(again);
  const auto digest = t.seal(*again).digestFor(2);
  ASSERT_TRUE(digest);
  // "119999" then 42 'A's decode to these first bytes.
  EXPECT_EQ(std::vector<uint8_t>(digest->begin(), digest->begin() + 4), (std::vector<uint8_t>{0xd7, 0x5f, 0x7d, 0xf7}));
  for (int i = 0; i < 20000; i += 7) EXPECT_TRUE(t.find("Resources/other" + std::to_string(i))) << i;
  // Strictly increasing keys show the table is sorted and holds no duplicate.
  for (size_t i = 1; i < t.size(); ++i) EXPECT_LT(t.key(i - 1), t.key(i));
}

// What both readings refuse, and why: the streaming reader where it reads the form (else it gives
// up), and libplist's reading, which finds nesting and a binary list's expansion before it builds
// anything, and the budget on the tree it converts.
TEST(ResourceDirectory, RefusedByBothReadings) {
  using R = ResourceDirectoryRefusal;
  // Places a value under a key the directory does not interpret, after both rule sets.
  auto unread = [](const std::string& value) { return doc(kRules + "\t<key>unread</key>\n\t" + value + "\n"); };
  // Appends whole units until the size is reached, so the result can overshoot by part of a unit.
  // "<array>" has 7 characters and "</array>" has 8, so nested(levels) gives exactly levels
  // opening and closing tags.
  auto repeated = [](const std::string& unit, size_t size) {
    std::string out;
    while (out.size() < size) out += unit;
    return out;
  };
  auto nested = [&](size_t levels, const std::string& inside) {
    return repeated("<array>", levels * 7) + inside + repeated("</array>", levels * 8);
  };
  // Builds the binary form of the kRules document with a chain under the unread key, as
  // qvtest::binaryPlistWithChain makes it for the given levels and refs.
  auto binary = [&](size_t levels, size_t refs) {
    const std::string xml = doc(kRules);
    const std::vector<uint8_t> b = qvtest::binaryPlistWithChain(bytesOf(xml), "unread", levels, refs);
    return std::string(b.begin(), b.end());
  };
  // 22-character units repeated to 300014 characters: 13637 units and 40911 values, small in bytes
  // yet many in count.
  const std::string bulk = repeated("<true/><array/><dict/>", 300000);
  // Each row states what the reader refuses when it reads the form (nullopt when it must give up
  // instead) and what libplist's reading refuses.
  struct Row {
    const char* name;
    std::string text;
    std::optional<R> streamed;  // nullopt: the reader gives up
    R libplist;
  } const rows[] = {
      {"EmptyElementsInBulkUnderAnUnreadKey", unread("<array>" + bulk + "</array>"), R::overBudget, R::overBudget},
      {"EmptyElementsInBulkInsideARule",
       doc("\t<key>rules2</key><dict><key>^.*</key><true/><key>^x/</key><dict><key>unread</key><array>" + bulk +
           "</array></dict></dict>\n"),
       R::overBudget, R::overBudget},
      {"EmptyElementsInBulkInsideASeal",
       doc(kRules +
           "\t<key>files2</key><dict><key>a</key><dict><key>hash2</key><data>AA==</data><key>unread</key>"
           "<array>" +
           bulk + "</array></dict></dict>\n"),
       R::overBudget, R::overBudget},
      {"ManyShortStrings", unread("<array>" + repeated("<string>s</string>", 700000) + "</array>"), R::overBudget,
       R::overBudget},
      {"DeepestAllowed", unread(nested(31, "<true/>")), R::none, R::none},
      {"OneLevelDeeper", unread(nested(32, "<true/>")), R::tooDeep, R::tooDeep},
      {"NestingDeeperThanLibplistSurvives", unread(nested(250000, "<true/>")), R::tooDeep, R::tooDeep},
      {"OneLevelDeeperInAnotherForm",
       unread("<array><string><![CDATA[x]]></string>" + nested(31, "<true/>") + "</array>"), std::nullopt, R::tooDeep},
      {"BinaryDeepestAllowed", binary(31, 1), std::nullopt, R::none},
      {"BinaryOneLevelDeeper", binary(32, 1), std::nullopt, R::tooDeep},
      {"BinaryNestedDeeperThanLibplistSurvives", binary(100000, 1), std::nullopt, R::tooDeep},
      {"BinaryListWhoseSharedObjectsExpand", binary(4, 60), std::nullopt, R::overBudget},
      {"BinaryListSharingWithinTheBudget", binary(2, 40), std::nullopt, R::none},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Every row fits under the size bound, so each refusal comes from depth or budget, never from
    // size.
    ASSERT_LE(r.text.size(), kMaxLibplistResourceDirectory);
    ResourceDirectoryReader reader;
    reader.feed(bytesOf(r.text));
    const std::optional<ResourceDirectory> s = reader.finish();
    // Where the reader reads the form, its refusal must match, and a result exists only when
    // nothing was refused. Where it gives up, it records no refusal.
    if (r.streamed) {
      EXPECT_EQ(reader.refusal(), *r.streamed);
      EXPECT_EQ(s.has_value(), *r.streamed == R::none);
    } else {
      EXPECT_TRUE(reader.gaveUp());
      EXPECT_EQ(reader.refusal(), R::none);
    }
    R refusal = R::none;
    const std::optional<ResourceDirectory> viaLibplist = parseResourceDirectoryWithLibplist(bytesOf(r.text), &refusal);
    EXPECT_EQ(refusal, r.libplist);
    EXPECT_EQ(viaLibplist.has_value(), r.libplist == R::none);
    // Only readings that both accepted can be compared.
    if (s && viaLibplist) {
      EXPECT_TRUE(*s == *viaLibplist);
    }
    R whole = R::none;
    // The whole-file reading reports the reader's refusal where the reader read the form, and
    // libplist's otherwise.
    EXPECT_EQ(parseResourceDirectory(bytesOf(r.text), &whole).has_value(), r.libplist == R::none);
    EXPECT_EQ(whole, r.streamed.value_or(r.libplist));
  }
}

// Every CodeResources in the corpus was written by Apple's tools: the reader takes each whole.
TEST(ResourceDirectory, CorpusFilesStream) {
  size_t seen = 0;
  for (const auto& entry : fs::recursive_directory_iterator(qvtest::corpusPath(""))) {
    // Only regular CodeResources files inside a _CodeSignature folder and of at least 100 bytes
    // count.
    if (entry.path().filename() != "CodeResources" || entry.path().parent_path().filename() != "_CodeSignature" ||
        !entry.is_regular_file() || entry.file_size() < 100)
      continue;
    const std::vector<uint8_t> bytes = qvtest::readFileBytes(entry.path().string());
    const std::string text(bytes.begin(), bytes.end());
    if (text.rfind("<?xml", 0) != 0) continue;  // a link's stand-in
    ++seen;
    const std::optional<ResourceDirectory> s = streamed(text, 4096), tree = throughLibplist(text);
    ASSERT_TRUE(s) << entry.path();
    ASSERT_TRUE(tree) << entry.path();
    EXPECT_TRUE(*s == *tree) << entry.path();
    // The same file in the binary form is within what libplist's reading allows.
    PlistPtr root(parsePropertyList(bytesOf(text)));
    // Converts the same tree to binary with libplist; the buffer is copied and then released with
    // plist_to_bin_free.
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(root.get(), &bin, &length);
    const std::vector<uint8_t> binary(bin, bin + length);
    plist_to_bin_free(bin);
    const std::optional<ResourceDirectory> fromBinary = parseResourceDirectoryWithLibplist(binary);
    ASSERT_TRUE(fromBinary) << entry.path();
    EXPECT_TRUE(*fromBinary == *s) << entry.path();
  }
  // At least one file must have been checked, so an empty corpus cannot pass.
  EXPECT_GT(seen, 0u);
}

}  // namespace
