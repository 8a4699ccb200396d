// Signatures of non-Mach-O files: components in user.com.apple.cs.* extended attributes or in a
// _CodeSignature directory.
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <memory>
#include <set>

#include "codesign/staticcode.h"
#include "signing/signer.h"
#include "support/cms_corpus.h"
#include "support/codesign_fixtures.h"
#include "support/pki.h"

using namespace qv::cs;
using qvtest::ByteVec;

namespace {

const uint32_t kFlags = kSecCSCheckAllArchitectures | kSecCSCheckNestedCode | kSecCSStrictValidate;

SignOptions adhoc(std::vector<uint8_t> types = {2}) {
  SignOptions o;
  o.identifier = "com.example.script";
  o.hashTypes = std::move(types);
  return o;
}

class Generic : public ::testing::Test {
 protected:
  void SetUp() override {
    file = scratch / "script.sh";
    ByteVec text(10000, 'x');
    text[0] = '#';
    qvtest::saveBytes(file, text, 0755);
    // The scratch folder's file system must hold user attributes for these tests to mean anything.
    ASSERT_EQ(::setxattr(file.c_str(), "user.qv.probe", "1", 1, 0), 0) << "no user extended attributes under /tmp";
    ::removexattr(file.c_str(), "user.qv.probe");
  }

  // Validation of a file whose components live in a directory.
  OSStatus verifyWithDirectory(const std::string& dir, bool xattrs = false) {
    RepOptions o;
    o.signatureDir = dir;
    o.useXattrs = xattrs;
    try {
      auto code = CodeFile::open(file, o);
      auto infos = code->validateSlices(true);
      CodeFile::validateNoResourceBase(infos.front());
      code->validateStrict(infos.front());
      return 0;
    } catch (const std::exception& e) {
      return statusOf(e, &detail);
    }
  }

