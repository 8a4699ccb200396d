// Certificate signatures through the whole validation path: our signer with identities from the
// test PKI, tampering of the CMS and of what it signs, and the chain and expiry rules.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "codesign/cms_der.h"
#include "codesign/staticcode.h"
#include "signing/bundlesigner.h"
#include "signing/cms_sign.h"
#include "signing/signer.h"
#include "support/bundlefix.h"
#include "support/cms_corpus.h"
#include "support/codesign_fixtures.h"
#include "support/pki.h"

using namespace qv::cs;
using qvtest::ByteVec;

namespace {

const uint32_t kFlags = kSecCSCheckAllArchitectures | kSecCSCheckNestedCode | kSecCSStrictValidate;

struct Fixtures {
  qvtest::ScratchDir dir;
  ByteVec exe;
};
Fixtures* fx = nullptr;

class Certificates : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fx = new Fixtures;
    qvtest::linkMachO(fx->dir.path(), "arm64", qvtest::sampleProgram(500), fx->dir / "exe");
    fx->exe = qvtest::readFileBytes(fx->dir / "exe");
  }
  static void TearDownTestSuite() {
    delete fx;
    fx = nullptr;
  }

  OSStatus verify(const ByteVec& image) {
    const std::string path = scratch / ("f" + std::to_string(++n));
    qvtest::saveBytes(path, image, 0755);
    return checkStaticValidity(path, kFlags, &lastDetail);
  }

  qvtest::ScratchDir scratch;
  int n = 0;
  std::string lastDetail;
};

SignOptions withIdentity(const SigningIdentity& id, std::vector<uint8_t> types = {1, 2}) {
  SignOptions o;
  o.identifier = "com.example.signed";
  o.teamID = "QVTEAM0001";
  o.hashTypes = std::move(types);
  o.identity = &id;
  o.cms.signingTime = time(nullptr) - 60;
  return o;
}

uint64_t componentOffset(const ByteVec& img, uint32_t type) {
  MemorySource src(img);
  MachOSlice s = readSlice(src, 0, img.size());
  const uint64_t sb = s.codeSignature->offset;
  for (uint32_t i = 0; i < be32(img.data() + sb + 8); ++i)
    if (be32(img.data() + sb + 12 + 8 * i) == type) return sb + be32(img.data() + sb + 16 + 8 * i);
  ADD_FAILURE() << "no component " << type;
  return 0;
}

TEST_F(Certificates, SignedFilesVerifyWithTheirChain) {
  const auto& pki = qvtest::testPki();
  for (const auto* id : {&pki.leaf, &pki.rsaLeaf, &pki.selfSigned}) {
    ByteVec img = signMachOImage(fx->exe, withIdentity(id->signing));
    EXPECT_EQ(verify(img), 0) << lastDetail;
    auto code = CodeFile::openMemory(std::make_shared<MemorySource>(img));
    SliceInfo info = code->validateSlices(true).front();
    EXPECT_FALSE(info.adhoc());
    EXPECT_EQ(info.chain.front(), id->chain.front());
    EXPECT_EQ(info.teamID, "QVTEAM0001");
  }
  // Universal: a CMS per slice.
  qvtest::linkMachO(scratch.path(), "x86_64", qvtest::sampleProgram(500), scratch / "x86");
  ByteVec fat = makeUniversal({qvtest::readFileBytes(scratch / "x86"), fx->exe});
  EXPECT_EQ(verify(signMachOImage(fat, withIdentity(pki.leaf.signing, {2}))), 0) << lastDetail;
}

// Tamperings of a certificate-signed file.
struct Tamper {
  const char* name;
  std::function<void(ByteVec&)> apply;
  OSStatus expected;
};

