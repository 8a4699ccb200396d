// Mach-O signatures end to end: real ad hoc signatures by ld64.lld-14, universal files made from
// them, our signer's output, and a table of tamperings with the code each must produce.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>

#include "codesign/staticcode.h"
#include "signing/signer.h"
#include "support/cms_corpus.h"
#include "support/codesign_fixtures.h"

using namespace qv::cs;
using qvtest::ByteVec;

namespace {

const uint32_t kFlags = kSecCSCheckAllArchitectures | kSecCSCheckNestedCode | kSecCSStrictValidate;

// Linked on first use only: ctest runs every test in its own process, so each builds just what
// it needs.
struct Fixtures {
  qvtest::ScratchDir dir;
  std::map<std::string, ByteVec> linked;

  const ByteVec& get(const std::string& name, const std::string& arch, bool dylib,
                     std::vector<std::string> extra = {}) {
    auto it = linked.find(name);
    if (it != linked.end()) return it->second;
    const std::string src = dylib ? "int f(int x) { return x * 3; }\n" : qvtest::sampleProgram();
    qvtest::linkMachO(dir.path(), arch, src, dir / name, dylib, extra);
    return linked[name] = qvtest::readFileBytes(dir / name);
  }
  const ByteVec& armExe() { return get("arm.exe", "arm64", false); }
  const ByteVec& armDylib() { return get("libarm.dylib", "arm64", true); }
  const ByteVec& x86Exe() { return get("x86.exe", "x86_64", false); }
  const ByteVec& x86Dylib() { return get("libx86.dylib", "x86_64", true); }
  const ByteVec& x86Unsigned() { return get("x86.unsigned", "x86_64", false, {"-no_adhoc_codesign"}); }
};

Fixtures* fx = nullptr;

class MachO : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fx = new Fixtures; }
  static void TearDownTestSuite() {
    delete fx;
    fx = nullptr;
  }

  OSStatus verify(const ByteVec& image, uint32_t flags = kFlags) {
    const std::string path = scratch / ("f" + std::to_string(++n));
    qvtest::saveBytes(path, image, 0755);
    std::string detail;
    OSStatus s = checkStaticValidity(path, flags, &detail);
    lastDetail = detail;
    return s;
  }

  qvtest::ScratchDir scratch;
  int n = 0;
  std::string lastDetail;
};

SignOptions adhoc(std::vector<uint8_t> types = {2}) {
  SignOptions o;
  o.identifier = "com.example.tool";
  o.hashTypes = std::move(types);
  return o;
}

MachOSlice sliceOf(const ByteVec& img, uint64_t base = 0, uint64_t len = 0) {
  MemorySource src(img);
  return readSlice(src, base, len ? len : img.size());
}

// Offset in the image of the first SuperBlob entry of a slot type, and of the SuperBlob itself.
uint64_t sigOffset(const ByteVec& img, uint64_t base = 0, uint64_t len = 0) {
  MachOSlice s = sliceOf(img, base, len);
  return base + s.codeSignature->offset;
}
uint64_t componentOffset(const ByteVec& img, uint32_t type, uint64_t base = 0, uint64_t len = 0) {
  const uint64_t sb = sigOffset(img, base, len);
  const uint32_t count = be32(img.data() + sb + 8);
  for (uint32_t i = 0; i < count; ++i)
    if (be32(img.data() + sb + 12 + 8 * i) == type) return sb + be32(img.data() + sb + 16 + 8 * i);
  ADD_FAILURE() << "no component " << type;
  return 0;
}

TEST_F(MachO, LinkerSignaturesVerify) {
  EXPECT_EQ(verify(fx->armExe()), 0) << lastDetail;
  EXPECT_EQ(verify(fx->armDylib()), 0) << lastDetail;
  EXPECT_EQ(verify(fx->x86Exe()), 0) << lastDetail;
  EXPECT_EQ(verify(fx->x86Dylib()), 0) << lastDetail;
  EXPECT_EQ(verify(fx->x86Unsigned()), err::unsigned_);
}

