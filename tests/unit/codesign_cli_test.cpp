// quorvel-codesign as a user runs it.
#include <gtest/gtest.h>

#include "codesign/status.h"
#include "support/cms_corpus.h"
#include "support/codesign_cli.h"
#include "support/codesign_fixtures.h"

using qvtest::runCommand;

namespace {

const std::string kTool = QV_CODESIGN_TOOL;

TEST(CodesignCli, VerifyReportsEachPath) {
  qvtest::ScratchDir d;
  qvtest::linkMachO(d.path(), "arm64", qvtest::sampleProgram(100), d / "good");
  auto bad = qvtest::readFileBytes(d / "good");
  bad[bad.size() / 3] ^= 1;
  qvtest::saveBytes(d / "bad", bad);

  auto ok = runCommand({kTool, "verify", d / "good"});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, d / "good" + ": valid\n");

  // Every path that can be read gets its verdict; one that cannot is an error on standard error
  // (never a verdict) and makes the exit status 2.
  // Without the machine's locale: the verdicts are English.
  auto mixed = qvtest::tool({"verify", d / "good", d / "bad", d / "missing"});
  EXPECT_EQ(mixed.status, 2);
  EXPECT_EQ(runCommand({kTool, "verify", d / "good", d / "bad"}).status, 1);
  EXPECT_EQ(mixed.out, d / "good" + ": valid\n" + d / "bad" + ": " +
                           qv::cs::describeStatus(-67061, qv::cs::Language::english) + "\n");
  EXPECT_EQ(mixed.err, "quorvel-codesign: " + d / "missing" +
                           ": No such file or directory\n"
                           "quorvel-codesign: checked 3: valid 1, invalid 1, skipped 0, errors 1\n");

  auto verbose = runCommand({kTool, "verify", "-v", d / "bad"});
  EXPECT_EQ(verbose.status, 1);
  EXPECT_NE(verbose.err.find("does not match"), std::string::npos) << verbose.err;
}

TEST(CodesignCli, SignThenVerify) {
  qvtest::ScratchDir d;
  qvtest::linkMachO(d.path(), "x86_64", qvtest::sampleProgram(100), d / "tool");
  auto s = runCommand(
      {kTool, "sign", "--hash", "sha1,sha256", "--identifier", "com.example.tool", "--team", "ABCDE12345", d / "tool"});
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(runCommand({kTool, "verify", d / "tool"}).status, 0);

  qvtest::saveBytes(d / "script", {'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'});
  auto refuse = runCommand({kTool, "sign", d / "script"});
  EXPECT_EQ(refuse.status, 2);
  EXPECT_NE(refuse.err.find("--xattr"), std::string::npos);
  auto x = runCommand({kTool, "sign", "--xattr", "--page-size", "0", d / "script"});
  ASSERT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(runCommand({kTool, "verify", d / "script"}).status, 0);
  auto dir = runCommand({kTool, "sign", "--signature-dir", d / "_CodeSignature", d / "script"});
  ASSERT_EQ(dir.status, 0) << dir.err;
}

// Files of another owner cannot be read without stamping their access time; they are read all
// the same, also after many such refusals in a row.
TEST(CodesignCli, VerifiesFilesItDoesNotOwn) {
  qvtest::ScratchDir d(0755);
  std::vector<std::string> argv = {kTool, "verify"};
  for (int i = 0; i < 12; ++i) {
    const std::string path = d / ("script" + std::to_string(i));
    qvtest::saveBytes(path, {'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n', uint8_t('a' + i)});
    auto s = runCommand({kTool, "sign", "--xattr", "--page-size", "0", path});
    ASSERT_EQ(s.status, 0) << s.err;
    argv.push_back(path);
  }
  qvtest::Command cmd;
  cmd.program = kTool;
  cmd.argv = argv;
  cmd.asNobody = true;
  auto r = qvtest::runProcess(cmd);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (size_t i = 2; i < argv.size(); ++i) EXPECT_NE(r.out.find(argv[i] + ": valid\n"), std::string::npos) << r.out;
}

TEST(CodesignCli, SignWithIdentity) {
  qvtest::ScratchDir d;
  qvtest::linkMachO(d.path(), "arm64", qvtest::sampleProgram(100), d / "tool");
  // A self-signed code-signing identity made with the openssl command.
  auto key = runCommand({"openssl",
                         "req",
                         "-x509",
                         "-newkey",
                         "ec",
                         "-pkeyopt",
                         "ec_paramgen_curve:P-256",
                         "-nodes",
                         "-keyout",
                         d / "key.pem",
                         "-out",
                         d / "cert.pem",
                         "-days",
                         "30",
                         "-subj",
                         "/CN=Quorvel CLI Test",
                         "-addext",
                         "extendedKeyUsage=codeSigning",
                         "-addext",
                         "keyUsage=critical,digitalSignature"});
  ASSERT_EQ(key.status, 0) << key.err;
  auto s = runCommand({kTool, "sign", "--identity", d / "key.pem", d / "cert.pem", d / "tool"});
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(s.out, d / "tool" + ": signed\n");
  auto v = runCommand({kTool, "verify", "-v", d / "tool"});
  EXPECT_EQ(v.status, 0) << v.out << v.err;
}

TEST(CodesignCli, HelpAndUsageErrors) {
  auto help = runCommand({kTool, "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("NOT a replacement"), std::string::npos);
  EXPECT_NE(help.out.find("notarisation"), std::string::npos);

  qvtest::ScratchDir d;
  qvtest::linkMachO(d.path(), "arm64", qvtest::sampleProgram(100), d / "good");
  struct Case {
    std::vector<std::string> args;
    std::string said;  // words of the message on standard error; empty: whatever the parser says
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"verify"}, "verify: a PATH to check is required"},
      {{"display"}, "display: a PATH to show is required"},
      // A value that can only be a file name: the missing file is named, not parsed as text.
      {{"verify", "-R", d / "missing.req", d / "good"},
       "requirement file " + d / "missing.req" + ": No such file or directory"},
      {{"verify", "-R", "missing.txt", d / "good"}, "requirement file missing.txt: No such file or directory"},
      {{"verify", "-R", d / "reqs/designated", d / "good"},
       "requirement file " + d / "reqs/designated" + ": No such file or directory"},
      // Text that parses stays text, a '/' in a quoted string too; text that does not is a parse error.
      {{"verify", "-R", "identifier \"a/b\"", d / "good"}, "rule requirement"},
      {{"verify", "-R", "anchor apple generic and", d / "good"}, "invalid requirement"},
      {{"sign", "--hash", "md5", "x"}, ""},
      {{"sign", "--bogus", "x"}, ""},
      {{"sign", "--identity", "only-one"}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{kTool};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(argv));
    auto r = runCommand(argv);
    const bool policy = c.said == "rule requirement";
    EXPECT_EQ(r.status, policy ? 3 : 2) << r.out << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("paths is required"), std::string::npos) << r.err;
  }
}

}  // namespace
