// Path text, a link's text and extended-attribute names: the one copy of each that every layer uses.
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "base/link.h"
#include "base/path.h"
#include "base/xattr.h"
#include "support/qvtest.h"

namespace {

// Each case fixes both the split parts and the last component: the empty path has no parts and an
// empty last component, while a path of slashes alone has no parts but "/" as its last component.
// Repeated and trailing slashes never yield empty parts, so "/a//b/" gives just "a" and "b".
TEST(PathTextOnce, SplitJoinAndLastComponent) {
  struct Case {
    const char* path;
    std::vector<std::string_view> parts;
    const char* last;
  };
  const Case cases[] = {
      {"", {}, ""},
      {"/", {}, "/"},
      {"//", {}, "/"},
      {"a", {"a"}, "a"},
      {"/a//b/", {"a", "b"}, "b"},
      {"A.app/Contents/MacOS/A", {"A.app", "Contents", "MacOS", "A"}, "A"},
      {"./x/../y", {".", "x", "..", "y"}, "y"},  // text only: nothing is resolved
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qv::base::splitPath(c.path), c.parts) << c.path;
    EXPECT_EQ(qv::base::lastComponent(c.path), c.last) << c.path;
  }
  // An empty directory yields the name alone, a root directory gets no doubled slash, and a
  // trailing slash on the directory is not repeated, so "dir/" joined with "a/b" gives "dir/a/b".
  const std::pair<std::pair<const char*, const char*>, const char*> joins[] = {
      {{"", "a"}, "a"},
      {{"/", "a"}, "/a"},
      {{"dir", "a"}, "dir/a"},
      {{"dir/", "a/b"}, "dir/a/b"},
  };
  for (const auto& [in, out] : joins) EXPECT_EQ(qv::base::joinPath(in.first, in.second), out) << in.first;
}

TEST(LinkText, WholeTextOfAnyLengthOrTheReason) {
  qvtest::ScratchDir d;
  // 300 + 1 + 900 makes a 1201-byte target, so the read must grow its buffer and still return
  // every byte.
  const std::string longTarget = std::string(300, 'x') + "/" + std::string(900, 'y');  // past the first buffers
  qvtest::makeSymlink("target", d / "short");
  qvtest::makeSymlink(longTarget, d / "long");
  qvtest::writeFile(d / "file", "plain");
  struct Case {
    std::string path;
    int error;
    std::string text;
  };
  const Case cases[] = {
      {d / "short", 0, "target"},
      {d / "long", 0, longTarget},
      {d / "file", EINVAL, ""},
      {d / "missing", ENOENT, ""},
  };
  for (const Case& c : cases) {
    auto text = qv::base::readSymbolicLink(c.path);
    // Success maps to 0, so one column checks both outcomes; a regular file gives EINVAL and a
    // missing path ENOENT, each with no text.
    EXPECT_EQ(text ? 0 : text.error().code, c.error) << c.path;
    if (text) {
      EXPECT_EQ(*text, c.text) << c.path;
    }
  }
}

TEST(ExtendedAttributeNames, OfTheItemItselfNeverOfALinksTarget) {
  qvtest::ScratchDir d;
  qvtest::writeFile(d / "file", "plain");
  qvtest::makeSymlink("file", d / "link");
  std::vector<std::string> expected;
  // Each name is 32 bytes of prefix plus one or two digits and a terminator, about two kilobytes
  // in all, so the listing must retry with a larger buffer.
  for (int i = 0; i < 60; ++i) {  // more names than the first buffer holds
    const std::string name = "user.attribute-with-a-long-name-" + std::to_string(i);
    if (::setxattr((d / "file").c_str(), name.c_str(), "v", 1, 0) != 0) {
      // A file system without user attributes skips the test instead of failing it, reporting the
      // errno setxattr left.
      GTEST_SKIP() << "the scratch file system keeps no user attributes (errno " << errno << ")";
    }
    expected.push_back(name);
  }
  auto names = qv::base::listExtendedAttributes(d / "file");
  ASSERT_TRUE(names);
  // Listing order is not part of the contract, so both sides are sorted before comparing.
  std::sort(names->begin(), names->end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(*names, expected);
  auto ofLink = qv::base::listExtendedAttributes(d / "link");
  ASSERT_TRUE(ofLink);
  // rfind with position 0 returns 0 only for a name starting with "user.", so any user attribute
  // here would mean the link's target was listed instead of the link.
  for (const std::string& name : *ofLink) EXPECT_NE(name.rfind("user.", 0), 0u) << name;  // the file's are not the link's
  auto missing = qv::base::listExtendedAttributes(d / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  // The error keeps the name of the failing call, and it is the no-follow variant even for a
  // missing path.
  EXPECT_STREQ(missing.error().call, "llistxattr");
}

}  // namespace
