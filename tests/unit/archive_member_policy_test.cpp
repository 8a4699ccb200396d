// The archive extractor's rules for one member, from its header alone: what is refused and why,
// what is AppleDouble metadata and whose attributes it carries, what is written and how. The
// rules that need the tree unpacked so far run end to end in the archive tests.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "member_policy.h"

namespace {

using qv::tool::MemberAction;
using qv::tool::MemberHeader;
using qv::tool::MemberPlan;
using qv::tool::planMember;

using Parts = std::vector<std::string>;

MemberHeader file(const std::string& name, int64_t size) { return {name, S_IFREG, std::nullopt, true, size}; }
MemberHeader of(const std::string& name, mode_t type) { return {name, type, std::nullopt, false, 0}; }
MemberHeader hardlink(const std::string& name, const std::string& target, int64_t size) {
  return {name, S_IFREG, target, true, size};
}

TEST(ArchiveMemberPolicy, RefusedByHeader) {
  struct Case {
    MemberHeader header;
    const char* why;
  };
  const Case cases[] = {
      {file("", 1), "has no name"},
      {file("/etc/passwd", 1), "has an absolute path"},
      {file("a/../../b", 1), "has a \"..\" component"},
      {file("..", 1), "has a \"..\" component"},
      {of("a/dev", S_IFCHR), "is a device, pipe or socket"},
      {of("a/disk", S_IFBLK), "is a device, pipe or socket"},
      {of("a/fifo", S_IFIFO), "is a device, pipe or socket"},
      {of("a/sock", S_IFSOCK), "is a device, pipe or socket"},
      // The path's rules come first: a device named outside the folder is refused for its path.
      {of("/dev/null", S_IFCHR), "has an absolute path"},
      // Under __MACOSX too: metadata never leaves the folder or makes a device.
      {file("__MACOSX/../._x", 10), "has a \"..\" component"},
      {of("__MACOSX/._dev", S_IFCHR), "is a device, pipe or socket"},
  };
  for (const Case& c : cases) {
    const MemberPlan plan = planMember(c.header);
    EXPECT_EQ(plan.action, MemberAction::refuse) << c.header.name;
    EXPECT_EQ(plan.why, c.why) << c.header.name;
  }
}

TEST(ArchiveMemberPolicy, PathsChargesAndData) {
  struct Case {
    MemberHeader header;
    MemberAction action;
    Parts parts;
    const char* rel;
    uint64_t declared;
    bool withData, mayDefer;
  };
  const Case cases[] = {
      {of("./", S_IFDIR), MemberAction::skip, {}, "", 0, false, false},
      {of(".//.", S_IFDIR), MemberAction::skip, {}, "", 0, false, false},
      {of("A.app/", S_IFDIR), MemberAction::write, {"A.app"}, "A.app", 0, false, false},
      {file("./A.app//Contents/./Info.plist", 700),
       MemberAction::write,
       {"A.app", "Contents", "Info.plist"},
       "A.app/Contents/Info.plist",
       700,
       true,
       true},
      {file("empty", 0), MemberAction::write, {"empty"}, "empty", 0, false, false},
      {file("negative", -5), MemberAction::write, {"negative"}, "negative", 0, false, false},
      // A size not declared (a streamed zip member) is charged as it is found: data follows.
      {{"streamed", S_IFREG, std::nullopt, false, 0}, MemberAction::write, {"streamed"}, "streamed", 0, true, false},
      {{"link", S_IFLNK, std::nullopt, true, 0}, MemberAction::write, {"link"}, "link", 0, false, false},
      // A name with "..." or ".." inside a component is an ordinary name.
      {file("a/...", 3), MemberAction::write, {"a", "..."}, "a/...", 3, true, true},
      {file("a/b..c", 3), MemberAction::write, {"a", "b..c"}, "a/b..c", 3, true, true},
  };
  for (const Case& c : cases) {
    const MemberPlan plan = planMember(c.header);
    EXPECT_EQ(plan.action, c.action) << c.header.name;
    EXPECT_EQ(plan.parts, c.parts) << c.header.name;
    EXPECT_EQ(plan.rel, c.rel) << c.header.name;
    EXPECT_EQ(plan.declared, c.declared) << c.header.name;
    EXPECT_EQ(plan.withData, c.withData) << c.header.name;
    EXPECT_EQ(plan.mayDefer, c.mayDefer) << c.header.name;
  }
}

TEST(ArchiveMemberPolicy, HardLinkTargets) {
  struct Case {
    MemberHeader header;
    Parts target;
    const char* linkWhy;
    bool withData;
  };
  const Case cases[] = {
      {hardlink("b", "a/f", 0), {"a", "f"}, "", false},
      {hardlink("b", "./a//f", 4), {"a", "f"}, "", true},
      {hardlink("b", "", 0), {}, "has no name", false},
      {hardlink("b", "/etc/passwd", 0), {}, "has an absolute path", false},
      {hardlink("b", "a/../../f", 0), {}, "has a \"..\" component", false},
      {hardlink("b", "./", 0), {}, "has no target", false},
      // A hard link's type in the header does not matter: it is made as a link to a file.
      {{"b", S_IFCHR, std::string("a"), false, 0}, {"a"}, "", true},
  };
  for (const Case& c : cases) {
    const MemberPlan plan = planMember(c.header);
    EXPECT_EQ(plan.action, MemberAction::write) << *c.header.hardlink;
    EXPECT_EQ(plan.linkTarget, c.target) << *c.header.hardlink;
    EXPECT_EQ(plan.linkWhy, c.linkWhy) << *c.header.hardlink;
    EXPECT_EQ(plan.withData, c.withData) << *c.header.hardlink;
    EXPECT_FALSE(plan.mayDefer) << *c.header.hardlink;  // written in archive order, after its target
  }
}

TEST(ArchiveMemberPolicy, AppleDouble) {
  struct Case {
    MemberHeader header;
    MemberAction action;
    bool readData;
    Parts attributesOf;
  };
  const uint64_t cap = qv::tool::kMaxAppleDouble;
  const Case cases[] = {
      {file("__MACOSX/A.app/._Info.plist", 82), MemberAction::metadata, true, {"A.app", "Info.plist"}},
      {file("__MACOSX/._A.app", 82), MemberAction::metadata, true, {"A.app"}},
      // Folders and files under __MACOSX that are not "._NAME" carry nothing and are dropped.
      {of("__MACOSX/", S_IFDIR), MemberAction::metadata, false, {}},
      {of("__MACOSX/A.app/", S_IFDIR), MemberAction::metadata, false, {}},
      {file("__MACOSX/notes.txt", 5), MemberAction::metadata, false, {}},
      // Nothing under __MACOSX is made, links of any kind included; not even checked.
      {{"__MACOSX/._l", S_IFLNK, std::nullopt, true, 0}, MemberAction::metadata, false, {"l"}},
      {hardlink("__MACOSX/._h", "/etc/passwd", 0), MemberAction::metadata, false, {"h"}},
      // "._." and "._.." describe the folder itself or the one above it.
      {file("__MACOSX/a/._.", 82), MemberAction::metadata, true, {}},
      {file("a/._..", 82), MemberAction::maybeMetadata, true, {}},
      // Beyond the cap it is not read: dropped under __MACOSX, written as a file elsewhere.
      {file("__MACOSX/._big", int64_t(cap) + 1), MemberAction::metadata, false, {"big"}},
      {file("._big", int64_t(cap) + 1), MemberAction::write, false, {}},
      {file("._at-cap", int64_t(cap)), MemberAction::maybeMetadata, true, {"at-cap"}},
      // Outside __MACOSX: read, and metadata only if the data is AppleDouble.
      {file("A.app/._Info.plist", 82), MemberAction::maybeMetadata, true, {"A.app", "Info.plist"}},
      {file("._empty", 0), MemberAction::maybeMetadata, true, {"empty"}},
      {{"._streamed", S_IFREG, std::nullopt, false, 0}, MemberAction::write, false, {}},
      {of("._dir", S_IFDIR), MemberAction::write, false, {}},
      {of("._link", S_IFLNK), MemberAction::write, false, {}},
      {hardlink("._h", "f", 0), MemberAction::write, false, {}},
      {file("._", 3), MemberAction::write, false, {}},  // "._" alone names nothing
  };
  for (const Case& c : cases) {
    const MemberPlan plan = planMember(c.header);
    EXPECT_EQ(plan.action, c.action) << c.header.name;
    EXPECT_EQ(plan.readData, c.readData) << c.header.name;
    EXPECT_EQ(plan.attributesOf, c.attributesOf) << c.header.name;
  }
}

}  // namespace
