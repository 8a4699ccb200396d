// The pure rules of the install phases, called in-process: which Applications folder is chosen from
// what the system reports, which CFBundleName values make an application name, and which bundle a
// tool path belongs to. The end-to-end tests run the same rules through the real tool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "install/destination.h"
#include "install/host.h"
#include "support/qvtest.h"

namespace qv::install {
namespace {

// The system folder handed to applyDestinationRules and the home folder the probe reports. The
// user folder the tests expect is always kHome plus "/Applications".
constexpr const char* kSystem = "/sys-root/Applications";
constexpr const char* kHome = "/home/someone";

// Answers from a table; a path it does not list is missing (ENOENT). Remembers what was asked.
struct TableProbe {
  // A path that is missing from this table reads as ENOENT. Value 0 means the path exists; any
  // other errno stands for a failed lstat.
  std::map<std::string, int> examined;  // path -> lstat result
  std::optional<std::string> home = kHome;
  std::set<std::string> writable;
  // Each query is logged in call order, so a test can check which questions were asked and in what
  // sequence.
  std::vector<std::string> asked;

  // Each lambda captures this, so the probe must outlive the DestinationProbe it returns. Each
  // test keeps the probe alive in a local for the whole call.
  DestinationProbe operations() {
    return DestinationProbe{
        [this](const Path& path) {
          asked.push_back("examine " + path.path());
          auto it = examined.find(path.path());
          return it == examined.end() ? ENOENT : it->second;
        },
        [this] {
          asked.push_back("home");
          return home;
        },
        [this](const Path& folder) {
          asked.push_back("writable " + folder.path());
          return writable.count(folder.path()) != 0;
        },
    };
  }
};

TEST(DestinationRules, FirstRuleThatHoldsChoosesTheFolder) {
  const std::string systemApp = std::string(kSystem) + "/Sample.app";
  const std::string userFolder = std::string(kHome) + "/Applications";
  const std::string userApp = userFolder + "/Sample.app";
  enum Want { system, user, none };
  struct Case {
    const char* what;
    std::map<std::string, int> examined;
    bool systemWritable;
    bool haveHome;
    Want want;
  };
  // By these cases, any result for the system copy other than ENOENT (0, EACCES, ENOTDIR,
  // ENAMETOOLONG) picks the system folder. Only a user copy that exists (0) picks the user folder;
  // EACCES there does not. After that, system writability decides, and with no home and no
  // writable system folder there is no choice.
  const Case cases[] = {
      {"a copy in the system folder", {{systemApp, 0}}, false, true, system},
      {"copies in both folders", {{systemApp, 0}, {userApp, 0}}, true, true, system},
      {"system destination unreadable (EACCES)", {{systemApp, EACCES}, {userApp, 0}}, true, true, system},
      {"system folder is a file (ENOTDIR)", {{systemApp, ENOTDIR}, {userApp, 0}}, false, true, system},
      {"system destination name too long", {{systemApp, ENAMETOOLONG}}, false, false, system},
      {"a copy only in the user folder, system writable", {{userApp, 0}}, true, true, user},
      {"nothing anywhere, system writable", {}, true, true, system},
      {"nothing anywhere, system not writable", {}, false, true, user},
      {"user destination unreadable, system writable", {{userApp, EACCES}}, true, true, system},
      {"user destination unreadable, system not writable", {{userApp, EACCES}}, false, true, user},
      {"no home, system writable", {}, true, false, system},
      {"no home, system not writable", {}, false, false, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TableProbe probe;
    probe.examined = c.examined;
    if (c.systemWritable) probe.writable.insert(kSystem);
    probe.writable.insert(userFolder);  // never what decides
    // Dropping the home turns the user-folder rule off. This covers the "no home" cases.
    if (!c.haveHome) probe.home.reset();
    auto choice = applyDestinationRules("Sample.app", kSystem, probe.operations());
    switch (c.want) {
      case system:
        ASSERT_TRUE(choice);
        EXPECT_EQ(choice->folder.path(), kSystem);
        EXPECT_EQ(choice->destination.path(), systemApp);
        break;
      case user:
        ASSERT_TRUE(choice);
        EXPECT_EQ(choice->folder.path(), userFolder);
        EXPECT_EQ(choice->destination.path(), userApp);
        break;
      case none:
        EXPECT_FALSE(choice);
        break;
    }
  }
}

// A system copy that exists settles the choice after one examine. With an empty table, exactly
// four queries are made in this order, and the user folder's writability is never asked.
TEST(DestinationRules, NothingIsAskedBeyondWhatDecides) {
  TableProbe taken;
  taken.examined[std::string(kSystem) + "/Sample.app"] = 0;
  ASSERT_TRUE(applyDestinationRules("Sample.app", kSystem, taken.operations()));
  EXPECT_EQ(taken.asked, std::vector<std::string>{"examine /sys-root/Applications/Sample.app"});

  TableProbe empty;
  ASSERT_TRUE(applyDestinationRules("Sample.app", kSystem, empty.operations()));
  EXPECT_EQ(empty.asked, (std::vector<std::string>{"examine /sys-root/Applications/Sample.app", "home",
                                                   "examine /home/someone/Applications/Sample.app",
                                                   "writable /sys-root/Applications"}));
}

InfoValue stringValue(const std::string& text) { return InfoValue{InfoValue::Kind::string, text}; }

TEST(NameRules, ApplicationNameFromBundleName) {
  struct Case {
    InfoValue value;
    std::optional<std::string> want;
  };
  // ".app" is always appended, even to a name that already ends in it. Names that are empty, begin
  // with a dot, or contain "/" anywhere give no name. So do the absent, number and other kinds.
  const Case cases[] = {
      {stringValue("Sample"), "Sample.app"},
      {stringValue("Quorvel Client"), "Quorvel Client.app"},
      {stringValue("客户端"), "客户端.app"},
      {stringValue("Sample.app"), "Sample.app.app"},
      {stringValue("a.b"), "a.b.app"},
      {stringValue("trailing."), "trailing..app"},
      {stringValue(""), std::nullopt},
      {stringValue(".hidden"), std::nullopt},
      {stringValue("."), std::nullopt},
      {stringValue(".."), std::nullopt},
      {stringValue("/"), std::nullopt},
      {stringValue("a/b"), std::nullopt},
      {stringValue("name/"), std::nullopt},
      {stringValue("/name"), std::nullopt},
      {InfoValue{InfoValue::Kind::absent, ""}, std::nullopt},
      {InfoValue{InfoValue::Kind::number, ""}, std::nullopt},
      {InfoValue{InfoValue::Kind::other, ""}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The kind is shown as a number because the non-string cases all have empty text and would
    // otherwise trace the same.
    SCOPED_TRACE("CFBundleName \"" + c.value.text + "\" kind " + std::to_string(static_cast<int>(c.value.kind)));
    EXPECT_EQ(applicationNameFromBundleName(c.value), c.want);
  }
}

TEST(HostPathRule, TheBundleIsThreeComponentsAboveTheTool) {
  qvtest::ScratchDir scratch;
  const std::string real = scratch / "real/Sample.app/Contents/MacOS";
  qvtest::makeDirs(real);
  qvtest::writeFile(real + "/tool", "", 0755);
  // One link points at the tool file and one at a directory in the middle of the path. Both must
  // resolve to the real bundle.
  qvtest::makeSymlink(real + "/tool", scratch / "links/tool");
  qvtest::makeSymlink(scratch / "real", scratch / "alias");
  struct Case {
    std::string argument;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/Applications/Sample.app/Contents/MacOS/quorvel-install", "/Applications/Sample.app"},
      {"//Applications//Sample.app/./Contents/MacOS/quorvel-install", "/Applications/Sample.app"},
      {"/a/b/../Sample.app/Contents/MacOS/tool", "/a/Sample.app"},
      {"/Contents/MacOS/tool", "/"},
      {"/tool", "/"},
      // Links anywhere in the path are followed to the tool itself.
      {scratch / "links/tool", scratch / "real/Sample.app"},
      {scratch / "alias/Sample.app/Contents/MacOS/tool", scratch / "real/Sample.app"},
      {"", std::nullopt},
      {"/bad\xff/Sample.app/Contents/MacOS/tool", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    auto bundle = hostBundleFromArgument(c.argument.c_str());
    EXPECT_EQ(bundle ? std::optional<std::string>(bundle->path()) : std::nullopt, c.want);
  }
  // A null argument gives no bundle rather than being dereferenced.
  EXPECT_EQ(hostBundleFromArgument(nullptr), std::nullopt);
}

TEST(HostPathRule, ARelativeToolPathIsTakenAgainstTheCurrentFolder) {
  qvtest::ScratchDir scratch;
  qvtest::makeDirs(scratch / "Sample.app/Contents/MacOS");
  // If the current folder's path is longer than this buffer, getcwd fails and the ASSERT stops the
  // test before any chdir.
  char previous[4096];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(::chdir(scratch.path().c_str()), 0);
  auto bundle = hostBundleFromArgument("Sample.app/Contents/MacOS/tool");
  // "x" is never created, yet this still resolves to the bundle. The tool file itself is not
  // created in this test either.
  auto dotted = hostBundleFromArgument("./x/../Sample.app/Contents/MacOS/tool");
  // The old folder is restored before the assertions. A failing ASSERT returns early and would
  // otherwise leave the process in the scratch folder.
  ASSERT_EQ(::chdir(previous), 0);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->path(), scratch / "Sample.app");
  ASSERT_TRUE(dotted);
  EXPECT_EQ(dotted->path(), scratch / "Sample.app");
}

}  // namespace
}  // namespace qv::install
