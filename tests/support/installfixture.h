// The frame of an end-to-end test of quorvel-install: a scratch tree with a home folder and a test
// bundle, the shared scratch system folder reset before and after, and ways to run the real tool.
// Header-only because it reads the QV_* definitions every test executable gets.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "qvtest.h"

namespace qvtest {

// Every constant line the host checks and the destination phase can print.
inline constexpr std::array<std::string_view, 5> kEarlyMessages = {"安装参数无效", "客户端标识校验失败",
                                                                   "安装包名称无效", "无法检查原安装位置",
                                                                   "安装位置已有其他应用，请在 Finder 中确认后重试"};

class InstallTest : public ::testing::Test {
 protected:
  InstallTest() : scratch(0755), sysroot(QV_TEST_SYSROOT) {
    makeDirs(home(), 0755);
    makeDirs(apps(), 0755);
  }

  std::string home() const { return scratch / "home"; }
  std::string apps() const { return scratch / "apps"; }  // where test bundles live
  std::string systemFolder() const { return sysroot.applications(); }
  std::string userFolder() const { return home() + "/Applications"; }

  // The default test bundle: the expected identifier, CFBundleName "Sample", host and tool inside.
  static SampleApp sampleApp() {
    SampleApp app;
    app.identifier = QV_BUNDLE_ID;
    app.hostProgram = QV_TEST_HOST;
    app.toolProgram = QV_INSTALL_TOOL;
    return app;
  }
  std::string makeApp(const SampleApp& app = sampleApp()) const { return makeSampleApp(apps(), app); }
  std::string toolIn(const std::string& bundle) const { return bundle + "/Contents/MacOS/quorvel-install"; }

  Command command(const std::string& program) const {
    Command s;
    s.program = program;
    s.env = baseEnvironment(home());
    return s;
  }
  // The tool run straight from the test, whose process is then its parent.
  ProcessResult runTool(const std::string& tool, bool asNobody = false) const {
    Command s = command(tool);
    s.asNobody = asNobody;
    return runProcess(s);
  }
  // The bundle's host program starting the tool ("run") or a shell that starts it ("shell").
  ProcessResult runHost(const std::string& bundle, const std::string& mode = "run",
                        const std::string& toolRelative = "Contents/MacOS/quorvel-install") const {
    Command s = command(bundle + "/Contents/MacOS/Sample");
    s.argv = {s.program, mode, toolRelative};
    return runProcess(s);
  }
  // A copy of the app's host program left running as an instance.
  std::unique_ptr<BackgroundProcess> startInstance(const std::string& executable,
                                                   const std::string& mode = "sleep") const {
    Command s = command(executable);
    s.argv = {executable, mode};
    auto p = std::make_unique<BackgroundProcess>(s);
    EXPECT_TRUE(p->waitForExe(executable)) << executable << " did not start";
    return p;
  }

  // Skips when "nobody" cannot reach the scratch system folder (a build tree inside a private folder).
  bool nobodyCanRun() const { return nobodyCanReach(sysroot.root()) && nobodyCanReach(scratch.path() + "/x"); }

  ScratchDir scratch;
  Sysroot sysroot;
};

// The run got past the host checks, the running-instance guard and the destination inspection: it
// ended in a later phase, which owns what it printed.
inline ::testing::AssertionResult passedInspection(const ProcessResult& r) {
  if (r.status == 10) return ::testing::AssertionFailure() << "stopped by the running-instance guard";
  if (r.status != 0 && r.status != 20) return ::testing::AssertionFailure() << "status " << r.status << ": " << r.err;
  for (auto m : kEarlyMessages)
    if (r.err == std::string(m) + "\n") return ::testing::AssertionFailure() << "stopped early: " << r.err;
  return ::testing::AssertionSuccess();
}

}  // namespace qvtest
