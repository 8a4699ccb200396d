// quorvel-codesign in front of a release: a bundle named by its main executable, errors that are
// never passed off as verdicts, output that cannot be lost or forged, the run's temporary folder
// removed when the run is cut short, and the policy options a release gate needs. Real signed
// apps from the shared corpus are copied into scratch (with their links rebuilt) and checked there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/bundlefix.h"
#include "support/codesign_cli.h"
#include "support/codesign_fixtures.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

using qvtest::jsonLines;
using qvtest::lines;
using qvtest::tool;

const std::string kTool = QV_CODESIGN_TOOL;
// The team that signed Captin 1.2.1, as its leaf certificate names it.
const std::string kCaptinTeam = "CTW3P64G5P";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The start of the line on standard error that names a rule ITEM breaks, checking TOP.
std::string ruleLine(const std::string& top, const std::string& item, const std::string& rule) {
  return top + ": " + (item == top ? std::string() : "In subcomponent: " + item + ": ") + "rule " + rule + ": ";
}

// verify --json with the options given, on one path.
qvtest::CommandResult verifyJson(const std::vector<std::string>& options, const std::string& path) {
  std::vector<std::string> argv{"verify", "--json"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(path);
  return tool(argv);
}

// One copy of the corpus apps for the whole suite: copying is the slow part.
class Gate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new qvtest::ScratchDir(0755);
    captin_ = qvtest::copyCorpusItem(qvtest::corpusPath("captin-1.2.1/Captin.app"), scratch_->path());
    devApp_ = qvtest::copyCorpusItem(qvtest::corpusPath("sparkle-DevSignedApp/DevSignedApp.app"), scratch_->path());
    devApp2_ = qvtest::copyCorpusItem(qvtest::corpusPath("sparkle-DevSignedAppVersion2/DevSignedAppVersion2.app"),
                                      scratch_->path());
  }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }
  static std::string sparkle() { return captin_ + "/Contents/Frameworks/Sparkle.framework"; }

  static qvtest::ScratchDir* scratch_;
  static std::string captin_, devApp_, devApp2_;
};
qvtest::ScratchDir* Gate::scratch_ = nullptr;
std::string Gate::captin_, Gate::devApp_, Gate::devApp2_;

// ---------------------------------------------------------------------------------------------
// A file path that is a bundle's own executable stands for the bundle.

TEST_F(Gate, BundleNamedByItsMainExecutable) {
  qvtest::ScratchDir d;
  // A framework version folder on its own, and variants of it that are not bundles of that file.
  auto version = [&](const std::string& name) {
    const std::string dir = d / name;
    EXPECT_EQ(qvtest::runCommand({"cp", "-a", sparkle() + "/Versions/A", dir}).status, 0);
    return dir;
  };
  const std::string intact = version("intact");
  const std::string emptyInfo = version("empty-info");
  qvtest::writeFile(emptyInfo + "/Resources/Info.plist", "");
  const std::string noEntries = version("no-entries");
  qvtest::writeFile(noEntries + "/Resources/Info.plist", qvtest::xmlPlist({}));
  const std::string renamed = version("renamed");
  fs::rename(renamed + "/Sparkle", renamed + "/Other");

  struct Case {
    std::string path;
    bool valid;
    std::string executable;  // display's Executable= line, when valid
  };
  const std::vector<Case> cases = {
      {sparkle() + "/Versions/A/Sparkle", true, sparkle() + "/Versions/A/Sparkle"},
      {sparkle() + "/Sparkle", true, sparkle() + "/Versions/A/Sparkle"},
      {captin_ + "/Contents/MacOS/Captin", true, captin_ + "/Contents/MacOS/Captin"},
      {intact + "/Sparkle", true, intact + "/Sparkle"},
      // Without Contents, the folder is a bundle only with an Info.plist that says something.
      {emptyInfo + "/Sparkle", false, ""},
      {noEntries + "/Sparkle", false, ""},
      // The folder's own executable lookup finds another name: the file stands alone.
      {renamed + "/Other", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto v = tool({"verify", "--json", c.path});
    ASSERT_EQ(jsonLines(v.out).size(), 1u) << v.out << v.err;
    const Json j = jsonLines(v.out)[0];
    EXPECT_EQ(j["valid"], c.valid) << v.out;
    EXPECT_EQ(v.status, c.valid ? 0 : 1) << v.err;
    if (!c.valid) {
      EXPECT_NE(j["status"], -67068) << "the file exists and is checked as a file";
      continue;
    }
    auto shown = tool({"display", c.path});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(lines(shown.out).at(0), "Executable=" + c.executable);
    EXPECT_TRUE(contains(
        shown.out, "\nFormat=" + std::string(c.path.find("/MacOS/") != std::string::npos ? "app bundle" : "bundle") +
                       " with Mach-O"))
        << shown.out;
  }
}

// ---------------------------------------------------------------------------------------------
// Errors are errors, verdicts are verdicts.

TEST_F(Gate, WhatCannotBeReadIsAnErrorNeverAVerdict) {
  qvtest::ScratchDir d(0755);
  const std::string secret = d / "secret";
  qvtest::copyFileTo(captin_ + "/Contents/MacOS/Captin", secret, 0600);
  const std::string closedDir = d / "Closed.app";
  qvtest::makeDirs(closedDir + "/Contents", 0700);
  qvtest::writeFile(d / "garbage.zip", "this is not an archive at all");
  ASSERT_TRUE(qvtest::nobodyCanReach(d.path()));

  struct Case {
    std::string path;
    bool asNobody;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {d / "missing.app", false, "No such file or directory"},
      {d / "garbage.zip/inner", false, "Not a directory"},
      {secret, true, "Permission denied"},
      {closedDir, true, "Permission denied"},
      {d / "garbage.zip", false, ""},  // the archive reader's own words
  };
  for (const Case& c : cases) {
    for (const char* command : {"verify", "display"}) {
      for (bool json : {false, true}) {
        SCOPED_TRACE(c.path + " " + command + (json ? " --json" : ""));
        std::vector<std::string> argv{kTool, command};
        if (json) argv.push_back("--json");
        argv.push_back(c.path);
        auto r = qvtest::runProcess({.program = kTool, .argv = argv, .asNobody = c.asNobody});
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        const auto errLines = lines(r.err);
        ASSERT_EQ(errLines.size(), 1u) << r.err;
        EXPECT_EQ(errLines[0].rfind("quorvel-codesign: " + c.path + ": ", 0), 0u) << r.err;
        if (!c.reason.empty()) {
          EXPECT_TRUE(contains(errLines[0], c.reason)) << r.err;
        }
        EXPECT_FALSE(contains(r.out + r.err, "OSStatus")) << "no verdict for what could not be read";
        if (!json) {
          EXPECT_EQ(r.out, "");
          continue;
        }
        const auto objects = jsonLines(r.out);
        ASSERT_EQ(objects.size(), 1u) << r.out;
        EXPECT_EQ(objects[0]["path"], c.path);
        EXPECT_TRUE(objects[0]["error"].is_string());
        EXPECT_FALSE(objects[0].contains("valid"));
      }
    }
  }
}

// A file inside a bundle that cannot be read is the bundle's verdict, as the platform gives it.
TEST_F(Gate, UnreadableFileInsideABundleStaysAVerdict) {
  qvtest::ScratchDir d(0755);
  const std::string app = qvtest::copyCorpusItem(devApp_, d.path());
  const std::string resource = app + "/Contents/Info.plist";
  ASSERT_EQ(::chmod(resource.c_str(), 0600), 0);
  auto r = qvtest::runProcess({.program = kTool, .argv = {kTool, "verify", "--json", app}, .asNobody = true});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const auto objects = jsonLines(r.out);
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0]["valid"], false);
  EXPECT_TRUE(objects[0]["status"].is_number());
  EXPECT_FALSE(objects[0].contains("error"));
}