const Tamper kTamperings[] = {
    {"cms_signature_value",
     [](ByteVec& b) {
       // The signature value is the last thing in the SignerInfo (no unsigned attributes).
       const uint64_t w = componentOffset(b, 0x10000);
       b[w + be32(b.data() + w + 4) - 3] ^= 1;
     },
     err::signatureFailed},
    {"cms_signed_attribute",
     [](ByteVec& b) {
       // A digit of the signingTime value: OID 1.2.840.113549.1.9.5, SET, UTCTime.
       const uint64_t w = componentOffset(b, 0x10000);
       const uint8_t oid[] = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x05};
       auto begin = b.begin() + long(w), end = begin + be32(b.data() + w + 4);
       auto it = std::search(begin, end, std::begin(oid), std::end(oid));
       ASSERT_NE(it, end);
       *(it + sizeof oid + 2 + 2 + 3) ^= 1;
     },
     err::signatureFailed},
    {"primary_cd_identifier",
     [](ByteVec& b) {
       const uint64_t cd = componentOffset(b, 0);
       b[cd + be32(b.data() + cd + 0x14)] ^= 1;  // only the CMS message digest notices
     },
     err::signatureFailed},
    {"alternate_cd_identifier",
     [](ByteVec& b) {
       const uint64_t cd = componentOffset(b, 0x1000);
       b[cd + be32(b.data() + cd + 0x14)] ^= 1;  // only the hash-agility attributes notice
     },
     err::signatureFailed},
    {"cms_slot_removed",
     [](ByteVec& b) {
       MemorySource src(b);
       MachOSlice s = readSlice(src, 0, b.size());
       const uint64_t base = s.codeSignature->offset;
       for (uint32_t i = 0; i < be32(b.data() + base + 8); ++i)
         if (be32(b.data() + base + 12 + 8 * i) == 0x10000) putBe32(b.data() + base + 12 + 8 * i, 0x10005);
     },
     err::unsigned_},
    {"cms_not_wrapped", [](ByteVec& b) { b[componentOffset(b, 0x10000) + 3] ^= 1; }, err::signatureInvalid},
};

// One process for the whole table: every case needs the same test PKI, which is slow to make.
TEST_F(Certificates, TamperingsGiveTheirCodes) {
  const ByteVec good = signMachOImage(fx->exe, withIdentity(qvtest::testPki().leaf.signing));
  ASSERT_EQ(verify(good), 0) << lastDetail;
  for (const Tamper& t : kTamperings) {
    SCOPED_TRACE(t.name);
    ByteVec img = good;
    t.apply(img);
    EXPECT_EQ(verify(img), t.expected) << lastDetail;
  }
}

TEST_F(Certificates, EmptyCMSOnSignedCodeDirectory) {
  // A CD without the ad hoc flag but an empty wrapper: the CMS cannot be decoded.
  SignOptions o;
  o.identifier = "com.example.signed";
  o.flags = 0;
  ByteVec img = signMachOImage(fx->exe, o);
  const uint64_t cd = componentOffset(img, 0);
  putBe32(img.data() + cd + 0x0c, 0);  // clear adhoc; the CD is not covered by anything else
  EXPECT_EQ(verify(img), err::unknownFormat) << lastDetail;
}

// Chain and expiry rules, each through the signer and the full verifier. The expiry cases use a
// chain whose CA was valid long before the leaf, so that only the leaf's dates matter.
struct OldPki {
  qvtest::IssuedCert root, tsaCert;
  qvtest::TestIdentity leaf, tsa;
};

const OldPki& oldPki() {
  static const OldPki pki = [] {
    static qvtest::ScratchDir dir;
    OldPki p;
    auto rootSpec = qvtest::CertSpec::authority("Quorvel Old Root");
    rootSpec.notBefore = qvtest::utcDate(2019, 1, 1);
    p.root = qvtest::issueCert(rootSpec, nullptr);
    auto leafSpec = qvtest::CertSpec::codeSigning("Quorvel Expired Leaf");
    leafSpec.notBefore = qvtest::utcDate(2020, 1, 1);
    leafSpec.notAfter = qvtest::utcDate(2021, 1, 1);
    p.leaf = qvtest::writeIdentity(dir.path(), "leaf", qvtest::issueCert(leafSpec, &p.root), {p.root.der});
    auto tsaSpec = qvtest::CertSpec::timestamping("Quorvel Old TSA");
    tsaSpec.notBefore = qvtest::utcDate(2019, 1, 1);
    p.tsaCert = qvtest::issueCert(tsaSpec, &p.root);
    p.tsa = qvtest::writeIdentity(dir.path(), "tsa", p.tsaCert, {p.root.der});
    return p;
  }();
  return pki;
}

struct ChainCase {
  const char* name;
  std::function<SignOptions(const std::string& dir, std::vector<std::shared_ptr<SigningIdentity>>& keep)> options;
  OSStatus expected;
  bool expired = false;
};

std::shared_ptr<SigningIdentity> keepIdentity(std::vector<std::shared_ptr<SigningIdentity>>& keep, SigningIdentity id) {
  keep.push_back(std::make_shared<SigningIdentity>(std::move(id)));
  return keep.back();
}