  qvtest::ScratchDir scratch;
  std::string file, detail;
};

TEST_F(Generic, XattrSignaturesVerify) {
  for (auto types : {std::vector<uint8_t>{2}, {1, 2}, {4}, {3}}) {
    signFileWithXattrs(file, adhoc(types));
    EXPECT_EQ(checkStaticValidity(file, kFlags, &detail), 0) << detail;
  }
  SignOptions paged = adhoc({1, 2});
  paged.pageSizeLog2 = 12;
  signFileWithXattrs(file, paged);
  EXPECT_EQ(checkStaticValidity(file, kFlags, &detail), 0) << detail;
  // The top directory is stored without its wrapper, as every wrapped component.
  SignOptions top = adhoc({1, 2});
  top.topDirectory = std::vector<uint32_t>{};
  signFileWithXattrs(file, top);
  EXPECT_EQ(::getxattr(file.c_str(), "user.com.apple.cs.CodeTopDirectory", nullptr, 0), 4 * 5);
  EXPECT_EQ(checkStaticValidity(file, kFlags, &detail), 0) << detail;
  // Re-signing with fewer CDs removes the stale alternate.
  signFileWithXattrs(file, adhoc({2}));
  EXPECT_EQ(::getxattr(file.c_str(), "user.com.apple.cs.CodeRequirements-1", nullptr, 0), -1);
  EXPECT_EQ(checkStaticValidity(file, kFlags, &detail), 0) << detail;
}

TEST_F(Generic, CertificateSignatureInXattrs) {
  SignOptions o = adhoc({1, 2});
  o.identity = &qvtest::testPki().leaf.signing;
  signFileWithXattrs(file, o);
  EXPECT_EQ(checkStaticValidity(file, kFlags, &detail), 0) << detail;
  ByteVec cms(size_t(::getxattr(file.c_str(), "user.com.apple.cs.CodeSignature", nullptr, 0)));
  ASSERT_GT(cms.size(), 100u);
  ::getxattr(file.c_str(), "user.com.apple.cs.CodeSignature", cms.data(), cms.size());
  EXPECT_EQ(cms[0], 0x30);  // raw DER, no wrapper
  cms[cms.size() - 2] ^= 1;
  ::setxattr(file.c_str(), "user.com.apple.cs.CodeSignature", cms.data(), cms.size(), 0);
  EXPECT_EQ(checkStaticValidity(file, kFlags), err::signatureFailed);
}

TEST_F(Generic, XattrTamperings) {
  signFileWithXattrs(file, adhoc({1, 2}));
  ByteVec content = qvtest::readFileBytes(file);

  // Contents changed in place (attributes kept).
  {
    ByteVec changed = content;
    changed[5000] ^= 1;
    FILE* f = std::fopen(file.c_str(), "r+b");
    std::fseek(f, 5000, SEEK_SET);
    std::fputc(changed[5000], f);
    std::fclose(f);
    EXPECT_EQ(checkStaticValidity(file, kFlags), err::signatureFailed);
    f = std::fopen(file.c_str(), "r+b");
    std::fseek(f, 5000, SEEK_SET);
    std::fputc(content[5000], f);
    std::fclose(f);
    EXPECT_EQ(checkStaticValidity(file, kFlags), 0);
  }
  // Appended bytes: the signed prefix still matches, strict validation rejects a code
  // limit that no longer reaches the end of the file.
  {
    FILE* f = std::fopen(file.c_str(), "ab");
    std::fputc('\n', f);
    std::fclose(f);
    EXPECT_EQ(checkStaticValidity(file, kFlags), err::signatureInvalid);
    EXPECT_EQ(checkStaticValidity(file, kSecCSCheckAllArchitectures), 0);
    ASSERT_EQ(::truncate(file.c_str(), off_t(content.size())), 0);
  }
  // Requirements component removed while bound.
  ::removexattr(file.c_str(), "user.com.apple.cs.CodeRequirements");
  EXPECT_EQ(checkStaticValidity(file, kFlags), err::signatureFailed);
  // No CodeDirectory at all.
  ::removexattr(file.c_str(), "user.com.apple.cs.CodeDirectory");
  EXPECT_EQ(checkStaticValidity(file, kFlags), err::unsigned_);
}

TEST_F(Generic, BoundResourcesWithoutResourceBase) {
  SignOptions o = adhoc();
  o.codeResources = ByteVec{'<', 'p', 'l', 'i', 's', 't', '/', '>'};
  signFileWithXattrs(file, o);
  EXPECT_EQ(checkStaticValidity(file, kFlags), err::resourceDirectoryFailed);
}

TEST_F(Generic, DirectoryStorage) {
  const std::string dir = scratch / "_CodeSignature";
  signFileToDirectory(file, dir, adhoc({1, 2}));
  EXPECT_EQ(verifyWithDirectory(dir), 0) << detail;
  EXPECT_EQ(checkStaticValidity(file, kFlags), err::unsigned_);  // standalone: attributes only
  {
    RepOptions o;
    o.signatureDir = dir;
    o.useXattrs = false;
    auto code = CodeFile::open(file, o);
    auto rep = code->rep(0);
    validateCore(*rep);
    // Ad hoc: the empty CodeSignature file is never read.
    EXPECT_EQ(rep->directoryComponentsUsed(),
              (std::set<std::string>{"CodeDirectory", "CodeRequirements", "CodeRequirements-1"}));
  }

  // The alternate CD is stored under the requirements prefix.
  ASSERT_EQ(::access((dir + "/CodeRequirements-1").c_str(), F_OK), 0);
  // Components split between attributes and the directory are refused.
  signFileWithXattrs(file, adhoc({1, 2}));
  ::removexattr(file.c_str(), "user.com.apple.cs.CodeRequirements");
  EXPECT_EQ(verifyWithDirectory(dir, true), err::signatureFailed);
}

TEST_F(Generic, DirectoryTamperings) {
  const std::string dir = scratch / "_CodeSignature";
  signFileToDirectory(file, dir, adhoc({1, 2}));
  ByteVec req = qvtest::readFileBytes(dir + "/CodeRequirements");
  req.back() ^= 1;
  qvtest::saveBytes(dir + "/CodeRequirements", req);
  EXPECT_EQ(verifyWithDirectory(dir), err::signatureFailed);
  ::unlink((dir + "/CodeDirectory").c_str());
  EXPECT_EQ(verifyWithDirectory(dir), err::unsigned_);
}

}  // namespace