// One JSON object per path or archive item, whatever became of it, and a summary at the end.
TEST_F(Gate, JsonHasOneObjectPerItemAndTheRunASummary) {
  qvtest::ScratchDir d;
  qvtest::writeFile(d / "garbage.zip", "not an archive");
  ASSERT_EQ(qvtest::runProcess({.program = qvtest::findProgram("zip"),
                                .argv = {"zip", "-qry", d / "two.zip", "DevSignedApp.app", "DevSignedAppVersion2.app"},
                                .cwd = scratch_->path()})
                .status,
            0);
  const std::vector<std::string> paths = {devApp_, d / "missing", d / "garbage.zip", d / "two.zip",
                                          sparkle() + "/Versions/A/Resources/Info.plist"};
  std::vector<std::string> argv{"verify", "--json"};
  argv.insert(argv.end(), paths.begin(), paths.end());
  auto r = tool(argv);
  EXPECT_EQ(r.status, 2) << r.err;
  const auto objects = jsonLines(r.out);
  const std::vector<std::string> expected = {devApp_,
                                             d / "missing",
                                             d / "garbage.zip",
                                             d / "two.zip!DevSignedApp.app",
                                             d / "two.zip!DevSignedAppVersion2.app",
                                             sparkle() + "/Versions/A/Resources/Info.plist"};
  ASSERT_EQ(objects.size(), expected.size()) << r.out;
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(objects[i]["path"], expected[i]) << i;
  EXPECT_EQ(lines(r.err).back(), "quorvel-codesign: checked 6: valid 3, invalid 1, skipped 0, errors 2") << r.err;

  auto one = tool({"verify", devApp_});
  EXPECT_EQ(one.err, "") << "a single item needs no summary";
}

// ---------------------------------------------------------------------------------------------
// Standard output that cannot take the results, and runs cut short.

