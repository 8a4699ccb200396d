// The host checks of quorvel-install, end to end: arguments, the host bundle found from argv[0], the
// identifier and the application name. Every failure is one exact line on stderr, nothing on stdout,
// status 20, and nothing on disk changes. Each rule's whole table of cases runs in-process
// (tests/unit/install_checks_test.cpp); here a few cases per line show the real tool printing it.
#include <sys/stat.h>

#include <functional>

#include "support/installfixture.h"

namespace qvtest {
namespace {

constexpr const char* kInvalidArguments = "安装参数无效\n";
constexpr const char* kIdentityFailed = "客户端标识校验失败\n";
constexpr const char* kInvalidName = "安装包名称无效\n";

class HostChecks : public InstallTest {
 protected:
  // Runs the command and checks the one-line failure, and that neither the scratch tree (home and the
  // bundle included) nor the system folder's sysroot changed.
  void expectFailure(const Command& s, const std::string& message) {
    std::string before = snapshot(scratch.path()) + snapshot(sysroot.root());
    ProcessResult r = runProcess(s);
    EXPECT_EQ(r.status, 20);
    EXPECT_EQ(r.err, message);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(snapshot(scratch.path()) + snapshot(sysroot.root()), before) << "the run changed the disk";
  }
};

TEST_F(HostChecks, ArgumentVectorOtherThanTheProgramAloneIsRefused) {
  std::string tool = toolIn(makeApp());
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    bool emptyArgv;
  };
  const Case cases[] = {
      {"one extra argument", {tool, "--help"}, false},
      {"no argument vector at all", {}, true},
      {"first argument not UTF-8", {tool.substr(0, tool.rfind('/') + 1) + "quorvel-install\xff"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Command s = command(tool);
    s.argv = c.argv;
    s.emptyArgv = c.emptyArgv;
    expectFailure(s, kInvalidArguments);
  }
}

TEST_F(HostChecks, IdentifierMustMatchExactly) {
  struct Case {
    const char* what;
    std::function<void(SampleApp&)> change;
    std::function<void(const std::string& bundle)> afterwards;
  };
  std::string upper = QV_BUNDLE_ID;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {"identifier missing", [](SampleApp& a) { a.identifier.reset(); }, nullptr},
      {"identifier differs in letter case", [&](SampleApp& a) { a.identifier = upper; }, nullptr},
      {"Info.plist missing", nullptr,
       [](const std::string& b) { ASSERT_EQ(::unlink((b + "/Contents/Info.plist").c_str()), 0); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SampleApp app = sampleApp();
    app.bundleName = "Case" + std::to_string(n++) + ".app";
    if (c.change) c.change(app);
    std::string bundle = makeApp(app);
    if (c.afterwards) c.afterwards(bundle);
    expectFailure(command(toolIn(bundle)), kIdentityFailed);
  }
}

TEST_F(HostChecks, UnreadableInfoPlistFailsTheIdentityCheck) {
  std::string bundle = makeApp();
  ASSERT_EQ(::chmod((bundle + "/Contents/Info.plist").c_str(), 0000), 0);
  Command s = command(toolIn(bundle));
  s.asNobody = true;
  expectFailure(s, kIdentityFailed);
}

TEST_F(HostChecks, BinaryInfoPlistIsRead) {
  std::string bundle = makeApp();
  // plistutil turns the XML Info.plist into the binary form.
  std::string plist = bundle + "/Contents/Info.plist";
  Command conv = command("/usr/bin/plistutil");
  conv.argv = {conv.program, "-i", plist, "-o", plist + ".bin", "-f", "bin"};
  ASSERT_EQ(runProcess(conv).status, 0);
  ASSERT_EQ(::rename((plist + ".bin").c_str(), plist.c_str()), 0);
  ASSERT_EQ(readFile(plist).substr(0, 6), "bplist");
  EXPECT_TRUE(passedInspection(runTool(toolIn(bundle))));
}

TEST_F(HostChecks, UnusableBundleNamesAreRefused) {
  struct Case {
    const char* what;
    std::optional<std::string> xml;
  };
  const Case cases[] = {
      {"missing", std::nullopt},
      {"a number", "<integer>42</integer>"},
      {"slash inside", plistString("A/B")},
      {"dot-dot", plistString("..")},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SampleApp app = sampleApp();
    app.bundleName = "Case" + std::to_string(n++) + ".app";
    app.bundleNameXml = c.xml;
    expectFailure(command(toolIn(makeApp(app))), kInvalidName);
  }
}

// The application name is observed through the destination the tool inspects: a plain file put at
// the expected name is refused there.
TEST_F(HostChecks, ApplicationNameIsTheBundleNameWithAppAppended) {
  makeDirs(systemFolder());
  const std::pair<std::string, std::string> cases[] = {
      {"My App", "My App.app"},
      {"Sample", "Sample.app"},
      {"示例", "示例.app"},
      {"Sample.app", "Sample.app.app"},
  };
  int n = 0;
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    SampleApp app = sampleApp();
    app.bundleName = "Case" + std::to_string(n++) + ".app";
    app.bundleNameXml = plistString(name);
    std::string tool = toolIn(makeApp(app));
    writeFile(systemFolder() + "/" + expected, "not an app");
    ProcessResult r = runTool(tool);
    EXPECT_EQ(r.status, 20);
    EXPECT_EQ(r.err, "安装位置已有其他应用，请在 Finder 中确认后重试\n");
    removeTree(systemFolder() + "/" + expected);
    // And with nothing there, the run goes past the destination phase.
    EXPECT_TRUE(passedInspection(runTool(tool)));
  }
}

TEST_F(HostChecks, HostIsFoundThroughASymlinkKeptElsewhere) {
  std::string bundle = makeApp();
  makeDirs(scratch / "bin/x/y");
  std::string link = scratch / "bin/x/y/quorvel-install";
  makeSymlink(toolIn(bundle), link);
  // Three components above the link itself is scratch/bin, which is no bundle at all.
  ProcessResult r = runTool(link);
  EXPECT_TRUE(passedInspection(r));
  EXPECT_EQ(r.out, "");
}

TEST_F(HostChecks, HostIsFoundThroughASymlinkedFolder) {
  std::string bundle = makeApp();
  makeSymlink(bundle + "/Contents", scratch / "contents-link");
  Command s = command(toolIn(bundle));
  s.argv = {scratch / "contents-link/MacOS/quorvel-install"};
  EXPECT_TRUE(passedInspection(runProcess(s)));
}

TEST_F(HostChecks, BareCommandNameIsTakenAgainstTheCurrentDirectory) {
  std::string good = makeApp();
  SampleApp other = sampleApp();
  other.bundleName = "Other.app";
  other.identifier = "com.example.other";
  std::string wrong = makeApp(other);

  Command s = command(toolIn(good));
  s.argv = {"quorvel-install"};
  s.cwd = good + "/Contents/MacOS";
  EXPECT_TRUE(passedInspection(runProcess(s)));

  // The same real tool, started from inside another bundle: argv[0] alone decides the host.
  s.cwd = wrong + "/Contents/MacOS";
  expectFailure(s, kIdentityFailed);

  // A relative path that climbs out of the current directory first.
  makeDirs(scratch / "elsewhere");
  s.cwd = scratch / "elsewhere";
  s.argv = {"../apps/Sample.app/Contents/MacOS/quorvel-install"};
  EXPECT_TRUE(passedInspection(runProcess(s)));
}

TEST_F(HostChecks, HostIsAlwaysThreeComponentsUp) {
  // Any two folder names between bundle and tool will do.
  SampleApp app = sampleApp();
  app.toolRelativePath = "Helpers/bin/quorvel-install";
  std::string bundle = makeApp(app);
  EXPECT_TRUE(passedInspection(runTool(bundle + "/Helpers/bin/quorvel-install")));

  // One level only: three components up is the folder holding the bundle, which has no Info.plist.
  app.bundleName = "Shallow.app";
  app.toolRelativePath = "Contents/quorvel-install";
  bundle = makeApp(app);
  expectFailure(command(bundle + "/Contents/quorvel-install"), kIdentityFailed);
}

}  // namespace
}  // namespace qvtest
