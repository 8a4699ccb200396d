// CodeResources as `verify` and `display` read it, in bundles signed by the signer so that each
// file's seal holds (or is broken on purpose after signing). A file that holds far more property
// list than seals, or nests deeper than any CodeResources, is malformed however it is written and
// however few bytes it takes; a file that does not match its seal is named as such; what Apple's
// tools write, and a long string within the budget, still verify.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/bundlefix.h"
#include "support/codesign_cli.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qvtest::CodeResourcesEdit;

std::string text(const Bytes& b) { return {b.begin(), b.end()}; }
Bytes bytes(const std::string& s) { return {s.begin(), s.end()}; }

// `unit` repeated to about `size` bytes.
std::string repeated(const std::string& unit, size_t size) {
  std::string out;
  out.reserve(size + unit.size());
  while (out.size() < size) out += unit;
  return out;
}

const std::string kEmptyElements = repeated("<true/><array/><dict/>", size_t(2) << 20);

// Inserts `what` after the last of `anchors`, each looked for after the one before it.
CodeResourcesEdit insertedAfter(std::vector<std::string> anchors, std::string what) {
  return [anchors = std::move(anchors), what = std::move(what)](Bytes b) {
    std::string t = text(b);
    size_t at = 0;
    for (const std::string& a : anchors) {
      at = t.find(a, at);
      if (at == std::string::npos) throw std::runtime_error("no " + a + " in CodeResources");
      at += a.size();
    }
    t.insert(at, what);
    return bytes(t);
  };
}

// An entry of the root dictionary no validation reads.
CodeResourcesEdit unreadEntry(const std::string& value) {
  return insertedAfter({"<plist version=\"1.0\">", "<dict>"}, "\n\t<key>unread</key>\n\t" + value + "\n");
}

std::string nested(size_t levels) {
  return repeated("<array>", levels * 7) + "<true/>" + repeated("</array>", levels * 8);
}

CodeResourcesEdit binaryWithChain(size_t levels, size_t refs) {
  return [levels, refs](const Bytes& b) { return qvtest::binaryPlistWithChain(b, "unread", levels, refs); };
}

void appendNewline(const std::string& file) { std::ofstream(file, std::ios::app) << "\n"; }

struct Case {
  const char* name;
  CodeResourcesEdit edit;                                // the top bundle's CodeResources, before sealing
  CodeResourcesEdit helperEdit;                          // a nested helper bundle's, when there is one
  std::function<void(const std::string&)> afterSigning;  // the top bundle's file, once sealed
  long verify;                                           // the status verify names, 0 for valid
  bool shown;                                            // display shows the sealed resources
};

const long kMalformed = -67058;  // errSecCSBadDictionaryFormat
const long kChanged = -67023;    // errSecCSResourceDirectoryFailed

std::vector<Case> cases() {
  return {
      {"AsTheSignerWritesIt", {}, {}, {}, 0, true},
      {"EmptyElementsInBulkUnderAnUnreadKey",
       unreadEntry("<array>" + kEmptyElements + "</array>"),
       {},
       {},
       kMalformed,
       false},
      {"EmptyElementsInBulkInsideARule",
       insertedAfter({"<key>rules2</key>", "<dict>"},
                     "<key>^unread/</key><dict><key>unread</key><array>" + kEmptyElements + "</array></dict>"),
       {},
       {},
       kMalformed,
       false},
      {"EmptyElementsInBulkInsideASeal",
       insertedAfter({"<key>files2</key>", "<key>Resources/a.txt</key>", "<dict>"},
                     "<key>unread</key><array>" + kEmptyElements + "</array>"),
       {},
       {},
       kMalformed,
       false},
      {"StringsBeyondTheBudget",
       unreadEntry("<array>" +
                   repeated("<string>" + std::string(size_t(512) << 10, 's') + "</string>", size_t(6) << 20) +
                   "</array>"),
       {},
       {},
       kMalformed,
       false},
      {"OneLongStringWithinTheBudget",
       unreadEntry("<string>" + std::string(size_t(2) << 20, 's') + "</string>"),
       {},
       {},
       0,
       true},
      {"NestingDeeperThanAnyCodeResources", unreadEntry(nested(250000)), {}, {}, kMalformed, false},
      {"DeepNestingInAFormOnlyLibplistReads",
       unreadEntry("<array><string><![CDATA[x]]></string>" + nested(250000) + "</array>"),
       {},
       {},
       kMalformed,
       false},
      {"BinaryListWhoseSharedObjectsExpand", binaryWithChain(3, 60), {}, {}, kMalformed, false},
      {"BinaryListNestedDeeply", binaryWithChain(100000, 1), {}, {}, kMalformed, false},
      {"ChangedAfterSigning", {}, {}, appendNewline, kChanged, true},
      {"EmptyElementsInBulkChangedAfterSigning",
       unreadEntry("<array>" + kEmptyElements + "</array>"),
       {},
       appendNewline,
       kChanged,
       false},
      {"NestedBundleWithEmptyElementsInBulk",
       {},
       unreadEntry("<array>" + kEmptyElements + "</array>"),
       {},
       kMalformed,
       true},
  };
}

class HostileCodeResources : public testing::TestWithParam<Case> {};

TEST_P(HostileCodeResources, VerdictAndDisplay) {
  const Case& c = GetParam();
  qvtest::ScratchDir dir;
  const std::string app = qvtest::signedApp(dir.path(), c.edit, c.helperEdit);
  if (c.afterSigning) c.afterSigning(app + "/Contents/_CodeSignature/CodeResources");

  const auto verified = qvtest::tool({"verify", "--json", app});
  EXPECT_EQ(verified.status, c.verify == 0 ? 0 : 1) << verified.out << verified.err;
  const nlohmann::json v = qvtest::jsonLines(verified.out).at(0);
  EXPECT_EQ(v["status"], c.verify) << v["detail"];

  const auto shown = qvtest::tool({"display", "--json", app});
  EXPECT_EQ(shown.status, 0) << shown.err;
  const nlohmann::json j = qvtest::jsonLines(shown.out).at(0);
  EXPECT_EQ(!j["sealedResources"].is_null(), c.shown) << j["sealedResources"];
  if (c.shown) {
    EXPECT_EQ(j["sealedResources"]["version"], 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, HostileCodeResources, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
