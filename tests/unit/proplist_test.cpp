// Property lists from untrusted bytes: anything libplist 2.2 would abort the process on is refused.
#include "codesign/proplist.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/bundlefix.h"

using qv::cs::parsePropertyList;

namespace {

using Bytes = std::vector<uint8_t>;

// Reads every key of a dictionary back, the way the bundle and resource code enumerate them.
std::vector<std::string> keysOf(plist_t dict) {
  std::vector<std::string> keys;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(dict, &it);
  for (;;) {
    char* key = nullptr;
    plist_t val = nullptr;
    // Each returned key is a heap copy, which the loop frees after copying it into the vector.
    plist_dict_next_item(dict, it, &key, &val);
    // A null value marks the end of the dictionary, so the key is not read on that pass.
    if (!val) break;
    keys.emplace_back(key);
    free(key);
  }
  // The iterator is freed with the same free as the keys; the dictionary itself stays owned by the
  // caller.
  free(it);
  return keys;
}

// Serves as the "ascii key" case and also as the source of the "truncated" case.
const Bytes kAsciiKeyWithNul = {0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd1, 0x01, 0x02, 0x53, 0x61,
                                0x00, 0x62, 0x10, 0x01, 0x08, 0x0b, 0x0f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11};

// A dictionary whose only key is U+4E2D U+0000, stored as UTF-16.
const Bytes kUtf16KeyWithNul = {0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd1, 0x01, 0x02, 0x62, 0x4e, 0x2d,
                                0x00, 0x00, 0x10, 0x01, 0x08, 0x0b, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
                                0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12};

TEST(PropertyList, RefusesStringsWithNulCharacters) {
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"ascii key", kAsciiKeyWithNul},
      {"utf-16 key", kUtf16KeyWithNul},
      {"string value",
       {0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd1, 0x01, 0x02, 0x51, 0x6b, 0x53, 0x73, 0x00, 0x74, 0x08,
        0x0b, 0x0d, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11}},
      {"key longer than 14 bytes",
       {0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd1, 0x01, 0x02, 0x5f, 0x10, 0x15, 0x78, 0x78, 0x78, 0x78,
        0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x00, 0x10,
        0x01, 0x08, 0x0b, 0x23, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x25}},
      {"truncated", Bytes(kAsciiKeyWithNul.begin(), kAsciiKeyWithNul.end() - 20)},
  };
  // Each case must come back as null rather than as a tree; the case name is streamed so a failure
  // shows which input got through.
  for (const auto& [name, bytes] : cases) EXPECT_EQ(parsePropertyList(bytes), nullptr) << name;
}

// Parses with plist_from_memory directly, skipping parsePropertyList, so the UTF-16 key reaches
// keysOf. The empty pattern accepts any output from the dying child process.
TEST(PropertyList, TheRefusedInputWouldAbortTheProcess) {
  // Why the check exists: reading such a key back trips an assertion inside libplist.
  EXPECT_DEATH(
      {
        plist_t p = nullptr;
        plist_from_memory(reinterpret_cast<const char*>(kUtf16KeyWithNul.data()),
                          static_cast<uint32_t>(kUtf16KeyWithNul.size()), &p);
        keysOf(p);
      },
      "");
}

TEST(PropertyList, ReadsBinaryAndXml) {
  const Bytes binary = {0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd2, 0x01, 0x02, 0x03, 0x04, 0x5f,
                        0x10, 0x12, 0x43, 0x46, 0x42, 0x75, 0x6e, 0x64, 0x6c, 0x65, 0x45, 0x78, 0x65, 0x63,
                        0x75, 0x74, 0x61, 0x62, 0x6c, 0x65, 0x61, 0x4e, 0x2d, 0x53, 0x41, 0x70, 0x70, 0x52,
                        0x6f, 0x6b, 0x08, 0x0d, 0x22, 0x25, 0x29, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
                        0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00,
                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2c};
  // Both keys must come back from a binary dictionary of two string entries, the second stored as
  // UTF-16.
  plist_t p = parsePropertyList(binary);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(keysOf(p), (std::vector<std::string>{"CFBundleExecutable", "\xe4\xb8\xad"}));
  plist_free(p);

  const std::string xml =
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>App</string>"
      "</dict></plist>";
  // The same entry point takes XML text, passed as raw bytes with no terminating NUL.
  p = parsePropertyList({reinterpret_cast<const uint8_t*>(xml.data()), xml.size()});
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(keysOf(p), std::vector<std::string>{"CFBundleExecutable"});
  plist_free(p);

  // Empty input is refused with null instead of being handed to the parser.
  EXPECT_EQ(parsePropertyList({}), nullptr);
}

// A binary list is measured as libplist would build it: once per reference.
TEST(PropertyList, BinaryTreeMeasuredPerReference) {
  const std::string xml = "<plist version=\"1.0\"><dict/></plist>";
  // Builds binary lists of nested arrays under the key "k", with `levels` of nesting and `refs`
  // references per level.
  auto chain = [&](size_t levels, size_t refs) {
    return qvtest::binaryPlistWithChain({reinterpret_cast<const uint8_t*>(xml.data()), xml.size()}, "k", levels, refs);
  };
  // One array whose only item is itself: the object, its offset, and the trailer (offsets and
  // references of one byte, one object, the root at 0, the offsets at 10).
  Bytes selfReference = {'b', 'p', 'l', 'i', 's', 't', '0', '0', 0xa1, 0x00, 0x08};
  // The last eight bytes give 10, the offset table's position; the single entry there is 0x08,
  // where the array begins.
  const uint8_t trailer[32] = {0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1,
                               0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10};
  selfReference.insert(selfReference.end(), std::begin(trailer), std::end(trailer));
  // Built once and reused by three rows, one of them cut short by 40 bytes.
  const Bytes threeByTen = chain(3, 10);
  // Each row gives the limits for one walk and what the walk should report.
  struct Row {
    const char* name;
    Bytes bytes;
    uint64_t costLimit, depthLimit;
    // False means the walk must refuse the bytes outright, which the self-referencing array and
    // the truncated list both expect.
    bool readable;
    std::optional<uint64_t> cost;  // when the walk went to the end
    // Greatest depth reached; for chain(40, 1) the walk stops at 33, one past the depth limit of
    // 32.
    uint64_t deepest;
  } const rows[] = {
      // The root dictionary, its key, 1 + 10 + 100 arrays and 1000 booleans, each node at 100.
      {"shared three levels deep", threeByTen, 1000000, 32, true, 100 + 111 + 111 * 100 + 1000 * 100, 4},
      {"stopped past the cost limit", threeByTen, 5000, 32, true, std::nullopt, 4},
      {"stopped past the depth limit", chain(40, 1), 1000000, 32, true, std::nullopt, 33},
      {"an object inside itself", selfReference, 1000000, 32, false, std::nullopt, 0},
      {"truncated", Bytes(threeByTen.begin(), threeByTen.end() - 40), 1000000, 32, false, std::nullopt, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Every row prices a node at 100 and passes 10 as the second weight, so the expected costs are
    // multiples of these.
    const auto tree = qv::cs::measureBinaryPlistTree(r.bytes, 100, 10, r.costLimit, r.depthLimit);
    ASSERT_EQ(tree.has_value(), r.readable);
    // A refused list reports no tree, so there is nothing further to compare.
    if (!tree) continue;
    EXPECT_EQ(tree->deepest, r.deepest);
    if (r.cost) {
      EXPECT_EQ(tree->cost, *r.cost);
    } else if (r.deepest <= r.depthLimit) {
      EXPECT_GT(tree->cost, r.costLimit);
    }
  }
}

}  // namespace