TEST_F(MachO, UniversalFromLinkerOutputVerifies) {
  EXPECT_EQ(verify(makeUniversal({fx->x86Exe(), fx->armExe()})), 0) << lastDetail;
  EXPECT_EQ(verify(makeUniversal({fx->armDylib(), fx->x86Dylib()})), 0) << lastDetail;
  // Only the primary (arm64) slice is checked without the all-architectures flag.
  ByteVec mixed = makeUniversal({fx->x86Unsigned(), fx->armExe()});
  EXPECT_EQ(verify(mixed, kSecCSStrictValidate), 0) << lastDetail;
  EXPECT_EQ(verify(mixed), err::unsigned_);
}

TEST_F(MachO, SliceOrderPrimaryThenAscending) {
  ByteVec fat = makeUniversal({fx->x86Exe(), fx->armExe(), fx->x86Exe()});
  MemorySource src(fat);
  MachOFile f = readContainer(src);
  EXPECT_EQ(sliceOrder(f), (std::vector<size_t>{1, 0}));  // arm64 first, the duplicate x86_64 collapsed
}

// An arm64 slice whose subtype carries a capability bit (the top byte) and nothing else: a
// different architecture from plain arm64, signed on its own.
ByteVec armWithCapabilityBits(const ByteVec& arm, uint32_t capability = 0x80000000) {
  ByteVec b = arm;
  const uint32_t subtype = uint32_t(b[8]) | uint32_t(b[9]) << 8 | uint32_t(b[10]) << 16 | uint32_t(b[11]) << 24;
  const uint32_t withCaps = (subtype & 0x00ffffff) | capability;
  for (int i = 0; i < 4; ++i) b[8 + i] = uint8_t(withCaps >> (8 * i));  // little-endian header
  return signMachOImage(b, adhoc());
}

// A slice hidden behind another's architecture: its subtype differs from the primary arm64 slice
// in the capability byte alone. It is an architecture of its own and gets validated.
TEST_F(MachO, SliceDifferingOnlyInCapabilityBitsIsValidated) {
  const ByteVec hidden = armWithCapabilityBits(fx->armExe());
  ByteVec fat = makeUniversal({fx->x86Exe(), fx->armExe(), hidden});
  ASSERT_EQ(verify(fat), 0) << lastDetail;
  MemorySource src(fat);
  EXPECT_EQ(sliceOrder(readContainer(src)), (std::vector<size_t>{1, 0, 2}));

  const uint64_t hiddenBase = be32(fat.data() + 8 + 20 * 2 + 8);
  ByteVec tampered = fat;
  tampered[hiddenBase + 0x1000 + 5] ^= 1;  // a code page of the hidden slice only
  EXPECT_EQ(verify(tampered), err::signatureFailed) << lastDetail;
  // Only the primary slice counts without the all-architectures flag.
  EXPECT_EQ(verify(tampered, kSecCSStrictValidate), 0) << lastDetail;

  // With the hidden slice first in the file, plain arm64 is still the primary one and the
  // tampered capability slice is still found.
  ByteVec first = makeUniversal({hidden, fx->x86Exe(), fx->armExe()});
  ASSERT_EQ(verify(first), 0) << lastDetail;
  first[be32(first.data() + 8 + 8) + 0x1000 + 5] ^= 1;
  EXPECT_EQ(verify(first), err::signatureFailed) << lastDetail;

  // Exactly identical entries are one architecture: a tampered duplicate is never looked at.
  ByteVec dup = makeUniversal({fx->armExe(), fx->x86Exe(), fx->armExe()});
  dup[be32(dup.data() + 8 + 20 * 2 + 8) + 0x1000 + 5] ^= 1;
  EXPECT_EQ(verify(dup), 0) << lastDetail;
}