SignOptions expiredLeaf(int year, uint32_t flags = 0, bool timestamp = false) {
  SignOptions o = withIdentity(oldPki().leaf.signing);
  o.flags = flags;
  if (timestamp) {
    o.cms.timestampAuthority = &oldPki().tsa.signing;
    o.cms.timestampTime = qvtest::utcDate(year, 6, 1);
    o.cms.signingTime = qvtest::utcDate(year, 6, 1);
  } else {
    o.cms.signingTime = qvtest::utcDate(year, 6, 1);
  }
  return o;
}

const ChainCase kChains[] = {
    {"missing_intermediate",
     [](const std::string& dir, auto& keep) {
       const auto& pki = qvtest::testPki();
       auto leaf = qvtest::issueCert(qvtest::CertSpec::codeSigning("Lonely Leaf"), &pki.intermediate);
       auto id = qvtest::writeIdentity(dir, "lonely", leaf, {});
       return withIdentity(*keepIdentity(keep, id.signing));
     },
     err::tpNotTrusted},
    {"no_code_signing_eku",
     [](const std::string&, auto&) { return withIdentity(qvtest::testPki().noCodeSigningEku.signing); },
     err::appleTpInvalidExtendedKeyUsage},
    {"expired_signed_in_validity", [](const std::string&, auto&) { return expiredLeaf(2020); }, 0, false},
    {"expired_signed_after_expiry", [](const std::string&, auto&) { return expiredLeaf(2022); }, 0, true},
    {"expires_flag_signed_in_validity", [](const std::string&, auto&) { return expiredLeaf(2020, 0x400); }, 0, false},
    {"expires_flag_signed_after_expiry", [](const std::string&, auto&) { return expiredLeaf(2022, 0x400); },
     err::tpCertExpired},
    {"timestamp_inside_validity", [](const std::string&, auto&) { return expiredLeaf(2020, 0, true); }, 0, false},
    {"timestamp_after_expiry", [](const std::string&, auto&) { return expiredLeaf(2022, 0, true); },
     err::tpCertExpired},
};

TEST_F(Certificates, ChainAndExpiryRules) {
  for (const ChainCase& c : kChains) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<SigningIdentity>> keep;
    ByteVec img = signMachOImage(fx->exe, c.options(scratch.path(), keep));
    CoreOptions options;
    options.extraTimestampAnchors = {oldPki().root.der};
    OSStatus s = 0;
    try {
      auto code = CodeFile::openMemory(std::make_shared<MemorySource>(img));
      auto infos = code->validateSlices(true, options);
      code->validateStrict(infos.front());
      EXPECT_EQ(infos.front().expired, c.expired);
    } catch (const std::exception& e) {
      s = statusOf(e, &lastDetail);
    }
    EXPECT_EQ(s, c.expected) << lastDetail;
  }
}

}  // namespace

namespace {

// Drops the hash-agility attributes the test does not want from what the signer signs.
std::function<void(std::vector<Bytes>&)> keepAgility(bool v1, bool v2) {
  return [v1, v2](std::vector<Bytes>& attrs) {
    auto names = [](const Bytes& attr, std::span<const uint8_t> oid) {
      Bytes tlv = der::tlv(der::kOid, oid);
      auto it = std::search(attr.begin(), attr.end(), tlv.begin(), tlv.end());
      return it != attr.end() && it - attr.begin() < 6;  // the attribute's own type, not a value
    };
    std::erase_if(attrs, [&](const Bytes& a) {
      return (!v1 && names(a, der::oid::kOidAgilityV1)) || (!v2 && names(a, der::oid::kOidAgilityV2));
    });
  };
}

// A copy of a CodeDirectory blob with a hash type nothing here can compute (5, SHA-512).
Bytes ofUnknownHashType(Bytes cd) {
  cd[0x25] = 5;
  return cd;
}

// The same thin image with one more component in its embedded signature, within the room the
// signer left in the signature area.
ByteVec withComponent(const ByteVec& img, uint32_t slotType, const Bytes& blob) {
  MemorySource src(img);
  MachOSlice s = readSlice(src, 0, img.size());
  const uint64_t sb = s.codeSignature->offset;
  std::vector<std::pair<uint32_t, Bytes>> items;
  for (uint32_t i = 0; i < be32(img.data() + sb + 8); ++i) {
    const uint32_t type = be32(img.data() + sb + 12 + 8 * i), off = be32(img.data() + sb + 16 + 8 * i);
    const uint32_t len = be32(img.data() + sb + off + 4);
    items.emplace_back(type, Bytes(img.begin() + long(sb + off), img.begin() + long(sb + off + len)));
  }
  items.emplace_back(slotType, blob);
  std::stable_sort(items.begin(), items.end(), [](auto& a, auto& b) { return a.first < b.first; });
  Bytes sig = makeSuperBlob(blob::kEmbeddedSignature, items);
  EXPECT_LE(sig.size(), s.codeSignature->size) << "no room for the extra component";
  ByteVec out = img;
  std::fill(out.begin() + long(sb), out.begin() + long(sb + s.codeSignature->size), 0);
  std::copy(sig.begin(), sig.end(), out.begin() + long(sb));
  return out;
}

Bytes primaryCDOf(const ByteVec& img) {
  const uint64_t cd = componentOffset(img, 0);
  return Bytes(img.begin() + long(cd), img.begin() + long(cd + be32(img.data() + cd + 4)));
}

}  // namespace

