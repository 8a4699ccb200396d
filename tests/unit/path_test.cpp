// Path values and path text: standardisation, symbolic link resolution, components, home folder.
#include "platform/path.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "support/qvtest.h"

namespace qv {
namespace {

using qvtest::makeDirs;
using qvtest::makeSymlink;
using qvtest::ScratchDir;
using qvtest::writeFile;

// get_current_dir_name hands back a malloc'd buffer, so it is copied and then freed; when it
// returns null, as when the current directory has been removed, the result is an empty string.
std::string currentDirectory() {
  char* here = get_current_dir_name();
  std::string out = here ? here : "";
  std::free(here);
  return out;
}

// Only lexical rules act here: "." and repeated or trailing slashes vanish, ".." removes the
// component before it, ".." at the root stays at the root, and a relative path keeps any ".." it
// cannot remove. For "../a/../../b": the first ".." stays, "a" is removed by the next "..", the
// last ".." has nothing to remove and is kept, giving "../../b". Nothing left gives ".", while an
// empty input stays empty.
TEST(ResolvingSymlinks, LexicalCleanUp) {
  // Paths below a folder that does not exist, so only the lexical rules act.
  const std::pair<const char*, const char*> cases[] = {
      {"/nonexistent-qv/a/./b", "/nonexistent-qv/a/b"},
      {"/nonexistent-qv/a/../b", "/nonexistent-qv/b"},
      {"/nonexistent-qv//a///b/", "/nonexistent-qv/a/b"},
      {"/../nonexistent-qv", "/nonexistent-qv"},
      {"/nonexistent-qv/a/b/../../..", "/"},
      {"/", "/"},
      {"//", "/"},
      {"a/./b/../c", "a/c"},
      {"../a/../../b", "../../b"},
      {"quorvel-install", "quorvel-install"},
      {"./quorvel-install", "quorvel-install"},
      {"a/..", "."},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(resolvingSymlinks(in), out) << in;
}

// Links are resolved component by component: a relative target is taken against the folder holding
// the link, a chain is followed to its end, and once a component does not exist the rest of the
// text, even below a regular file, is appended unchanged.
TEST(ResolvingSymlinks, ResolvesEachExistingComponentAndKeepsAMissingTail) {
  ScratchDir d;
  std::string real = d / "real";
  makeDirs(real + "/Sample.app/Contents/MacOS");
  writeFile(real + "/Sample.app/Contents/MacOS/tool", "x");
  makeSymlink(real + "/Sample.app", d / "abs-link");                          // absolute target
  makeSymlink("real/Sample.app/Contents", d / "rel-link");                    // relative target
  // The target is taken from the link's own folder, Contents/MacOS, so its ".." climbs to Contents
  // and back down to the tool.
  makeSymlink("../MacOS/tool", real + "/Sample.app/Contents/MacOS/up-link");  // ".." in the target
  makeSymlink("abs-link", d / "chain");                                       // a link to a link
  makeSymlink("loop-b", d / "loop-a");
  makeSymlink("loop-a", d / "loop-b");
  // The target's folder does not exist, so the dangling link resolves to its target text as
  // written.
  makeSymlink(d / "nowhere/x", d / "dangling");

  const std::string tool = real + "/Sample.app/Contents/MacOS/tool";
  const std::pair<std::string, std::string> cases[] = {
      {d / "abs-link/Contents/MacOS/tool", tool},
      {d / "rel-link/MacOS/tool", tool},
      {real + "/Sample.app/Contents/MacOS/up-link", tool},
      {d / "chain/Contents/MacOS/tool", tool},
      {d / "chain/Contents/MacOS/missing/more", real + "/Sample.app/Contents/MacOS/missing/more"},
      {d / "abs-link/Contents/MacOS/tool/below-a-file", tool + "/below-a-file"},
      {d / "dangling", d / "nowhere/x"},
      // ".." is removed lexically before any link is looked at.
      {d / "abs-link/../real", real},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(resolvingSymlinks(in), out) << in;
  // A loop cannot be resolved; the text stays as written from there on, and the call ends.
  EXPECT_EQ(resolvingSymlinks(d / "loop-a/x"), d / "loop-a/x");
}

// With the current directory at d, "root-link" exists and points to "/", yet the result is the
// text unchanged, not "/x". The current directory is process-wide, so it is put back before the
// test ends.
TEST(ResolvingSymlinks, RelativePathsStayRelative) {
  ScratchDir d;
  makeSymlink("/", d / "root-link");
  std::string cwd = currentDirectory();
  ASSERT_EQ(::chdir(d.path().c_str()), 0);
  EXPECT_EQ(resolvingSymlinks("root-link/x"), "root-link/x");
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
}

TEST(PathValue, ComponentsAndText) {
  Path p = *Path::fileURLWithPath("/Applications/");
  EXPECT_EQ(p.path(), "/Applications");
  EXPECT_STREQ(p.fileSystemRepresentation(), "/Applications");
  EXPECT_EQ(p.appending("My App.app").path(), "/Applications/My App.app");
  EXPECT_EQ(p.appending("Sample.app").lastComponent(), "Sample.app");
  EXPECT_EQ(p.deletingLastComponent().path(), "/");
  EXPECT_EQ(p.deletingLastComponent().deletingLastComponent().path(), "/");
  EXPECT_EQ(Path::fileURLWithPath("/")->appending("x").path(), "/x");
  EXPECT_EQ(Path::fileURLWithPath("/a//b/./c")->path(), "/a/b/c");
  // ".." is kept (it may follow a link); removing one more component climbs further.
  Path up = *Path::fileURLWithPath("/a/b/..");
  EXPECT_EQ(up.path(), "/a/b/..");
  EXPECT_EQ(up.deletingLastComponent().path(), "/a/b/../..");
  EXPECT_FALSE(Path::fileURLWithPath(""));
  // The explicit length keeps the NUL byte inside the text; a text holding one gives no path.
  EXPECT_FALSE(Path::fileURLWithPath(std::string_view("/a\0b", 4)));
}

// Relative text is taken against the current directory as the system reports it, so from d/x/y the
// text "../../z/tool" comes back as d/z/tool although z does not exist.
TEST(PathValue, RelativeTextIsTakenAgainstTheCurrentDirectory) {
  ScratchDir d;
  makeDirs(d / "x/y");
  std::string cwd = currentDirectory();
  ASSERT_EQ(::chdir((d / "x/y").c_str()), 0);
  std::string physical = currentDirectory();
  EXPECT_EQ(Path::fileURLWithPath("tool")->path(), physical + "/tool");
  EXPECT_EQ(Path::fileURLWithPath("../../z/tool")->path(), d.path() + "/z/tool");
  EXPECT_EQ(Path::fileURLWithPath(".")->path(), physical);

  // A current directory that is gone leaves a relative text nothing to be taken against.
  ASSERT_EQ(::rmdir((d / "x/y").c_str()), 0);
  // Absolute text needs no current directory, so it still gives a path after the relative one
  // failed.
  EXPECT_FALSE(Path::fileURLWithPath("tool"));
  EXPECT_TRUE(Path::fileURLWithPath("/abs"));
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
}

// Bytes that are valid UTF-8, including non-ASCII names, give a path with the same text; empty
// bytes and invalid UTF-8 such as a lone 0xFF byte give none.
TEST(PathValue, FromFileSystemBytes) {
  EXPECT_EQ(Path::fromFileSystemRepresentation("/tmp/.quorvel-install.Ab12Cd")->path(), "/tmp/.quorvel-install.Ab12Cd");
  EXPECT_EQ(Path::fromFileSystemRepresentation("/tmp/示例")->path(), "/tmp/示例");
  EXPECT_FALSE(Path::fromFileSystemRepresentation(""));
  EXPECT_FALSE(Path::fromFileSystemRepresentation("/tmp/\xff"));
}

// Trailing slashes are ignored before the last component is taken; a text of only slashes gives
// "/" and an empty text gives an empty one.
TEST(PathText, LastPathComponent) {
  const std::pair<const char*, const char*> cases[] = {
      {"Sample", "Sample"}, {"A/B", "B"}, {"Sample/", "Sample"}, {"/", "/"},
      {"//", "/"},          {"", ""},     {"/a/b//", "b"},       {"My App", "My App"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(lastPathComponent(in), out) << in;
}

TEST(PathText, Utf8Validity) {
  const std::pair<std::string, bool> cases[] = {
      {"plain", true},
      {"示例 app", true},
      {"\xF0\x9F\x98\x80", true},  // U+1F600
      {"\xff", false},
      {"\x80", false},              // lone continuation byte
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong "/"
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xE4\xBE", false},          // truncated
      {std::string("a\0b", 3), true},
  };
  for (const auto& [in, ok] : cases) EXPECT_EQ(isValidUTF8(in), ok) << in;
}

// Only an absolute HOME is used; a relative, empty or unset one each falls back to the password
// database entry of the real user ID.
TEST(HomeFolder, FromHomeWhenAbsoluteElseFromThePasswordDatabase) {
  const char* saved = std::getenv("HOME");
  std::string keep = saved ? saved : "";
  setenv("HOME", "/tmp/some-home", 1);
  EXPECT_EQ(homeDirectory(), "/tmp/some-home");
  const struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  const std::string fromDatabase = pw->pw_dir;
  setenv("HOME", "relative/home", 1);
  EXPECT_EQ(homeDirectory(), fromDatabase);
  setenv("HOME", "", 1);
  EXPECT_EQ(homeDirectory(), fromDatabase);
  unsetenv("HOME");
  EXPECT_EQ(homeDirectory(), fromDatabase);
  // HOME is put back only if it was set at the start; otherwise it stays unset, as unsetenv above
  // left it.
  if (saved) setenv("HOME", keep.c_str(), 1);
}

}  // namespace
}  // namespace qv