// Starts the tool with stdout on `outFd`, SIGPIPE ignored or at its default and the three
// interrupting signals at their defaults; returns its pid.
pid_t spawn(const std::vector<std::string>& args, int outFd, bool ignoreSigpipe, const std::string& tmpdir = "") {
  std::vector<std::string> all{kTool};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string env = "TMPDIR=" + tmpdir;
  char* envp[] = {tmpdir.empty() ? nullptr : env.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
    ::signal(SIGPIPE, ignoreSigpipe ? SIG_IGN : SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(outFd, 1);
    ::dup2(devnull, 2);
    ::execve(kTool.c_str(), argv.data(), envp);
    ::_exit(127);
  }
  return pid;
}

int waitStatus(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

TEST_F(Gate, AFailedWriteToStandardOutputIsAnError) {
  qvtest::ScratchDir d;
  ASSERT_EQ(qvtest::runProcess({.program = qvtest::findProgram("zip"),
                                .argv = {"zip", "-qry", d / "app.zip", "DevSignedApp.app"},
                                .cwd = scratch_->path()})
                .status,
            0);
  qvtest::makeDirs(d / "tmp");
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"verify text", {"verify", devApp_}},
      {"verify json", {"verify", "--json", devApp_}},
      {"display text", {"display", devApp_}},
      {"display json", {"display", "--json", d / "app.zip"}},
      {"help", {"--help"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    EXPECT_EQ(waitStatus(spawn(c.args, full, false, d / "tmp")), 2);
    ::close(full);

    // A pipe nobody reads: with SIGPIPE ignored, the write fails with EPIPE, an error; at its
    // default, the tool ends by SIGPIPE as any filter would.
    for (bool ignore : {true, false}) {
      int p[2];
      ASSERT_EQ(::pipe(p), 0);
      ::close(p[0]);
      EXPECT_EQ(waitStatus(spawn(c.args, p[1], ignore, d / "tmp")), ignore ? 2 : 128 + SIGPIPE) << ignore;
      ::close(p[1]);
    }
    EXPECT_TRUE(fs::is_empty(d / "tmp")) << "the temporary folder goes however the run ends";
  }
}

// Runs the tool with the interrupting shim loaded, its signals at their defaults, standard output
// thrown away and standard error read to its end, which comes only once the run and its folder's
// guardian are both gone. Returns the status as waitStatus gives it.
int runInterrupted(const std::vector<std::string>& args, const std::string& tmpdir,
                   const std::map<std::string, std::string>& extra) {
  qvtest::Command c;
  c.env = qvtest::currentEnvironment();
  c.env["TMPDIR"] = tmpdir;
  qvtest::preloadShim(c, QV_INTERRUPT_AT);
  for (const auto& [k, v] : extra) c.env[k] = v;
  std::vector<std::string> env;
  for (const auto& [k, v] : c.env) env.push_back(k + "=" + v);
  std::vector<std::string> all{kTool};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int err[2];
  if (::pipe(err) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(err[1], 2);
    ::close(err[0]);
    ::execve(kTool.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(err[1]);
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(err[0], buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(err[0]);
  return waitStatus(pid);
}

// However a run is ended and whatever it is doing at that moment, its temporary folder goes. The
// points are counted in what the run does (each file or folder it opens or makes), not in time: a
// whole run is counted first, then it is interrupted at points spread over that count, from before
// its folder exists to the nested code's checks, with each signal it takes and with SIGKILL, which
// leaves the folder to the run's guardian.
TEST_F(Gate, AnInterruptedRunRemovesItsTemporaryFolder) {
  qvtest::ScratchDir d;
  // A file of zeros compresses to almost nothing and takes a while to write; Captin carries
  // nested frameworks, so the run reaches nested verification.
  qvtest::makeDirs(d / "src");
  ASSERT_EQ(qvtest::runCommand({"cp", "-a", captin_, d / "src/Captin.app"}).status, 0);
  const std::string big = d / "src/Big.app/Contents/MacOS/Big";
  qvtest::writeFile(big, "");
  ASSERT_EQ(::truncate(big.c_str(), off_t(64) << 20), 0);
  ASSERT_EQ(qvtest::runProcess({.program = qvtest::findProgram("zip"),
                                .argv = {"zip", "-qry", d / "apps.zip", "Captin.app", "Big.app"},
                                .cwd = d / "src"})
                .status,
            0);
  ASSERT_EQ(qvtest::runCommand({"tar", "-C", d / "src", "-czf", d / "apps.tgz", "Captin.app", "Big.app"}).status, 0);

  struct Case {
    std::string archive;
    std::vector<int> signals;
  };
  const std::vector<Case> cases = {
      {d / "apps.zip", {SIGINT, SIGTERM, SIGHUP, SIGKILL}},
      {d / "apps.tgz", {SIGTERM, SIGKILL}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    const std::string tmp = d / "tmp";
    qvtest::makeDirs(tmp);
    const std::string countFile = d / "count";
    const int whole = runInterrupted({"verify", c.archive}, tmp, {{"QV_INTERRUPT_COUNT", countFile}});
    ASSERT_TRUE(fs::is_empty(tmp));
    const long total = std::stol(qvtest::readFile(countFile));
    ASSERT_GT(total, 100) << "a run that opens this little cannot be interrupted inside its work";
    for (int sig : c.signals) {
      for (long at : {1L, total / 8, total / 4, total / 2, total * 2 / 3, total * 5 / 6, total * 19 / 20, total}) {
        SCOPED_TRACE("signal " + std::to_string(sig) + " at " + std::to_string(at) + " of " + std::to_string(total));
        const int status =
            runInterrupted({"verify", c.archive}, tmp,
                           {{"QV_INTERRUPT_AT", std::to_string(at)}, {"QV_INTERRUPT_SIGNAL", std::to_string(sig)}});
        // A signal taken late may find the run already ending on its own; SIGKILL never does.
        if (sig == SIGKILL && at < total)
          EXPECT_EQ(status, 128 + sig);
        else
          EXPECT_TRUE(status == 128 + sig || status == whole) << status;
        EXPECT_TRUE(fs::is_empty(tmp)) << "the temporary folder goes however the run ends";
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Names from the files checked can neither forge a line nor lose a byte.

TEST_F(Gate, NamesCannotForgeLinesAndSurviveIntoJson) {
  qvtest::ScratchDir d;
  qvtest::linkMachO(d.path(), "arm64", qvtest::sampleProgram(100), d / "tool");
  const std::string forged = d / "x: valid\nClient.app";
  const std::string notUtf8 = d / "caf\xe9-\xff\\n";
  for (const std::string& p : {forged, notUtf8}) qvtest::copyFileTo(d / "tool", p, 0755);
  ASSERT_EQ(
      tool({"sign", "--identifier", "com.example.x\nTeamIdentifier=FORGED\nAuthority=Apple Root CA", forged}).status,
      0);

  auto v = tool({"verify", forged, notUtf8});
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_EQ(lines(v.out),
            (std::vector<std::string>{d / "x: valid\\nClient.app: valid", d / "caf\xe9-\xff\\\\n: valid"}));

  auto shown = tool({"display", forged});
  EXPECT_EQ(shown.status, 0);
  for (const std::string& line : lines(shown.out)) {
    EXPECT_NE(line, "TeamIdentifier=FORGED");
    EXPECT_NE(line, "Authority=Apple Root CA");
  }
  EXPECT_TRUE(contains(shown.out, "\nIdentifier=com.example.x\\nTeamIdentifier=FORGED\\nAuthority=Apple Root CA\n"))
      << shown.out;

  // JSON: the exact bytes, those that are not UTF-8 as \udcNN; Python's surrogateescape gets
  // the name back.
  auto j = tool({"verify", "--json", notUtf8});
  EXPECT_TRUE(contains(j.out, "caf\\udce9-\\udcff\\\\n\"")) << j.out;
  qvtest::writeFile(d / "out.json", j.out);
  auto back = qvtest::runCommand(
      {"python3", "-c",
       "import json,os,sys; sys.stdout.buffer.write(os.fsencode(json.load(open(sys.argv[1]))['path']))",
       d / "out.json"});
  EXPECT_EQ(back.out, notUtf8) << back.err;
  auto dj = tool({"display", "--json", forged});
  EXPECT_EQ(Json::parse(dj.out)["identifier"], "com.example.x\nTeamIdentifier=FORGED\nAuthority=Apple Root CA");
}

// ---------------------------------------------------------------------------------------------
// Requirements and policy.

// The compiled designated requirement a signature carries, cut from the executable's requirement set.
std::string compiledDesignatedRequirement(const std::string& executable) {
  const auto bytes = qvtest::readFileBytes(executable);
  const std::vector<uint8_t> set{0xfa, 0xde, 0x0c, 0x01}, blob{0xfa, 0xde, 0x0c, 0x00};
  auto s = std::search(bytes.begin(), bytes.end(), set.begin(), set.end());
  auto b = std::search(s, bytes.end(), blob.begin(), blob.end());
  if (b == bytes.end()) return {};
  const size_t off = size_t(b - bytes.begin());
  const size_t len =
      (size_t(bytes[off + 4]) << 24) | (size_t(bytes[off + 5]) << 16) | (size_t(bytes[off + 6]) << 8) | bytes[off + 7];
  return std::string(bytes.begin() + off, bytes.begin() + off + len);
}

TEST_F(Gate, RequirementsInEveryForm) {
  qvtest::ScratchDir d;
  const std::string team = "certificate leaf[subject.OU] = \"" + kCaptinTeam + "\"";
  qvtest::writeFile(d / "req.txt", "anchor apple generic and " + team + "\n");
  qvtest::writeFile(d / "other.txt", "anchor apple generic and certificate leaf[subject.OU] = \"ABCDE12345\"");
  const std::string blob = compiledDesignatedRequirement(captin_ + "/Contents/MacOS/Captin");
  ASSERT_FALSE(blob.empty());
  qvtest::writeFile(d / "captin.req", blob);
  ASSERT_EQ(qvtest::runProcess({.program = qvtest::findProgram("zip"),
                                .argv = {"zip", "-qry", d / "old.zip", "DevSignedApp.app"},
                                .cwd = scratch_->path()})
                .status,
            0);

  struct Case {
    std::vector<std::string> args;
    std::string path;
    int status;
    std::string rule;  // named on standard error when the status is 3
  };
  const std::vector<Case> cases = {
      {{"-R", "anchor apple generic and " + team}, captin_, 0, ""},
      {{"-R=anchor apple generic and " + team}, captin_, 0, ""},
      {{"--requirement=anchor apple generic and " + team}, captin_, 0, ""},
      {{"-R", d / "req.txt"}, captin_, 0, ""},
      {{"-R", d / "captin.req"}, captin_, 0, ""},
      {{"-R", d / "other.txt"}, captin_, 3, "rule requirement"},
      {{"-R", d / "captin.req"}, devApp_, 3, "rule requirement"},
      {{"--previous", devApp_}, devApp2_, 0, ""},
      {{"--previous", d / "old.zip"}, devApp2_, 0, ""},
      {{"--previous", captin_}, devApp2_, 3, "rule previous"},
      {{"--previous", devApp_, "-R", d / "other.txt"}, devApp2_, 3, "rule requirement"},
      {{"--previous", captin_, "-R", "anchor apple generic"}, devApp2_, 3, "rule previous"},
      // An invalid signature is a verdict whatever the requirement says.
      {{"-R", d / "other.txt"}, qvtest::corpusPath("sparkle-SUUpdateValidatorTest/None.bundle"), 1, ""},
      // Usage errors: text that does not parse, a previous version that cannot be read.
      {{"-R", "anchor apple generic and"}, captin_, 2, ""},
      {{
           "-R=",
       },
       captin_,
       2,
       ""},
      {{"--previous", d / "missing.app"}, captin_, 2, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{"verify"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(c.path);
    SCOPED_TRACE(::testing::PrintToString(argv));
    auto r = tool(argv);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.status == 3) {
      EXPECT_EQ(r.out, c.path + ": code failed to satisfy specified code requirement(s) (OSStatus -67050)\n");
      EXPECT_TRUE(contains(r.err, c.path + ": " + c.rule + ": ")) << r.err;
    }
    if (c.status == 2) {
      EXPECT_EQ(r.out, "");
    }
  }
}

// Each fact on its own: the signature and its seals, each requirement, each rule and the ticket.
// A broken seal is exit 1 and lists its differences whatever else failed; 3 only when every
// signature is valid.
TEST_F(Gate, EveryFactIsReportedWhateverFailedFirst) {
  qvtest::ScratchDir d(0755);
  const std::string releases = qvtest::corpusPath("../releases/");
  const std::string oldIvc = releases + "itunesvolumecontrol-1.4.6.zip";
  const std::string newIvc = releases + "itunesvolumecontrol-1.5.3.zip";
  const std::string newIvcApp = newIvc + "!iTunes Volume Control.app";
  // Captin with one sealed resource changed.
  qvtest::makeDirs(d / "tampered", 0755);
  const std::string tampered = qvtest::copyCorpusItem(captin_, d / "tampered");
  qvtest::writeFile(tampered + "/Contents/Resources/en.lproj/InfoPlist.strings", "changed");
  const std::string wrongTeam = "anchor apple generic and certificate leaf[subject.OU] = \"ABCDE12345\"";

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string path;
    int status;                       // the exit status
    bool signatureValid;              // signature.valid
    std::optional<bool> satisfied;    // requirements[0].satisfied, when one was asked
    std::map<std::string, bool> met;  // rules
    bool differences;                 // differences[] is not empty
    std::string clause;               // requirementFailure.clause begins so; empty: null
  };
  const std::vector<Case> cases = {
      {"a broken seal under a requirement that fails", {"--previous", oldIvc}, newIvc, 1, false, false, {}, true,
       "certificate leaf = H"},
      {"requirement and rule both fail", {"-R", wrongTeam, "--team", "ABCDE12345"}, captin_, 3, true, false,
       {{"team", false}}, false, "certificate leaf[subject.OU]"},
      {"a rule alone fails", {"--team", "ABCDE12345", "--require-timestamp"}, captin_, 3, true, std::nullopt,
       {{"team", false}, {"require-timestamp", true}}, false, "rule team"},
      {"a broken seal and a rule that fails", {"--team", "ABCDE12345"}, tampered, 1, false, std::nullopt,
       {{"team", false}}, true, "rule team"},
      {"everything holds", {"--team", kCaptinTeam, "-R", "anchor apple generic"}, captin_, 0, true, true,
       {{"team", true}}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verifyJson(c.args, c.path);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const auto objects = jsonLines(r.out);
    ASSERT_EQ(objects.size(), 1u) << r.out;
    const Json& j = objects[0];
    EXPECT_EQ(j["valid"], c.status == 0);
    EXPECT_EQ(j["signature"]["valid"], c.signatureValid) << j["signature"];
    if (!c.signatureValid) {
      EXPECT_EQ(j["status"], j["signature"]["status"]) << "the broken seal decides the status";
    } else if (c.status == 3) {
      EXPECT_EQ(j["status"], -67050);
    }
    if (c.satisfied) {
      ASSERT_EQ(j["requirements"].size(), 1u) << j["requirements"];
      EXPECT_EQ(j["requirements"][0]["satisfied"], *c.satisfied);
    } else {
      EXPECT_EQ(j["requirements"], Json::array());
    }
    EXPECT_EQ(j["rules"], Json(c.met));
    EXPECT_EQ(j["differences"].empty(), !c.differences) << j["differences"];
    if (c.clause.empty())
      EXPECT_TRUE(j["requirementFailure"].is_null()) << j["requirementFailure"];
    else
      EXPECT_EQ(j["requirementFailure"]["clause"].get<std::string>().substr(0, c.clause.size()), c.clause)
          << j["requirementFailure"];
  }

  // The same in text: the verdict is the broken seal, and the unmet requirement is still named.
  auto text = tool({"verify", "--previous", oldIvc, newIvc});
  EXPECT_EQ(text.status, 1) << text.err;
  EXPECT_TRUE(contains(text.out, newIvcApp + ": ")) << text.out;
  EXPECT_TRUE(contains(text.out, "-67054")) << text.out;
  EXPECT_TRUE(contains(text.err, newIvcApp + ": rule previous: ")) << text.err;
  // The stapled ticket is a fact of its own, null where nothing is stapled.
  EXPECT_EQ(jsonLines(verifyJson({}, captin_).out).at(0)["ticket"]["state"], "stapled, covers this code");
  EXPECT_TRUE(jsonLines(verifyJson({}, devApp_).out).at(0)["ticket"].is_null());
}

// Whatever reaches no verdict has one JSON shape and exit status 2: an archive that cannot be read
// as one, and an archive that holds no code.
TEST_F(Gate, EveryErrorHasOneShapeAndStatusTwo) {
  qvtest::ScratchDir d;
  qvtest::writeFile(d / "garbage.zip", "not an archive");
  qvtest::writeFile(d / "notes.txt", "text\n");
  ASSERT_EQ(qvtest::runProcess({.program = qvtest::findProgram("zip"),
                                .argv = {"zip", "-q", d / "text.zip", "notes.txt"},
                                .cwd = d.path()})
                .status,
            0);
  for (const std::string& path : {d / "garbage.zip", d / "text.zip", d / "missing"}) {
    SCOPED_TRACE(path);
    auto r = verifyJson({}, path);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    const auto objects = jsonLines(r.out);
    const Json& last = objects.back();
    EXPECT_EQ(last["path"], path);
    EXPECT_TRUE(last["error"].is_string()) << last;
    EXPECT_EQ(last.size(), 2u) << last;
  }
}

// One verdict line in the language of the locale: the first of LC_ALL, LC_MESSAGES and LANG that
// is set decides; Chinese for zh, English otherwise.
TEST_F(Gate, VerdictsFollowTheLocale) {
  const std::string english = ": code failed to satisfy specified code requirement(s) (OSStatus -67050)\n";
  const std::string chinese = ": 代码不满足指定的代码要求。（OSStatus -67050）\n";
  struct Case {
    std::map<std::string, std::string> locale;
    const std::string& line;
  };
  const std::vector<Case> cases = {
      {{}, english},
      {{{"LANG", "zh_CN.UTF-8"}}, chinese},
      {{{"LANG", "zh_CN.UTF-8"}, {"LC_ALL", "C.UTF-8"}}, english},
      {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "zh_TW.UTF-8"}}, chinese},
      {{{"LANG", "en_US.UTF-8"}, {"LC_ALL", "zh_CN.UTF-8"}}, chinese},
      {{{"LANG", "de_DE.UTF-8"}}, english},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.locale));
    auto r = tool({"verify", "--team", "ABCDE12345", captin_}, c.locale);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, captin_ + c.line);
    auto j = tool({"verify", "--json", "--team", "ABCDE12345", captin_}, c.locale);
    EXPECT_EQ(captin_ + ": " + jsonLines(j.out).at(0)["description"].get<std::string>() + "\n", captin_ + c.line);
  }
}

TEST_F(Gate, PolicyRulesApplyToEveryNestedItem) {
  qvtest::ScratchDir d;
  qvtest::linkMachO(d.path(), "arm64", qvtest::sampleProgram(100), d / "adhoc");
  const std::string plugin = captin_ + "/Contents/PlugIns/HPSDockTilePlugIn.docktileplugin";

  struct Case {
    std::vector<std::string> args;
    std::string path;
    int status;
    std::vector<std::string> failures;  // "ITEM: rule RULE", as the JSON's policy[] names them
  };
  const std::vector<Case> cases = {
      {{"--team", kCaptinTeam, "--require-runtime", "--require-timestamp", "--forbid-entitlement",
        "com.apple.security.get-task-allow"},
       captin_,
       0,
       {}},
      {{"--team", "ABCDE12345"},
       captin_,
       3,
       {captin_ + ": rule team", sparkle() + ": rule team", plugin + ": rule team"}},
      {{"--forbid-entitlement", "com.apple.security.get-task-allow", "--forbid-entitlement",
        "com.apple.security.app-sandbox"},
       devApp_,
       3,
       {devApp_ + ": rule forbid-entitlement"}},
      {{"--team", kCaptinTeam, "--require-runtime", "--require-timestamp"},
       d / "adhoc",
       3,
       {d / "adhoc: rule team", d / "adhoc: rule require-runtime", d / "adhoc: rule require-timestamp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + c.path);
    auto r = verifyJson(c.args, c.path);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const Json j = jsonLines(r.out).at(0);
    EXPECT_EQ(j["valid"], c.status == 0);
    ASSERT_EQ(j["policy"].size(), c.failures.size()) << r.out;
    for (size_t i = 0; i < c.failures.size(); ++i) {
      const std::string item = j["policy"][i]["item"], rule = j["policy"][i]["rule"];
      EXPECT_TRUE(contains(r.err, ruleLine(c.path, item, rule))) << r.err;
      const std::string named = item + ": rule " + rule;
      EXPECT_NE(std::find(c.failures.begin(), c.failures.end(), named), c.failures.end()) << named;
    }
  }
}

// Libraries run under their host's runtime: only executables are held to --require-runtime,
// whatever their names. Each row is a copy of Captin with code added and signed by the tool's own
// sign, the app re-signed over it.
TEST_F(Gate, RuntimeIsRequiredOfExecutablesOnly) {
  qvtest::ScratchDir d(0755);
  auto sign = [](std::vector<std::string> args) {
    args.insert(args.begin(), "sign");
    auto r = tool(args);
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(args) << r.err;
  };
  // A Mach-O library named like a program, and a program named like a library.
  auto dylib = [&](const std::string& out) {
    qvtest::makeDirs(fs::path(out).parent_path(), 0755);
    qvtest::linkMachO(d.path(), "x86_64", "int kit(void) { return 1; }\n", out, true);
  };
  auto program = [&](const std::string& out) {
    qvtest::makeDirs(fs::path(out).parent_path(), 0755);
    qvtest::linkMachO(d.path(), "x86_64", qvtest::sampleProgram(100), out);
  };
  auto loginItem = [&](const std::string& app, const std::vector<std::string>& flags) {
    qvtest::writeFile(app + "/Contents/Info.plist", qvtest::infoPlistXml({{"CFBundleExecutable", "Login"},
                                                                          {"CFBundleIdentifier", "com.example.login"},
                                                                          {"CFBundlePackageType", "APPL"}}));
    program(app + "/Contents/MacOS/Login");
    std::vector<std::string> args = flags;
    args.push_back(app);
    sign(args);
  };

  struct Case {
    std::string name;
    std::function<void(const std::string& app)> add;  // nested code, signed
    std::vector<std::string> topFlags;                // for the app's own signature
    std::vector<std::string> failing;                 // items named by the rule, relative to the app
  };
  const std::vector<Case> cases = {
      {"libraries",
       [&](const std::string& app) {
         sign({app + "/Contents/Frameworks/Sparkle.framework"});
         dylib(app + "/Contents/Frameworks/Helper");
       },
       {"--flags", "runtime"},
       {}},
      {"executables",
       [&](const std::string& app) {
         program(app + "/Contents/MacOS/libhelper.dylib");
         loginItem(app + "/Contents/Library/LoginItems/Login.app", {});
         loginItem(app + "/Contents/Library/LoginItems/Hardened.app", {"--flags", "runtime"});
       },
       {"--flags", "runtime"},
       {"/Contents/Library/LoginItems/Login.app", "/Contents/MacOS/libhelper.dylib"}},
      {"top", [](const std::string&) {}, {}, {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::makeDirs(d / c.name, 0755);
    const std::string app = qvtest::copyCorpusItem(captin_, d / c.name);
    c.add(app);
    std::vector<std::string> args = c.topFlags;
    args.push_back(app);
    sign(args);
    auto r = tool({"verify", "--json", "--require-runtime", app});
    EXPECT_EQ(r.status, c.failing.empty() ? 0 : 3) << r.out << r.err;
    const Json j = jsonLines(r.out).at(0);
    std::vector<std::string> named;
    for (const Json& f : j["policy"]) {
      EXPECT_EQ(f["rule"], "require-runtime");
      named.push_back(f["item"].get<std::string>().substr(app.size()));
    }
    std::sort(named.begin(), named.end());
    EXPECT_EQ(named, c.failing) << r.err;
  }
}

// An entitlement set to false grants nothing; any other value does, and is shown.
TEST_F(Gate, ForbiddenEntitlementFiresOnAnyValueButFalse) {
  qvtest::ScratchDir d;
  const std::string key = "com.apple.security.get-task-allow";
  struct Case {
    std::string name;
    std::string entitlements;  // the plist's dictionary body
    std::string found;         // the detail of the failure; empty: the rule is met
  };
  const std::vector<Case> cases = {
      {"true", "<key>" + key + "</key><true/>", "entitlement " + key + " = true"},
      {"false", "<key>" + key + "</key><false/>", ""},
      {"absent", "<key>com.apple.security.app-sandbox</key><true/>", ""},
      {"string", "<key>" + key + "</key><string>yes</string>", "entitlement " + key + " = \"yes\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string code = d / c.name;
    qvtest::linkMachO(d.path(), "arm64", qvtest::sampleProgram(100), code);
    qvtest::writeFile(d / (c.name + ".plist"),
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + c.entitlements +
                          "</dict></plist>\n");
    ASSERT_EQ(tool({"sign", "--entitlements", d / (c.name + ".plist"), code}).status, 0);
    auto r = tool({"verify", "--json", "--forbid-entitlement", key, code});
    EXPECT_EQ(r.status, c.found.empty() ? 0 : 3) << r.out << r.err;
    const Json j = jsonLines(r.out).at(0);
    if (c.found.empty()) {
      EXPECT_TRUE(j["policy"].empty()) << r.out;
      continue;
    }
    ASSERT_EQ(j["policy"].size(), 1u) << r.out;
    EXPECT_EQ(j["policy"][0]["detail"], c.found);
    EXPECT_TRUE(contains(r.err, ruleLine(code, code, "forbid-entitlement") + c.found + "\n")) << r.err;
  }
}

// Only a Developer ID Application certificate issued by Apple meets --require-developer-id, on the
// top code and every nested item; --team alone accepts any certificate of the team.
TEST_F(Gate, DeveloperIdIsRequiredOfEveryItem) {
  const std::string appleDevelopment =
      qvtest::corpusPath("santa-cert_hash_allowed_signingid_blocked/cert_hash_allowed_signingid_blocked");
  auto teamOf = [](const std::string& path) {
    auto r = tool({"display", "--json", path});
    return Json::parse(r.out)["teamIdentifier"].get<std::string>();
  };
  struct Case {
    std::string path;
    std::vector<std::string> args;
    std::vector<std::string> failing;  // items named by require-developer-id
  };
  const std::vector<Case> cases = {
      {captin_, {"--require-developer-id"}, {}},
      {devApp_, {"--require-developer-id", "--team", teamOf(devApp_)}, {}},
      {appleDevelopment, {"--team", teamOf(appleDevelopment)}, {}},
      {appleDevelopment, {"--require-developer-id", "--team", teamOf(appleDevelopment)}, {appleDevelopment}},
      {qvtest::corpusPath("santa-yikes-universal_signed/yikes-universal_signed"),
       {"--require-developer-id"},
       {qvtest::corpusPath("santa-yikes-universal_signed/yikes-universal_signed")}},
      {qvtest::corpusPath("santa-allowed_cdhash/allowed_cdhash"),
       {"--require-developer-id"},
       {qvtest::corpusPath("santa-allowed_cdhash/allowed_cdhash")}},
      {qvtest::corpusPath("santa-goodcert/goodcert"),
       {"--require-developer-id"},
       {qvtest::corpusPath("santa-goodcert/goodcert")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + c.path);
    auto r = verifyJson(c.args, c.path);
    EXPECT_EQ(r.status, c.failing.empty() ? 0 : 3) << r.out << r.err;
    const Json j = jsonLines(r.out).at(0);
    std::vector<std::string> named;
    for (const Json& f : j["policy"]) {
      EXPECT_EQ(f["rule"], "require-developer-id") << f;
      named.push_back(f["item"]);
      EXPECT_TRUE(contains(r.err, ruleLine(c.path, f["item"], "require-developer-id")))
          << r.err;
    }
    EXPECT_EQ(named, c.failing) << r.out;
  }
}

// ---------------------------------------------------------------------------------------------
// The notarization preflight agrees with Apple's notary on real releases: every app that carries
// a stapled ticket covering it passes; each older release is refused for what the notary names.

TEST_F(Gate, NotarizationPreflightAgreesWithTheNotary) {
  const std::string releases = qvtest::corpusPath("../releases/");
  struct Refusal {
    std::string item;      // the end of the file's name
    std::string problem;   // the start of the detail: the notary's sentence, maybe the value found
  };
  const std::map<std::string, Refusal> refused = {
      {"afloatx-1.3.6.zip",
       {"/Contents/MacOS/AfloatX",
        "The binary is not signed with a valid Developer ID certificate. Found: signed by Apple Development"}},
      {"assetcatalogtinkerer-2016.zip",
       {"/Contents/MacOS/Asset Catalog Tinkerer", "The executable does not have the hardened runtime enabled."}},
      {"blennytv-0.1.zip", {"/Autoupdate.app/Contents/MacOS/fileop", "The binary is not signed. Found: no signature"}},
      {"darkboot-5.2.0.zip", {"/DevMateKit", "The signature does not include a secure timestamp."}},
      {"grabbox-0.4.4.zip",
       {"/Growl.framework/Versions/A/Growl", "The binary uses an SDK older than the 10.9 SDK. Found: SDK 10.8"}},
      {"grabbox-1.1.5.zip", {"/Sparkle.framework/Resources/relaunch", "i386, x86_64: The binary is not signed."}},
      {"itunesvolumecontrol-1.4.6.zip",
       {"/Sparkle.framework/Versions/A/Resources/relaunch", "ppc, i386, x86_64: The binary uses an SDK older"}},
      {"lightwin-0.1.14.zip",
       {"/MacOS/lightWin", "The binary is not signed with a valid Developer ID certificate. Found: an ad hoc"}},
      {"liftoff-1.1.6.zip", {"/MacOS/LiftOff", "The signature does not include a secure timestamp."}},
      {"sukoon-1.3.zip", {"/Versions/B/Sparkle", "x86_64, arm64: The binary is not signed with a valid Developer ID"}},
      // A helper tool sealed as data in Resources is a binary the notary checks all the same.
      {"zcashminer-4.0.zip",
       {"/Contents/Resources/nheqminer", "The executable does not have the hardened runtime enabled. Found: flags none"}},
      {"timetracker-cpp.tar.gz", {"/MacOS/TimeTracker", "The binary is not signed with a valid Developer ID"}},
  };
  std::vector<std::string> paths;
  for (const auto& e : fs::directory_iterator(releases)) {
    const std::string name = e.path().filename();
    if (name.ends_with(".zip") || name.ends_with(".tar") || name.ends_with(".tar.gz")) paths.push_back(e.path());
  }
  std::sort(paths.begin(), paths.end());
  qvtest::makeDirs(scratch_->path() + "/ivc", 0755);
  paths.push_back(captin_);
  paths.push_back(qvtest::copyCorpusItem(qvtest::corpusPath("itunesvolumecontrol-1.6.0/iTunes Volume Control.app"),
                                         scratch_->path() + "/ivc"));
  size_t stapled = 0;
  for (const std::string& path : paths) {
    const std::string name = fs::path(path).filename();
    SCOPED_TRACE(name);
    auto r = verifyJson({"--notarization"}, path);
    std::vector<Json> problems;
    for (const Json& j : jsonLines(r.out)) {
      if (!j.contains("ticket")) continue;
      for (const Json& p : j["policy"])
        if (p["rule"] == "notarization") problems.push_back(p);
      if (!j["ticket"].is_null() && j["ticket"]["state"] == "stapled, covers this code") {
        ++stapled;
        EXPECT_EQ(j["rules"]["notarization"], true) << j["policy"];
        EXPECT_EQ(j["valid"], true) << j["policy"];
      }
    }
    auto it = refused.find(name);
    if (it == refused.end()) continue;
    EXPECT_NE(r.status, 0);
    bool named = false;
    for (const Json& p : problems) {
      const std::string item = p["item"], detail = p["detail"];
      EXPECT_NE(detail.find(" Found: "), std::string::npos) << detail;
      if (item.ends_with(it->second.item) && detail.starts_with(it->second.problem)) named = true;
    }
    EXPECT_TRUE(named) << r.out;
  }
  EXPECT_GE(stapled, 10u) << "the releases hold ten apps with stapled tickets";
}

// A privileged helper is a binary the notary checks like any other, and every problem it has is
// named with the value found.
TEST_F(Gate, NotarizationPreflightNamesEveryProblemOfAHelper) {
  qvtest::ScratchDir d(0755);
  const std::string app = qvtest::copyCorpusItem(captin_, d.path());
  const std::string helper = app + "/Contents/Library/LaunchServices/com.example.helper";
  qvtest::makeDirs(fs::path(helper).parent_path(), 0755);
  qvtest::linkMachO(d.path(), "x86_64", qvtest::sampleProgram(100), helper);
  qvtest::writeFile(d / "debug.plist",
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                    "<key>com.apple.security.get-task-allow</key><true/></dict></plist>\n");
  ASSERT_EQ(tool({"sign", "--entitlements", d / "debug.plist", helper}).status, 0);
  ASSERT_EQ(tool({"sign", app}).status, 0);
  auto r = verifyJson({"--notarization"}, app);
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  std::vector<std::string> found;
  const Json j = jsonLines(r.out).at(0);
  for (const Json& p : j["policy"])
    if (p["item"] == helper) found.push_back(p["detail"]);
  const std::vector<std::string> expected = {
      "The binary is not signed with a valid Developer ID certificate. Found: an ad hoc signature",
      "The signature does not include a secure timestamp. Found: no timestamp",
      "The executable requests the com.apple.security.get-task-allow entitlement. Found: "
      "com.apple.security.get-task-allow = true",
      "The executable does not have the hardened runtime enabled. Found: flags adhoc",
  };
  for (const std::string& e : expected)
    EXPECT_NE(std::find(found.begin(), found.end(), e), found.end()) << e << "\n" << r.out;
  EXPECT_TRUE(contains(r.err, app + ": In subcomponent: " + helper + ": rule notarization: ")) << r.err;
}

// --previous reports both versions; --require-newer fails an update that is not newer, comparing
// CFBundleVersion as updaters do. display shows the versions and each slice's build.
TEST_F(Gate, UpdatesAreNewerAndVersionsAreShown) {
  const std::string releases = qvtest::corpusPath("../releases/");
  struct Case {
    std::string from, to;
    int status;
    std::string versions;  // the line on standard error after "PATH: "
  };
  const std::vector<Case> cases = {
      {"captin-1.3.zip", "captin-1.3.1.zip", 0, "version 179 (1.3.1), previous 174 (1.3)"},
      {"captin-1.3.1.zip", "captin-1.3.zip", 3, "version 174 (1.3), previous 179 (1.3.1)"},
      {"captin-2.0.zip", "captin-2.0.zip", 3, "version 202 (2.0), previous 202 (2.0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    const std::string to = releases + c.to;
    auto r = tool({"verify", "--require-newer", "--previous", releases + c.from, to});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, to + "!Captin.app: " + c.versions + "\n")) << r.err;
    EXPECT_EQ(contains(r.err, to + "!Captin.app: rule require-newer: "), c.status == 3) << r.err;
    auto j = jsonLines(verifyJson({"--require-newer", "--previous", releases + c.from}, to).out).at(0);
    EXPECT_EQ(j["rules"]["require-newer"], c.status == 0);
    EXPECT_TRUE(j["versions"]["new"].is_string() && j["versions"]["previous"].is_string()) << j["versions"];
  }
  EXPECT_EQ(tool({"verify", "--require-newer", captin_}).status, 2) << "--require-newer needs --previous";

  auto shown = tool({"display", "--json", releases + "captin-2.0.zip"});
  const Json d = jsonLines(shown.out).at(0);
  EXPECT_EQ(d["version"], "202");
  EXPECT_EQ(d["shortVersion"], "2.0");
  for (const Json& a : d["architectures"]) {
    EXPECT_EQ(a["platform"], "macOS") << a["cpu"];
    EXPECT_EQ(a["minOS"], "11.5") << a["cpu"];
    EXPECT_TRUE(a["sdk"].is_string()) << a["cpu"];
    EXPECT_EQ(a["identifier"], "com.100hps.captin");
  }
  auto text = tool({"display", releases + "captin-2.0.zip"});
  EXPECT_TRUE(contains(text.out, "\nCFBundleVersion=202\nCFBundleShortVersionString=2.0\n")) << text.out;
  EXPECT_TRUE(contains(text.out, "\nBuild arm64 platform=macOS minos=11.5 sdk=")) << text.out;
}

// ---------------------------------------------------------------------------------------------
// What a newcomer meets first.

TEST(GateCli, UnknownCommandsAndOptionsNameTheCommands) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"bogus"}, {"verify", "--nope", "x"}, {"display", "-Q", "x"}}) {
    SCOPED_TRACE(args[0]);
    auto r = tool(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, args.size() == 1 ? "unknown command 'bogus'" : "not expected: " + args[1])) << r.err;
    EXPECT_TRUE(contains(r.err, "verify, display, sign, universal")) << r.err;
  }
  for (const char* command : {"verify", "display", "sign", "universal"}) {
    SCOPED_TRACE(command);
    auto help = tool({command, "--help"});
    EXPECT_EQ(help.status, 0);
    const std::string tail = help.out.substr(help.out.rfind("\n\n") + 2);
    EXPECT_EQ(tail.rfind("Exit status: 0 ", 0), 0u) << "the help ends with the exit statuses:\n" << help.out;
  }
  auto version = tool({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(contains(version.out, " (commit ")) << version.out;
  EXPECT_FALSE(contains(version.out, "(commit )")) << version.out;
}

TEST(GateCli, ManualPageRendersCleanlyWithItsLimitations) {
  const std::string page = std::string(QV_SOURCE_DIR) + "/docs/quorvel-codesign.1";
  auto r = qvtest::runCommand({"groff", "-man", "-ww", "-z", page});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "") << "groff warnings";
  const std::string text = qvtest::readFile(page);
  EXPECT_TRUE(contains(text, "\n.SH LIMITATIONS\n"));
  for (const char* option : {"\\-\\-previous", "\\-\\-team", "\\-\\-require\\-runtime", "\\-\\-require\\-timestamp",
                             "\\-\\-require\\-developer\\-id", "\\-\\-forbid\\-entitlement", "\\-\\-notarization", "\\-\\-require\\-newer", "\\-R=",
                             "\n.B 3\n"})
    EXPECT_TRUE(contains(text, option)) << option;
  // The limitations name what is really not read: every compression read is listed as read.
  const std::string limitations = text.substr(text.find("\n.SH LIMITATIONS\n"));
  for (const char* compression : {"gzip", "bzip2", "xz", "zstd"})
    EXPECT_TRUE(contains(limitations.substr(0, limitations.find("\n.SH ", 1)), compression)) << compression;
  // Rendered, each section heading stands on a line of its own, never glued to the text before it.
  auto shown = qvtest::runCommand({"groff", "-man", "-Tutf8", "-P", "-cbou", page});
  ASSERT_EQ(shown.status, 0);
  for (const char* heading : {"NAME", "DESCRIPTION", "NOTARIZATION TICKETS", "OPTIONS", "EXIT STATUS", "ENVIRONMENT",
                              "LIMITATIONS", "EXAMPLES"})
    EXPECT_TRUE(contains(shown.out, std::string("\n") + heading + "\n")) << heading;
}

TEST(GateCli, InstallPutsStrippedBinaries) {
  qvtest::ScratchDir d;
  auto r = qvtest::runCommand({"cmake", "--install", QV_BINARY_DIR, "--prefix", d / "usr"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string installed = d / "usr/bin/quorvel-codesign";
  ASSERT_TRUE(qvtest::exists(installed));
  auto sections = qvtest::runCommand({"readelf", "-S", "-W", installed});
  EXPECT_FALSE(contains(sections.out, ".symtab")) << "stripped";
  EXPECT_FALSE(contains(sections.out, ".debug_info"));
  EXPECT_TRUE(qvtest::exists(d / "usr/share/man/man1/quorvel-codesign.1"));
  EXPECT_EQ(qvtest::runCommand({installed, "--version"}).status, 0);
}

}  // namespace
