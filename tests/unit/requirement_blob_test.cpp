// Compiled requirements turned into text: hand-assembled blobs in the stored byte layout, their
// canonical text, and damaged or hostile blobs that must be refused without a crash.
#include "codesign/requirement_blob.h"

#include <gtest/gtest.h>

#include "codesign/requirement.h"
#include "codesign/status.h"

using namespace qv::cs;

namespace {

struct Asm {
  Bytes b;
  Asm& u32(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
    return *this;
  }
  Asm& data(const std::string& s) {
    u32(uint32_t(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    while (b.size() % 4) b.push_back(0);
    return *this;
  }
};

Bytes requirementBlob(const Bytes& expr) {
  Asm a;
  a.u32(0xfade0c00).u32(uint32_t(12 + expr.size())).u32(1);
  a.b.insert(a.b.end(), expr.begin(), expr.end());
  return a.b;
}

// identifier "com.x" and (anchor apple generic or certificate leaf[subject.OU] = "AB CD")
Bytes sample() {
  Asm e;
  e.u32(6).u32(2).data("com.x").u32(7).u32(15).u32(11).u32(0).data("subject.OU").u32(1).data("AB CD");
  return requirementBlob(e.b);
}

TEST(RequirementBlob, TextOfTheStoredForm) {
  const std::string text = requirementBlobText(sample());
  EXPECT_EQ(text, "identifier \"com.x\" and (anchor apple generic or certificate leaf[subject.OU] = \"AB CD\")");
  EXPECT_EQ(Requirement::parse(text).text(), text);

  struct Case {
    Bytes expr;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Asm().u32(8).data(std::string(20, '\x11')).b, "cdhash H\"1111111111111111111111111111111111111111\""},
      {Asm().u32(9).u32(6).u32(1).u32(0).b, "!(always and never)"},
      {Asm().u32(14).u32(1).data("\x2a\x86\x48\x86\xf7\x63\x64\x06\x02\x06").u32(0).b,
       "certificate 1[field.1.2.840.113635.100.6.2.6] /* exists */"},
      {Asm().u32(4).u32(0xffffffff).data(std::string(20, '\xab')).b,
       "certificate root = H\"abababababababababababababababababababab\""},
      {Asm().u32(10).data("CFBundleVersion").u32(8).data("2.0").b, "info[CFBundleVersion] >= \"2.0\""},
      {Asm().u32(16).data("com.apple.security.app-sandbox").u32(14).b,
       "entitlement[com.apple.security.app-sandbox] absent"},
      {Asm().u32(20).u32(2).b, "platform = 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(requirementBlobText(requirementBlob(c.expr)), c.text);
}

TEST(RequirementBlob, SetListsEveryKind) {
  const Bytes dr = sample();
  const Bytes lib = requirementBlob(Asm().u32(15).b);
  Asm set;
  set.u32(0xfade0c01).u32(uint32_t(12 + 16 + dr.size() + lib.size())).u32(2);
  set.u32(3).u32(28).u32(4).u32(uint32_t(28 + dr.size()));
  set.b.insert(set.b.end(), dr.begin(), dr.end());
  set.b.insert(set.b.end(), lib.begin(), lib.end());
  auto entries = requirementSetTexts(set.b);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(requirementTypeName(entries[0].type), "designated");
  EXPECT_EQ(entries[1].text, "anchor apple generic");
  EXPECT_EQ(requirementTypeName(entries[1].type), "library");
}

TEST(RequirementBlob, DamagedBlobsAreRefused) {
  const Bytes whole = sample();
  for (size_t n = 0; n < whole.size(); ++n) {
    Bytes cut(whole.begin(), whole.begin() + long(n));
    if (n >= 8) {  // keep the length field honest so the expression itself is what is short
      cut[4] = cut[5] = 0;
      cut[6] = uint8_t(n >> 8);
      cut[7] = uint8_t(n);
    }
    EXPECT_THROW(requirementBlobText(cut), CSError) << n;
  }
  // A string length pointing far past the end, an unknown opcode, and nesting deeper than allowed.
  EXPECT_THROW(requirementBlobText(requirementBlob(Asm().u32(2).u32(0x7fffffff).b)), CSError);
  try {
    requirementBlobText(requirementBlob(Asm().u32(99).b));
    ADD_FAILURE();
  } catch (const CSError& e) {
    EXPECT_EQ(e.code(), err::reqUnsupported);
  }
  Asm deep;
  for (int i = 0; i < 100000; ++i) deep.u32(9);
  deep.u32(1);
  try {
    requirementBlobText(requirementBlob(deep.b));
    ADD_FAILURE();
  } catch (const CSError& e) {
    EXPECT_EQ(e.code(), err::reqInvalid);
  }
  // A skippable opcode of a newer signer is stepped over.
  EXPECT_EQ(requirementBlobText(requirementBlob(Asm().u32(6).u32(0x40000063).data("xyz").u32(1).b)),
            "always /* unknown opcode */ and always");
}

}  // namespace