// Looking a slice up by architecture: the exact pair, then the family's generic subtype with any
// capability bits, then any subtype of the cputype; the first fat entry of each kind.
TEST(MachOSlices, FindSliceAndOrder) {
  const uint32_t arm = macho::CPU_TYPE_ARM64, x86 = macho::CPU_TYPE_X86_64;
  auto fileOf = [](std::vector<std::pair<uint32_t, uint32_t>> pairs) {
    MachOFile f;
    f.universal = true;
    uint64_t off = 0x4000;
    for (auto [t, st] : pairs) f.archs.push_back(FatArch{t, st, off += 0x4000, 0x4000, 14});
    return f;
  };
  const MachOFile mixed = fileOf({{x86, 0x80000003}, {arm, 0x80000000}, {arm, 0}, {arm, 0x80000000}, {arm, 2}});
  const MachOFile arm64eOnly = fileOf({{x86, 3}, {arm, 0x80000002}});
  struct Case {
    const char* name;
    const MachOFile* file;
    uint32_t cputype, cpusubtype;
    std::optional<size_t> expected;
  } cases[] = {
      {"exact_pair", &mixed, arm, 0, 2},
      {"exact_with_capabilities", &mixed, arm, 0x80000000, 1},
      {"exact_arm64e", &mixed, arm, 2, 4},
      {"generic_when_no_exact", &mixed, arm, 0x80000002, 1},
      {"generic_x86_64", &mixed, x86, 8, 0},
      {"any_subtype_last", &arm64eOnly, arm, 0, 1},
      {"no_such_cputype", &arm64eOnly, 18, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(findSlice(*c.file, c.cputype, c.cpusubtype), c.expected);
  }
  // Primary (plain arm64) first; the others ascending by the whole pair, the duplicate of the
  // capability slice dropped.
  EXPECT_EQ(sliceOrder(mixed), (std::vector<size_t>{2, 0, 4, 1}));
  EXPECT_EQ(sliceOrder(arm64eOnly), (std::vector<size_t>{1, 0}));
}

// Our signer's output verifies for each option set, and so does the linker's signature of the
// same program: the two writers agree with the reader.
struct SignCase {
  const char* name;
  std::function<SignOptions()> options;
};

const SignCase kSignCases[] = {SignCase{"sha256", [] { return adhoc(); }},
                               SignCase{"sha1_sha256",
                                        [] {
                                          return adhoc({1, 2});
                                        }},
                               SignCase{"all_types",
                                        [] {
                                          return adhoc({4, 3, 2, 1});
                                        }},
                               SignCase{"sha384_pages16k",
                                        [] {
                                          SignOptions o = adhoc({4});
                                          o.pageSizeLog2 = 14;
                                          return o;
                                        }},
                               SignCase{"one_hash",
                                        [] {
                                          SignOptions o = adhoc({2});
                                          o.pageSizeLog2 = 0;
                                          return o;
                                        }},
                               SignCase{"team_entitlements_runtime", [] {
                                          SignOptions o = adhoc({1, 2});
                                          o.teamID = "TEAM123456";
                                          o.entitlementsXML = ByteVec{'<', 'p', 'l', 'i', 's', 't', '/', '>'};
                                          o.entitlementsDER = ByteVec{0x70, 0x00};
                                          o.runtime = 0x000b0000;
                                          o.flags = 0x10000;
                                          return o;
                                        }}};

TEST_F(MachO, SignedOutputVerifiesOnThinAndUniversal) {
  for (const SignCase& c : kSignCases) {
    SCOPED_TRACE(c.name);
    const SignOptions o = c.options();
    ByteVec arm = signMachOImage(fx->armExe(), o);
    EXPECT_EQ(verify(arm), 0) << lastDetail;
    ByteVec x86 = signMachOImage(fx->x86Dylib(), o);
    EXPECT_EQ(verify(x86), 0) << lastDetail;
    ByteVec fat = signMachOImage(makeUniversal({fx->x86Exe(), fx->armExe()}), o);
    EXPECT_EQ(verify(fat), 0) << lastDetail;
    // Re-signing our own output (the area is now large enough) still verifies.
    EXPECT_EQ(verify(signMachOImage(arm, o)), 0) << lastDetail;

    auto code = CodeFile::openMemory(std::make_shared<MemorySource>(arm));
    SliceInfo info = code->validateSlices(true).front();
    EXPECT_EQ(info.identifier, o.identifier);
    EXPECT_EQ(info.teamID, o.teamID);
    EXPECT_TRUE(info.adhoc());
  }
}

// Slot 4 lists the signature's components; a list that is bound but wrong is refused.
TEST_F(MachO, TopDirectory) {
  SignOptions o = adhoc({1, 2});
  o.entitlementsXML = ByteVec{'<', 'd', 'i', 'c', 't', '/', '>'};
  o.topDirectory = std::vector<uint32_t>{};
  EXPECT_EQ(verify(signMachOImage(fx->armExe(), o)), 0) << lastDetail;
  ByteVec img = signMachOImage(fx->armExe(), o);
  ByteVec list(img.begin() + long(componentOffset(img, 4)) + 8,
               img.begin() + long(componentOffset(img, 4)) + long(be32(img.data() + componentOffset(img, 4) + 4)));
  ASSERT_EQ(list.size(), 4u * 7);  // 0, 1 (the embedded Info.plist), 2, 4, 5, 0x1000, 0x10000
  EXPECT_EQ(be32(list.data() + 4), 1u);
  EXPECT_EQ(be32(list.data() + 24), 0x10000u);

  o.topDirectory = std::vector<uint32_t>{0, 1, 2, 4, 5, 0x10000};  // the alternate CD is missing
  EXPECT_EQ(verify(signMachOImage(fx->armExe(), o)), err::signatureFailed);
  o.topDirectory = std::vector<uint32_t>{};
  img = signMachOImage(fx->armExe(), o);
  img[componentOffset(img, 4) + 8 + 7] ^= 1;  // no longer matches its hash
  EXPECT_EQ(verify(img), err::signatureFailed);
}

TEST_F(MachO, LinkerSignatureRestoredByRelinking) {
  // Link, verify; re-sign with ours, verify; relink, and lld's signature verifies again.
  qvtest::ScratchDir d;
  const std::string out = d / "tool";
  qvtest::linkMachO(d.path(), "arm64", qvtest::sampleProgram(), out);
  EXPECT_EQ(checkStaticValidity(out, kFlags), 0);
  const ByteVec lld = qvtest::readFileBytes(out);
  signMachOFile(out, adhoc({1, 2}));
  EXPECT_EQ(checkStaticValidity(out, kFlags), 0);
  EXPECT_NE(qvtest::readFileBytes(out), lld);
  qvtest::linkMachO(d.path(), "arm64", qvtest::sampleProgram(), out);
  EXPECT_EQ(checkStaticValidity(out, kFlags), 0);
  EXPECT_EQ(qvtest::readFileBytes(out), lld);
}

TEST_F(MachO, EmbeddedInfoPlistIsBound) {
  ByteVec img = signMachOImage(fx->armExe(), adhoc());
  MachOSlice s = sliceOf(img);
  ASSERT_TRUE(s.infoPlist);
  ByteVec bad = img;
  bad[s.infoPlist->offset + 60] ^= 0x20;  // the page hash catches it too; slot 1 comes first
  EXPECT_EQ(verify(bad), err::infoPlistFailed);
}

// ------------------------------------------------------------------------------------------
// Tamperings of a thin file signed by us: SHA-1 + SHA-256 CDs, entitlements, embedded Info.plist.

ByteVec base() {
  static ByteVec img = [] {
    SignOptions o = adhoc({1, 2});
    o.entitlementsXML = ByteVec{'<', 'd', 'i', 'c', 't', '/', '>'};
    o.entitlementsDER = ByteVec{0x70, 0x03, 0x02, 0x01, 0x01};
    o.runtime = 0x000b0000;  // CodeDirectory 0x20500: has the pre-encryption field
    o.flags = 0x10000;
    return signMachOImage(fx->armExe(), o);
  }();
  return img;
}

struct Tamper {
  const char* name;
  std::function<void(ByteVec&)> apply;
  OSStatus expected;
  uint32_t flags = kFlags;
};

class MachOTamper : public MachO, public ::testing::WithParamInterface<Tamper> {};

TEST_P(MachOTamper, GivesItsCode) {
  ByteVec img = base();
  ASSERT_EQ(verify(img), 0) << lastDetail;
  GetParam().apply(img);
  EXPECT_EQ(verify(img, GetParam().flags), GetParam().expected) << lastDetail;
}

uint64_t cdAt(const ByteVec& img, uint32_t slotType) { return componentOffset(img, slotType); }
void setBe32(ByteVec& img, uint64_t off, uint32_t v) { putBe32(img.data() + off, v); }

const Tamper kTamperings[] = {
    {"header_reserved_byte_page0", [](ByteVec& b) { b[28] ^= 1; }, err::signatureFailed},
    {"middle_page", [](ByteVec& b) { b[sliceOf(b).codeSignature->offset / 2] ^= 1; }, err::signatureFailed},
    {"last_partial_page", [](ByteVec& b) { b[sliceOf(b).codeSignature->offset - 1] ^= 1; }, err::signatureFailed},
    {"entitlements_blob", [](ByteVec& b) { b[cdAt(b, 5) + 9] ^= 1; }, err::signatureFailed},
    {"der_entitlements_blob", [](ByteVec& b) { b[cdAt(b, 7) + 12] ^= 1; }, err::signatureFailed},
    {"requirements_blob", [](ByteVec& b) { b[cdAt(b, 2) + 11] ^= 1; }, err::signatureFailed},
    {"entitlements_entry_removed",
     [](ByteVec& b) {
       const uint64_t sb = sigOffset(b);
       for (uint32_t i = 0; i < be32(b.data() + sb + 8); ++i)
         if (be32(b.data() + sb + 12 + 8 * i) == 5) setBe32(b, sb + 12 + 8 * i, 0x77);
     },
     err::signatureFailed},
    {"code_hash_in_alternate_cd", [](ByteVec& b) { b[cdAt(b, 0x1000) + be32(b.data() + cdAt(b, 0x1000) + 16)] ^= 1; },
     err::signatureFailed},
    {"code_hash_in_primary_cd", [](ByteVec& b) { b[cdAt(b, 0) + be32(b.data() + cdAt(b, 0) + 16) + 20] ^= 1; },
     err::signatureFailed},
    {"cd_magic", [](ByteVec& b) { b[cdAt(b, 0) + 3] ^= 1; }, err::signatureFailed},
    {"cd_length_short", [](ByteVec& b) { setBe32(b, cdAt(b, 0x1000) + 4, be32(b.data() + cdAt(b, 0x1000) + 4) - 1); },
     err::signatureFailed},
    {"cd_version_too_new", [](ByteVec& b) { setBe32(b, cdAt(b, 0) + 8, 0x30000); }, err::signatureUnsupported},
    {"cd_version_too_old", [](ByteVec& b) { setBe32(b, cdAt(b, 0) + 8, 0x20000); }, err::signatureUnsupported},
    {"cd_code_slots_plus_one",
     [](ByteVec& b) { setBe32(b, cdAt(b, 0) + 0x1c, be32(b.data() + cdAt(b, 0) + 0x1c) + 1); }, err::signatureFailed},
    {"cd_code_limit_plus_page",
     [](ByteVec& b) { setBe32(b, cdAt(b, 0x1000) + 0x20, be32(b.data() + cdAt(b, 0x1000) + 0x20) + 4096); },
     err::signatureFailed},
    {"cd_hash_offset_huge", [](ByteVec& b) { setBe32(b, cdAt(b, 0) + 0x10, 0xfffffff0); }, err::signatureFailed},
    {"cd_special_slots_huge", [](ByteVec& b) { setBe32(b, cdAt(b, 0) + 0x18, 0x40000000); }, err::signatureFailed},
    {"cd_ident_offset_out", [](ByteVec& b) { setBe32(b, cdAt(b, 0) + 0x14, 0x7fffffff); }, err::signatureFailed},
    {"cd_team_offset_out", [](ByteVec& b) { setBe32(b, cdAt(b, 0) + 0x30, 0x7fffffff); }, err::signatureFailed},
    {"cd_scatter_out", [](ByteVec& b) { setBe32(b, cdAt(b, 0) + 0x2c, 0x7ffffff0); }, err::signatureFailed},
    {"cd_pre_encrypt_out", [](ByteVec& b) { setBe32(b, cdAt(b, 0x1000) + 0x5c, 0x7ffffff0); }, err::signatureFailed},
    {"cd_hash_size_wrong", [](ByteVec& b) { b[cdAt(b, 0x1000) + 0x24] = 20; }, err::signatureFailed},
    {"duplicate_hash_types",
     [](ByteVec& b) {
       b[cdAt(b, 0x1000) + 0x25] = 1;
       b[cdAt(b, 0x1000) + 0x24] = 20;
     },
     err::signatureInvalid},
    {"no_supported_hash_type",
     [](ByteVec& b) {
       b[cdAt(b, 0) + 0x25] = 5;
       b[cdAt(b, 0x1000) + 0x25] = 9;
     },
     err::unsupportedDigestAlgorithm},
    {"superblob_magic", [](ByteVec& b) { b[sigOffset(b) + 3] ^= 1; }, err::signatureInvalid},
    {"superblob_count_huge", [](ByteVec& b) { setBe32(b, sigOffset(b) + 8, 0x10000000); }, err::signatureInvalid},
    {"superblob_entry_offset_out", [](ByteVec& b) { setBe32(b, sigOffset(b) + 16, 0x7ffffff0); },
     err::signatureInvalid},
    {"superblob_entry_inside_index", [](ByteVec& b) { setBe32(b, sigOffset(b) + 16, 12); }, err::signatureInvalid},
    {"sub_blob_length_past_end", [](ByteVec& b) { setBe32(b, cdAt(b, 2) + 4, 0x7ffffff0); }, err::signatureInvalid},
    {"no_code_directory", [](ByteVec& b) { setBe32(b, sigOffset(b) + 12, 0x77); }, err::unsigned_},
    {"alternate_after_gap_ignored",
     [](ByteVec& b) {
       // Moving the SHA-256 CD to 0x1001 leaves a gap: it is ignored and SHA-1 alone decides.
       const uint64_t sb = sigOffset(b);
       for (uint32_t i = 0; i < be32(b.data() + sb + 8); ++i)
         if (be32(b.data() + sb + 12 + 8 * i) == 0x1000) setBe32(b, sb + 12 + 8 * i, 0x1001);
       b[cdAt(b, 0x1001) + be32(b.data() + cdAt(b, 0x1001) + 16)] ^= 1;
     },
     0},
    {"cms_wrapper_ignored_for_adhoc", [](ByteVec& b) { b[cdAt(b, 0x10000)] ^= 1; }, 0},
    {"truncated_in_signature", [](ByteVec& b) { b.resize(sigOffset(b) + 40); }, err::signatureInvalid},
    {"truncated_in_code", [](ByteVec& b) { b.resize(sliceOf(b).codeSignature->offset - 100); }, err::signatureInvalid},
    {"truncated_header", [](ByteVec& b) { b.resize(20); }, err::unsigned_},
    {"load_command_size_zero",
     [](ByteVec& b) {
       b[32 + 4] = 0;
       b[32 + 5] = 0;
       b[32 + 6] = 0;
       b[32 + 7] = 0;
     },
     err::badObjectFormat},
    {"sizeofcmds_past_end",
     [](ByteVec& b) {
       uint32_t v = uint32_t(b.size());
       std::memcpy(b.data() + 20, &v, 4);
     },
     err::badObjectFormat},
    {"ncmds_past_sizeofcmds",
     [](ByteVec& b) {
       uint32_t v = 1000;
       std::memcpy(b.data() + 16, &v, 4);
     },
     err::badObjectFormat},
    {"appended_bytes_strict", [](ByteVec& b) { b.insert(b.end(), 16, 0); }, err::badMainExecutable},
    {"appended_bytes_not_strict", [](ByteVec& b) { b.insert(b.end(), 16, 0); }, 0, kSecCSCheckAllArchitectures},
    {"signature_datasize_smaller_than_blob",
     [](ByteVec& b) {
       MachOSlice s = sliceOf(b);
       uint32_t v = 16;
       std::memcpy(b.data() + s.codeSignatureCmdOffset + 12, &v, 4);
     },
     err::signatureInvalid},
};

INSTANTIATE_TEST_SUITE_P(Thin, MachOTamper, ::testing::ValuesIn(kTamperings),
                         [](const auto& info) { return std::string(info.param.name); });

// Strict validation wants the code limit to reach the signature: no unsigned bytes may sit between
// the signed code and its signature.
TEST_F(MachO, StrictCodeLimitMustReachSignature) {
  ByteVec img = signMachOImage(fx->armExe(), adhoc());
  MachOSlice s = sliceOf(img);
  MemorySource src(img);
  CodeRegion region{&src, 0, s.codeSignature->offset - 16, s.textSegment, 1};
  SignOptions o = adhoc();
  o.pageSizeLog2 = 12;
  ByteVec sig = embeddedSignature(buildSignature(o, region));
  ASSERT_LE(sig.size(), s.codeSignature->size);
  std::copy(sig.begin(), sig.end(), img.begin() + s.codeSignature->offset);
  EXPECT_EQ(verify(img), err::signatureInvalid);
  EXPECT_EQ(verify(img, kSecCSCheckAllArchitectures), 0) << lastDetail;
}

// ------------------------------------------------------------------------------------------
// Universal files.

struct FatTamper {
  const char* name;
  std::function<ByteVec()> make;
  OSStatus expected;
};

ByteVec fatBase() { return makeUniversal({fx->x86Exe(), fx->armExe()}); }
uint32_t recordField(const ByteVec& b, int rec, int field) { return be32(b.data() + 8 + 20 * rec + 4 * field); }

const FatTamper kFatTamperings[] = {
    {"code_byte_in_second_slice",
     [] {
       ByteVec b = fatBase();
       b[recordField(b, 0, 2) + 0x1000 + 5] ^= 1;  // the x86_64 slice (not primary)
       return b;
     },
     err::signatureFailed},
    {"unsigned_slice",
     [] {
       return makeUniversal({fx->x86Unsigned(), fx->armExe()});
     },
     err::unsigned_},
    {"team_ids_differ",
     [] {
       SignOptions a = adhoc(), b = adhoc();
       a.teamID = "TEAMAAAAAA";
       b.teamID = "TEAMBBBBBB";
       return makeUniversal({signMachOImage(fx->x86Exe(), a), signMachOImage(fx->armExe(), b)});
     },
     err::signatureInvalid},
    {"team_id_on_one_slice",
     [] {
       SignOptions a = adhoc();
       a.teamID = "TEAMAAAAAA";
       return makeUniversal({signMachOImage(fx->x86Exe(), a), fx->armExe()});
     },
     err::signatureInvalid},
    {"nonzero_padding",
     [] {
       ByteVec b = fatBase();
       b[recordField(b, 0, 2) - 1] = 1;
       return b;
     },
     err::badMainExecutable},
    {"trailing_bytes",
     [] {
       ByteVec b = fatBase();
       b.push_back(0);
       return b;
     },
     err::badMainExecutable},
    {"gap_exceeds_alignment",
     [] {
       ByteVec b = fatBase();
       putBe32(b.data() + 8 + 20 * 1 + 16, 2);  // second slice claims 4-byte alignment after a big gap
       return b;
     },
     err::badMainExecutable},
    {"slices_overlap",
     [] {
       ByteVec b = fatBase();
       putBe32(b.data() + 8 + 12, recordField(b, 0, 3) + 0x2000);  // first slice runs into the second
       return b;
     },
     err::badMainExecutable},
    {"slices_same_offset",
     [] {
       ByteVec b = fatBase();
       putBe32(b.data() + 8 + 20 * 1 + 8, recordField(b, 0, 2));
       return b;
     },
     err::secInternalError},
    {"too_many_slices",
     [] {
       ByteVec b = fatBase();
       putBe32(b.data() + 4, 101);
       return b;
     },
     err::badObjectFormat},
    {"records_truncated",
     [] {
       // A tiny universal file whose first slice is readable but whose record list (50 + 1
       // records) runs past the end of the file.
       ByteVec b(80, 0);
       putBe32(b.data(), 0xcafebabe);
       putBe32(b.data() + 4, 50);
       putBe32(b.data() + 8, 0x0100000c);
       putBe32(b.data() + 16, 48);
       putBe32(b.data() + 20, 32);
       const uint32_t thin[] = {0xfeedfacf, 0x0100000c, 0, 2, 0, 0, 0, 0};
       std::memcpy(b.data() + 48, thin, sizeof thin);
       return b;
     },
     err::badObjectFormat},
    {"slice_outside_file",
     [] {
       ByteVec b = fatBase();
       putBe32(b.data() + 8 + 20 * 0 + 12, 0x7fffffff);
       return b;
     },
     err::badObjectFormat},
    {"hidden_arm64_record_is_a_slice",
     [] {
       // nfat_arch says 1; the uncounted second record is arm64 and gets validated too.
       ByteVec b = fatBase();
       putBe32(b.data() + 4, 1);
       b[recordField(b, 1, 2) + 0x1000 + 5] ^= 1;
       return b;
     },
     err::signatureFailed},
    {"no_slices_counted",
     [] {
       ByteVec b = fatBase();
       putBe32(b.data() + 4, 0);  // the first record still makes it look like Mach-O
       return b;
     },
     err::badObjectFormat},
    {"fat_magic_64_is_not_macho",
     [] {
       ByteVec b = fatBase();
       putBe32(b.data(), 0xcafebabf);
       return b;
     },
     err::unsigned_},
};

class UniversalTamper : public MachO, public ::testing::WithParamInterface<FatTamper> {};

TEST_P(UniversalTamper, GivesItsCode) { EXPECT_EQ(verify(GetParam().make()), GetParam().expected) << lastDetail; }

INSTANTIATE_TEST_SUITE_P(Fat, UniversalTamper, ::testing::ValuesIn(kFatTamperings),
                         [](const auto& info) { return std::string(info.param.name); });

// Every width and byte order, on synthetic files (no toolchain here links ppc or i386): unsigned
// they carry an empty signature area; our signer grows it and the reader accepts the result.
TEST_F(MachO, SyntheticWidthsAndByteOrders) {
  struct Variant {
    bool is64, bigEndian;
    uint32_t cputype;
  };
  const Variant variants[] = {
      {false, true, 18}, {true, true, 0x01000012}, {false, false, 7}, {true, false, 0x01000007}};
  std::vector<ByteVec> signedThin;
  for (const Variant& v : variants) {
    SCOPED_TRACE(cpuName(v.cputype, 0));
    ByteVec raw = qvtest::syntheticMachO(v.is64, v.bigEndian, v.cputype, 9000);
    EXPECT_EQ(verify(raw), err::signatureInvalid);  // an area of zeros is no SuperBlob
    ByteVec img = signMachOImage(raw, adhoc({1, 2}));
    EXPECT_EQ(verify(img), 0) << lastDetail;
    MachOSlice s = sliceOf(img);
    EXPECT_EQ(s.is64, v.is64);
    EXPECT_EQ(s.cputype, v.cputype);
    EXPECT_EQ(*s.linkeditEnd, img.size());
    ByteVec bad = img;
    bad[s.codeSignature->offset - 3] ^= 1;
    EXPECT_EQ(verify(bad), err::signatureFailed);
    signedThin.push_back(img);
  }
  // Four architectures in one universal file: all validated, ppc included.
  ByteVec fat = makeUniversal(signedThin);
  EXPECT_EQ(verify(fat), 0) << lastDetail;
  MemorySource src(fat);
  EXPECT_EQ(sliceOrder(readContainer(src)).front(), 3u);  // x86_64 is primary without arm64
  fat[recordField(fat, 0, 2) + 100] ^= 1;                 // the ppc slice
  EXPECT_EQ(verify(fat), err::signatureFailed);
}

// The requirement hook of nested code runs once per slice, after that slice's CMS step, with the
// slice's own best-CD facts; what it throws is the verdict.
TEST_F(MachO, RequirementHookRunsForEverySlice) {
  SignOptions o = adhoc({1, 2});
  const std::string path = scratch / "fat";
  qvtest::saveBytes(path, signMachOImage(fatBase(), o), 0755);
  std::vector<SliceInfo> seen;
  CoreOptions options;
  options.requirement = [&](const SliceInfo& info, CodeRep& rep) {
    EXPECT_NE(rep.slice(), nullptr);
    seen.push_back(info);
  };
  validateStandaloneFile(path, kFlags, options);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].cputype, macho::CPU_TYPE_ARM64);
  EXPECT_EQ(seen[1].cputype, macho::CPU_TYPE_X86_64);
  EXPECT_EQ(seen[0].hashTypes, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(seen[0].bestHashType, 2);
  EXPECT_EQ(seen[0].cdhash.size(), 20u);
  EXPECT_NE(seen[0].cdhash, seen[1].cdhash);
  EXPECT_EQ(seen[0].identifier, "com.example.tool");

  int calls = 0;
  options.requirement = [&](const SliceInfo& info, CodeRep&) {
    ++calls;
    if (info.cputype == macho::CPU_TYPE_X86_64) fail(err::reqFailed, "requirement not satisfied");
  };
  try {
    validateStandaloneFile(path, kFlags, options);
    ADD_FAILURE() << "the failing requirement was ignored";
  } catch (const CSError& e) {
    EXPECT_EQ(e.code(), err::reqFailed);
  }
  EXPECT_EQ(calls, 2);
}

TEST_F(MachO, HiddenArm64RecordValidWhenIntact) {
  ByteVec b = fatBase();
  putBe32(b.data() + 4, 1);
  EXPECT_EQ(verify(b), 0) << lastDetail;
}

}  // namespace
