// The phases before anything is made on disk, called in-process on real scratch trees: the host
// checks, the destination choice and inspection, and the running-instance guard. Each failure is
// the Failure the phase returns (the line `main` prints for it and the status); the phases print
// nothing themselves.
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "install/destination.h"
#include "install/guard.h"
#include "install/host.h"
#include "install/report.h"
#include "platform/error.h"
#include "support/qvtest.h"

namespace qv::install {
namespace {

using qvtest::makeDirs;
using qvtest::makeSymlink;
using qvtest::plistString;
using qvtest::ScratchDir;
using qvtest::writeFile;

constexpr const char* kIdentifier = QV_BUNDLE_ID;

// Dereferences the result of fileURLWithPath without a check, so every path passed in must be one
// it accepts; the tests pass only absolute paths.
Path P(const std::string& s) { return *Path::fileURLWithPath(s); }

// The failure the outcome carries, as "status: line" ("ok" when there is none), so that a table row
// names both at once.
template <typename T>
std::string told(const Result<T, Failure>& outcome) {
  // A success gives exactly "ok", so one EXPECT_EQ against a row's expected string checks success
  // and each refusal alike.
  if (outcome.ok()) return "ok";
  const Failure& f = outcome.error();
  // For example, status 20 with message m gives "20: m"; a failure without a message shows "(no
  // line)", so it can never equal a refusal row.
  return std::to_string(f.status) + ": " + (f.message ? *f.message : "(no line)");
}
// The path with every link in it resolved, as the host checks resolve the tool's.
std::string real(const std::string& path) {
  // realpath writes into a buffer of at least PATH_MAX bytes; if it fails, the path comes back
  // unresolved and the comparison shows it as given.
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}
// Every refusal expected in this file carries status 20, so each row only needs to name the line.
std::string refused(std::string_view line) { return "20: " + std::string(line); }

// Calls the phase with stderr captured, and expects it to have printed nothing: only main reports.
template <typename Phase>
auto silently(Phase&& phase) {
  ::testing::internal::CaptureStderr();
  // The phase runs between the start and the end of the capture, so anything it writes to stderr
  // fails the expectation below.
  auto outcome = phase();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "only main reports";
  // The outcome is returned even when the expectation failed, so the caller still checks what the
  // phase returned.
  return outcome;
}

// A test bundle whose Contents/MacOS holds a small program standing in for the tool: checkHost only
// looks for the bundle three components above it.
qvtest::SampleApp sampleApp() {
  qvtest::SampleApp app;
  app.identifier = kIdentifier;
  // The same test program is both the host's executable and the tool, so only the bundle layout
  // around the tool decides what checkHost finds.
  app.hostProgram = QV_TEST_HOST;
  app.toolProgram = QV_TEST_HOST;
  return app;
}
// From the tool, three components up is MacOS, then Contents, then the bundle folder itself.
std::string toolIn(const std::string& bundle) { return bundle + "/Contents/MacOS/quorvel-install"; }

Result<Host, Failure> checkTool(const std::string& tool) {
  // The shape main receives: argc 1, the program path, and a terminating null.
  const char* argv[] = {tool.c_str(), nullptr};
  return silently([&] { return checkHost(1, argv, kIdentifier); });
}

TEST(CheckHost, AnArgumentVectorOtherThanTheProgramAloneIsRefused) {
  ScratchDir dir;
  const std::string tool = toolIn(qvtest::makeSampleApp(dir.path(), sampleApp()));
  // Keeps the tool's real folder, so the only thing wrong with the path is the trailing 0xff byte
  // in its last component.
  const std::string notUtf8 = tool.substr(0, tool.rfind('/') + 1) + "quorvel-install\xff";
  struct Case {
    const char* what;
    int argc;
    std::vector<const char*> argv;  // a null pointer is added at the end
    // True passes a null pointer as argv instead of the built vector.
    bool noVector;
  };
  const Case cases[] = {
      {"one empty extra argument", 2, {tool.c_str(), ""}, false},
      {"one extra argument", 2, {tool.c_str(), "--help"}, false},
      {"two extra arguments", 3, {tool.c_str(), "a", "b"}, false},
      {"no argument at all", 0, {}, false},
      {"no argument vector at all", 1, {}, true},
      {"a null first argument", 1, {nullptr}, false},
      {"an empty first argument", 1, {""}, false},
      {"a first argument that is not UTF-8", 1, {notUtf8.c_str()}, false},
      {"a first argument that is a lone continuation byte", 1, {"\x80"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // argc is given separately from the vector, so "no argument at all" passes argc 0 with a
    // vector holding only the terminating null.
    std::vector<const char*> argv = c.argv;
    argv.push_back(nullptr);
    auto outcome = silently([&] { return checkHost(c.argc, c.noVector ? nullptr : argv.data(), kIdentifier); });
    EXPECT_EQ(told(outcome), refused(kMessageInvalidArguments));
  }
}

TEST(CheckHost, TheIdentifierMustMatchExactly) {
  ScratchDir dir;
  std::string upper = kIdentifier;
  // Uppercases each byte; because this row expects a refusal, the identifier comparison must be
  // case-sensitive.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* what;
    // change edits the description before the bundle is built; afterwards alters the built bundle
    // on disk, for states makeSampleApp cannot produce.
    std::function<void(qvtest::SampleApp&)> change;
    std::function<void(const std::string& bundle)> afterwards;
  };
  const Case cases[] = {
      {"identifier missing", [](qvtest::SampleApp& a) { a.identifier.reset(); }, nullptr},
      {"identifier differs in letter case", [&](qvtest::SampleApp& a) { a.identifier = upper; }, nullptr},
      {"identifier with a trailing space", [](qvtest::SampleApp& a) { a.identifier = std::string(kIdentifier) + " "; },
       nullptr},
      {"identifier is a number",
       [](qvtest::SampleApp& a) {
         // The key is present, but its value is an integer rather than a string.
         a.rawInfoPlist = qvtest::xmlPlist(
             {{"CFBundleIdentifier", "<integer>7</integer>"}, {"CFBundleName", plistString("Sample")}});
       },
       nullptr},
      {"Info.plist malformed",
       [](qvtest::SampleApp& a) { a.rawInfoPlist = "<?xml version=\"1.0\"?><plist><dict><key>"; }, nullptr},
      {"Info.plist is an array",
       [](qvtest::SampleApp& a) {
         // The literals join into one; the root is an array, so the identifier string is there but
         // under no dictionary key.
         a.rawInfoPlist =
             "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>" QV_BUNDLE_ID "</string></array></plist>";
       },
       nullptr},
      {"Info.plist missing", nullptr,
       [](const std::string& b) { ASSERT_EQ(::unlink((b + "/Contents/Info.plist").c_str()), 0); }},
      {"Info.plist is a folder", nullptr,
       [](const std::string& b) {
         // Info.plist is removed first so a folder can take its name.
         ASSERT_EQ(::unlink((b + "/Contents/Info.plist").c_str()), 0);
         makeDirs(b + "/Contents/Info.plist");
       }},
      {"Info.plist is a FIFO", nullptr,
       [](const std::string& b) {
         ASSERT_EQ(::unlink((b + "/Contents/Info.plist").c_str()), 0);
         // Opening a FIFO for reading waits for a writer, so this row also expects checkHost to
         // refuse rather than block.
         ASSERT_EQ(::mkfifo((b + "/Contents/Info.plist").c_str(), 0644), 0);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qvtest::SampleApp app = sampleApp();
    // Each case gets its own bundle name so that all of them can sit side by side in the one
    // scratch folder.
    app.bundleName = "Case" + std::to_string(n++) + ".app";
    if (c.change) c.change(app);
    std::string bundle = qvtest::makeSampleApp(dir.path(), app);
    if (c.afterwards) c.afterwards(bundle);
    EXPECT_EQ(told(checkTool(toolIn(bundle))), refused(kMessageIdentityCheckFailed));
  }

  // One level down only: three components up is the folder holding the bundle, no bundle at all.
  qvtest::SampleApp shallow = sampleApp();
  shallow.bundleName = "Shallow.app";
  // With the tool directly in Contents, three components up is the scratch folder itself.
  shallow.toolRelativePath = "Contents/quorvel-install";
  std::string bundle = qvtest::makeSampleApp(dir.path(), shallow);
  EXPECT_EQ(told(checkTool(bundle + "/Contents/quorvel-install")), refused(kMessageIdentityCheckFailed));
}

TEST(CheckHost, UnusableBundleNamesAreRefused) {
  ScratchDir dir;
  // nullopt leaves the CFBundleName key out entirely; each other entry is the raw plist value
  // written for it. The cases cover non-string types, an empty string, names containing a slash,
  // and names starting with a dot.
  const std::optional<std::string> cases[] = {
      std::nullopt,
      "<integer>42</integer>",
      "<real>1.5</real>",
      "<true/>",
      "<dict/>",
      "<string></string>",
      plistString("A/B"),
      plistString("Sample/"),
      plistString("/Sample"),
      plistString("/"),
      plistString("//"),
      plistString(".Sample"),
      plistString(".."),
  };
  int n = 0;
  for (const auto& xml : cases) {
    // The missing-key case has no XML to show, so the trace names it instead.
    SCOPED_TRACE(xml.value_or("CFBundleName missing"));
    qvtest::SampleApp app = sampleApp();
    app.bundleName = "Case" + std::to_string(n++) + ".app";
    app.bundleNameXml = xml;
    EXPECT_EQ(told(checkTool(toolIn(qvtest::makeSampleApp(dir.path(), app)))), refused(kMessageInvalidName));
  }
}

TEST(CheckHost, TheHostIsTheBundleThreeComponentsAboveTheToolLinksResolved) {
  ScratchDir dir;
  qvtest::SampleApp app = sampleApp();
  // A non-ASCII name with a space; the expected applicationName is this name with ".app" appended.
  app.bundleNameXml = plistString("示例 App");
  const std::string bundle = qvtest::makeSampleApp(dir.path(), app);
  qvtest::SampleApp helpers = sampleApp();
  helpers.bundleName = "Helpers.app";
  // Two folders sit between the bundle and the tool, yet three components up from the tool is
  // still the bundle.
  helpers.toolRelativePath = "Helpers/bin/quorvel-install";
  const std::string helpersBundle = qvtest::makeSampleApp(dir.path(), helpers);
  makeDirs(dir / "bin/x/y");
  // The link sits outside any bundle; its target must be resolved before counting three components
  // up.
  makeSymlink(toolIn(bundle), dir / "bin/x/y/quorvel-install");
  // Links Contents itself, so the path through the link has no bundle component of its own.
  makeSymlink(bundle + "/Contents", dir / "contents-link");
  struct Case {
    const char* what;
    std::string tool, bundle, name;
  };
  const Case cases[] = {
      {"the tool itself", toolIn(bundle), bundle, "示例 App.app"},
      // Three components above the link itself would be dir/bin, which is no bundle at all.
      {"a link to the tool kept elsewhere", dir / "bin/x/y/quorvel-install", bundle, "示例 App.app"},
      {"through a linked folder", dir / "contents-link/MacOS/quorvel-install", bundle, "示例 App.app"},
      {"any two folders between bundle and tool", helpersBundle + "/Helpers/bin/quorvel-install", helpersBundle,
       "Sample.app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto host = checkTool(c.tool);
    ASSERT_EQ(told(host), "ok");
    // checkHost reports the bundle with links resolved, and the scratch path may itself pass
    // through links, so the expected value is resolved too.
    EXPECT_EQ(host->bundle.fileSystemRepresentation(), real(c.bundle));
    EXPECT_EQ(host->identifier, kIdentifier);
    // The name comes from CFBundleName and not from the bundle's folder: the bundle folder
    // Helpers.app gives "Sample.app".
    EXPECT_EQ(host->applicationName, c.name);
  }
}

// ---- the destination ----

TEST(InspectDestination, OnlyNothingOrAnEarlierCopyOfThisApplicationMayStandThere) {
  struct Case {
    const char* what;
    // place builds the case's state in a fresh scratch tree; existed and folderHeld are checked
    // only when the inspection succeeds.
    std::function<void(const std::string& folder, const std::string& destination)> place;
    std::string outcome;
    bool existed, folderHeld;
  };
  // Builds a sample bundle named name in folder; a nullopt identifier leaves the key out of
  // Info.plist.
  auto copyAt = [](const std::string& folder, const std::string& name, std::optional<std::string> identifier) {
    qvtest::SampleApp app = sampleApp();
    app.bundleName = name;
    app.identifier = std::move(identifier);
    return qvtest::makeSampleApp(folder, app);
  };
  std::string upper = kIdentifier;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string cannotExamine = refused(kMessageCannotExamineDestination);
  const std::string occupied = refused(kMessageDestinationOccupied);
  const Case cases[] = {
      {"nothing there", [](const std::string& f, const std::string&) { makeDirs(f); }, "ok", false, true},
      {"no folder yet: staging makes it", [](const std::string&, const std::string&) {}, "ok", false, false},
      {"an earlier copy", [&](const std::string& f, const std::string&) { copyAt(f, "Sample.app", kIdentifier); }, "ok",
       true, true},
      {"a file",
       [](const std::string& f, const std::string& d) {
         makeDirs(f);
         writeFile(d, "x");
       },
       occupied, false, false},
      {"a FIFO",
       [](const std::string& f, const std::string& d) {
         makeDirs(f);
         ASSERT_EQ(::mkfifo(d.c_str(), 0644), 0);
       },
       occupied, false, false},
      {"an empty folder", [](const std::string&, const std::string& d) { makeDirs(d); }, occupied, false, false},
      {"a folder without Info.plist", [](const std::string&, const std::string& d) { makeDirs(d + "/Contents/MacOS"); },
       occupied, false, false},
      {"another application", [&](const std::string& f, const std::string&) { copyAt(f, "Sample.app", "com.other"); },
       occupied, false, false},
      {"an identifier that differs in letter case",
       [&](const std::string& f, const std::string&) { copyAt(f, "Sample.app", upper); }, occupied, false, false},
      {"a bundle without an identifier",
       [&](const std::string& f, const std::string&) { copyAt(f, "Sample.app", std::nullopt); }, occupied, false,
       false},
      // A link is an item of its own, wherever it points.
      {"a link to an earlier copy",
       [&](const std::string& f, const std::string& d) { makeSymlink(copyAt(f, "Real.app", kIdentifier), d); },
       occupied, false, false},
      {"a dangling link",
       [](const std::string& f, const std::string& d) {
         makeDirs(f);
         makeSymlink("/nonexistent/Sample.app", d);
       },
       occupied, false, false},
      {"the folder is a plain file (ENOTDIR)", [](const std::string& f, const std::string&) { writeFile(f, "x"); },
       cannotExamine, false, false},
      {"the folder is a link loop (ELOOP)",
       [](const std::string& f, const std::string&) { makeSymlink("Applications", f); }, cannotExamine, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string folder = dir / "Applications";
    const std::string destination = folder + "/Sample.app";
    c.place(folder, destination);
    // A snapshot of the whole scratch tree taken before the inspection, compared afterwards to
    // show that the inspection only reads.
    const std::string before = qvtest::snapshot(dir.path());
    const DestinationChoice choice{P(folder), P(destination)};
    auto record = silently([&] { return inspectDestination(choice, "Sample.app", kIdentifier); });
    EXPECT_EQ(told(record), c.outcome);
    EXPECT_EQ(qvtest::snapshot(dir.path()), before) << "the inspection changed the disk";
    // A refused inspection's record is not examined further.
    if (!record.ok()) continue;
    EXPECT_EQ(record->existed, c.existed);
    // The folder is held only when it already existed; the item is held only when an earlier copy
    // stood at the destination.
    EXPECT_EQ(record->folder.held(), c.folderHeld);
    EXPECT_EQ(record->item.held(), c.existed);
    if (c.existed) {
      struct stat st {};
      // lstat, not stat, so the expected device and inode belong to the item at the destination
      // and not to anything a link points to.
      ASSERT_EQ(::lstat(destination.c_str(), &st), 0);
      EXPECT_EQ(record->device, static_cast<uint64_t>(st.st_dev));
      EXPECT_EQ(record->inode, static_cast<uint64_t>(st.st_ino));
    }
  }

  // A name too long for the file system (ENAMETOOLONG).
  ScratchDir dir;
  makeDirs(dir / "Applications");
  // 300 letters plus ".app" makes a 304-byte component.
  const std::string longName = std::string(300, 'n') + ".app";
  const DestinationChoice choice{P(dir / "Applications"), P(dir / ("Applications/" + longName))};
  auto record = silently([&] { return inspectDestination(choice, longName, kIdentifier); });
  EXPECT_EQ(told(record), cannotExamine);
}

// HOME names a scratch home folder for the test's length; the system folder is a scratch one.
class ChooseDestination : public ::testing::Test {
 protected:
  ChooseDestination() {
    // The value is copied before setenv runs, because setenv may invalidate the pointer that
    // getenv returned.
    if (const char* home = std::getenv("HOME")) savedHome_ = home;
    ::setenv("HOME", home().c_str(), 1);
  }
  ~ChooseDestination() override {
    if (savedHome_)
      ::setenv("HOME", savedHome_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }
  // dir is constructed before the constructor body runs, so home() is usable when HOME is set
  // there.
  std::string home() const { return dir / "home"; }
  std::string systemFolder() const { return dir / "system/Applications"; }
  std::string userFolder() const { return home() + "/Applications"; }

  ScratchDir dir;

 private:
  // Stays empty when HOME was unset, so the destructor unsets it again instead of setting it to a
  // value.
  std::optional<std::string> savedHome_;
};

// Going by the rows, the system folder wins when anything stands at its destination; next comes
// the user folder when it holds a copy; next the system folder when it exists; otherwise the user
// folder.
TEST_F(ChooseDestination, TheFirstRuleThatHoldsChoosesTheFolder) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool system;
  };
  const Case cases[] = {
      {"a copy in the system folder", [&] { makeDirs(systemFolder() + "/Sample.app"); }, true},
      {"anything at the system destination",
       [&] {
         makeDirs(systemFolder());
         writeFile(systemFolder() + "/Sample.app", "x");
       },
       true},
      {"copies in both folders",
       [&] {
         makeDirs(systemFolder() + "/Sample.app");
         makeDirs(userFolder() + "/Sample.app");
       },
       true},
      {"a copy in the user folder only",
       [&] {
         makeDirs(systemFolder());
         makeDirs(userFolder() + "/Sample.app");
       },
       false},
      {"a writable system folder and no copy", [&] { makeDirs(systemFolder()); }, true},
      {"no system folder and no copy", [] {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from nothing; the home folder is remade because HOME still names it.
    qvtest::removeTree(dir / "system");
    qvtest::removeTree(home());
    makeDirs(home());
    c.arrange();
    // The system folder is passed in as an argument, while the user folder comes from HOME.
    auto choice = silently([&] { return chooseDestination("Sample.app", systemFolder()); });
    ASSERT_EQ(told(choice), "ok");
    const std::string folder = c.system ? systemFolder() : userFolder();
    // The user folder is HOME/Applications even when it does not exist yet, as in the last row.
    EXPECT_EQ(choice->folder.fileSystemRepresentation(), folder);
    EXPECT_EQ(choice->destination.fileSystemRepresentation(), folder + "/Sample.app");
  }
}

TEST_F(ChooseDestination, WithoutAHomeFolderTheUserFolderCannotBeTaken) {
  // No process of the test's own user is without a home folder, so the probe says there is none;
  // the system folder is missing, so this process cannot write into it.
  DestinationProbe probe = fileSystemProbe();
  // Only homeFolder is replaced; the rest of the probe still looks at the real file system.
  probe.homeFolder = [] { return std::optional<std::string>(); };
  auto choice = silently([&] { return chooseDestination("Sample.app", systemFolder(), probe); });
  // With no home and no system folder, the failure carries ENOENT's description under status 20.
  EXPECT_EQ(told(choice), refused(posixError(ENOENT).description));

  // Once the system folder exists, it is chosen even without a home folder.
  makeDirs(systemFolder());
  choice = silently([&] { return chooseDestination("Sample.app", systemFolder(), probe); });
  ASSERT_EQ(told(choice), "ok");
  EXPECT_EQ(choice->folder.fileSystemRepresentation(), systemFolder());
}

// ---- the running-instance guard ----

TEST(OtherInstanceIsRunning, OnlyALiveMainExecutableOfABundleWithTheIdentifierCounts) {
  ScratchDir dir;
  // An identifier of this test's own, so that no other test's instances count here.
  const std::string identifier = "com.example.guard." + std::to_string(::getpid());
  auto bundleWith = [&](const std::string& name, const std::string& id) {
    qvtest::SampleApp app = sampleApp();
    app.bundleName = name;
    app.identifier = id;
    // Clearing the tool path builds a bundle with no tool copy; only its main executable,
    // Contents/MacOS/Sample, is run.
    app.toolRelativePath.clear();
    return qvtest::makeSampleApp(dir.path(), app);
  };
  auto start = [](const std::string& bundle) {
    qvtest::Command c;
    c.program = bundle + "/Contents/MacOS/Sample";
    // The "sleep" argument keeps the sample program running until it is signalled.
    c.argv = {c.program, "sleep"};
    c.env = qvtest::baseEnvironment("/nonexistent");
    auto p = std::make_unique<qvtest::BackgroundProcess>(c);
    // Waits until the process is running the bundle's executable, so the checks below cannot race
    // its start.
    EXPECT_TRUE(p->waitForExe(c.program)) << c.program << " did not start";
    return p;
  };
  EXPECT_FALSE(otherInstanceIsRunning(identifier)) << "nothing is running yet";

  // This identifier begins with the one being checked, so counting it would mean a prefix match;
  // the row expects that it does not count.
  auto other = start(bundleWith("Other.app", identifier + ".other"));
  EXPECT_FALSE(otherInstanceIsRunning(identifier)) << "another application's instance";

  auto instance = start(bundleWith("Sample.app", identifier));
  EXPECT_TRUE(otherInstanceIsRunning(identifier));

  ::kill(instance->pid(), SIGTERM);
  // Once the process is a zombie it has exited but is still in the process table; it must not
  // count as running.
  ASSERT_TRUE(instance->waitUntilZombie());
  EXPECT_FALSE(otherInstanceIsRunning(identifier)) << "an exited instance, not yet reaped";
}

}  // namespace
}  // namespace qv::install