// A CodeDirectory of a hash type we cannot compute still has to be accounted for by the
// hash-agility attributes (their list of cdhashes, their number of entries): one that the
// signature does not name makes it invalid. Without agility attributes the signature names no
// set, and the extra CodeDirectory changes nothing.
TEST_F(Certificates, CodeDirectoryOfUnknownHashTypeMustBeAccountedFor) {
  const auto& pki = qvtest::testPki();
  const struct {
    const char* name;
    bool v1, v2;
    OSStatus expected;
  } cases[] = {
      {"both_agility_attributes", true, true, err::signatureFailed},
      {"agility_v1_only", true, false, err::signatureFailed},
      {"agility_v2_only", false, true, err::signatureFailed},
      {"no_agility_attributes", false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignOptions o = withIdentity(pki.leaf.signing, {2});
    o.cms.adjustSignedAttributes = keepAgility(c.v1, c.v2);
    const ByteVec img = signMachOImage(fx->exe, o);
    ASSERT_EQ(verify(img), 0) << lastDetail;
    EXPECT_EQ(verify(withComponent(img, 0x1000, ofUnknownHashType(primaryCDOf(img)))), c.expected) << lastDetail;
  }
}

// The same for code whose components are stored beside it: extended attributes of a lone file,
// and a bundle's _CodeSignature folder.
TEST_F(Certificates, UnknownHashTypeOutsideMachO) {
  namespace bt = qvtest;
  const auto& pki = qvtest::testPki();
  const SignOptions o = withIdentity(pki.leaf.signing, {1, 2});

  const std::string file = scratch / "tool.sh";
  bt::writeFile(file, "#!/bin/sh\necho signed\n" + std::string(6000, '#'), 0755);
  signFileWithXattrs(file, o);
  ASSERT_EQ(checkStaticValidity(file, kFlags, &lastDetail), 0) << lastDetail;
  ByteVec cd(65536);
  ssize_t n = ::getxattr(file.c_str(), "user.com.apple.cs.CodeDirectory", cd.data(), cd.size());
  ASSERT_GT(n, 0);
  cd.resize(size_t(n));
  // The alternates are 0x1000 (SHA-256) and now 0x1001.
  const Bytes extra = ofUnknownHashType(cd);
  ASSERT_EQ(::setxattr(file.c_str(), "user.com.apple.cs.CodeRequirements-2", extra.data(), extra.size(), 0), 0);
  EXPECT_EQ(checkStaticValidity(file, kFlags, &lastDetail), err::signatureFailed) << lastDetail;

  const std::string app = scratch / "Tool.app";
  bt::writeFile(app + "/Contents/Info.plist",
                bt::infoPlistXml({{"CFBundleExecutable", "Tool"}, {"CFBundleIdentifier", "com.example.tool"}}));
  bt::writeFile(app + "/Contents/MacOS/Tool", "#!/bin/sh\nexit 0\n", 0755);
  bt::writeFile(app + "/Contents/Resources/notes.txt", "resources\n");
  BundleSignOptions bo;
  bo.sign = o;
  signBundle(app, bo);
  ASSERT_EQ(checkStaticValidity(app, kFlags, &lastDetail), 0) << lastDetail;
  const std::string meta = app + "/Contents/_CodeSignature";
  const Bytes bundleExtra = ofUnknownHashType(qvtest::readFileBytes(meta + "/CodeDirectory"));
  qvtest::saveBytes(meta + "/CodeRequirements-2", bundleExtra);
  EXPECT_EQ(checkStaticValidity(app, kFlags, &lastDetail), err::signatureFailed) << lastDetail;
}
