// The file manager: folder creation, the recursive copy and the recursive removal, on real trees.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <utility>

#include "platform/copy.h"
#include "platform/items.h"
#include "platform/leftovers.h"
#include "platform/locks.h"
#include "platform/removal.h"
#include "support/platform_by_path.h"
#include "support/qvtest.h"

namespace qv {
namespace {

using qvtest::copyItem;
using qvtest::exists;
using qvtest::makeDirs;
using qvtest::makeSymlink;
using qvtest::readFile;
using qvtest::removeItem;
using qvtest::ScratchDir;
using qvtest::writeFile;

Path P(const std::string& s) { return *Path::fileURLWithPath(s); }

// Runs `body` in a child process after `prepare`; returns its exit status (99 if `prepare` failed).
int inChild(const std::function<bool()>& prepare, const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!prepare()) ::_exit(99);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs `body` in a child process that has become the user nobody.
int asNobody(const std::function<int()>& body) {
  return inChild(
      [] { return ::setgroups(0, nullptr) == 0 && ::setgid(qvtest::kNobody) == 0 && ::setuid(qvtest::kNobody) == 0; },
      body);
}

void setTimes(const std::string& path, time_t atime, time_t mtime, long nsec) {
  struct timespec t[2] = {{atime, nsec}, {mtime, nsec + 1}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::map<std::string, std::string> userXattrs(const std::string& path) {
  std::map<std::string, std::string> out;
  char names[65536];
  ssize_t len = ::llistxattr(path.c_str(), names, sizeof names);
  for (ssize_t i = 0; i < len; i += static_cast<ssize_t>(std::strlen(names + i)) + 1) {
    std::string name = names + i;
    std::string value(70000, '\0');
    ssize_t n = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    value.resize(n > 0 ? static_cast<size_t>(n) : 0);
    out[name] = value;
  }
  return out;
}

// Every item of `copy` matches `original` as it was described by `expected` (a snapshot taken of
// the original before the copy, since reading it may move its access times).
struct ItemFacts {
  mode_t mode;
  off_t size;
  struct timespec atime, mtime;
  std::string target;
  std::map<std::string, std::string> xattrs;
};

std::map<std::string, ItemFacts> facts(const std::string& root) {
  std::map<std::string, ItemFacts> out;
  std::function<void(const std::string&)> walk = [&](const std::string& rel) {
    std::string full = rel.empty() ? root : root + "/" + rel;
    struct stat st;
    ASSERT_EQ(::lstat(full.c_str(), &st), 0) << full;
    ItemFacts f{st.st_mode, S_ISDIR(st.st_mode) ? 0 : st.st_size, st.st_atim, st.st_mtim, {}, userXattrs(full)};
    if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      ssize_t n = ::readlink(full.c_str(), buf, sizeof buf);
      f.target.assign(buf, static_cast<size_t>(n));
    }
    out[rel.empty() ? "." : rel] = f;
    if (S_ISDIR(st.st_mode)) {
      std::vector<std::string> names;
      if (::access(full.c_str(), R_OK | X_OK) != 0) return;
      DIR* d = ::opendir(full.c_str());
      while (auto* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.emplace_back(e->d_name);
      ::closedir(d);
      for (const auto& n : names) walk(rel.empty() ? n : rel + "/" + n);
    }
  };
  walk("");
  return out;
}

void expectSameFacts(const std::map<std::string, ItemFacts>& a, const std::map<std::string, ItemFacts>& b,
                     bool withAtime = true) {
  ASSERT_EQ(a.size(), b.size());
  for (const auto& [rel, fa] : a) {
    auto it = b.find(rel);
    ASSERT_NE(it, b.end()) << rel << " missing in the copy";
    const ItemFacts& fb = it->second;
    EXPECT_EQ(fa.mode, fb.mode) << rel;
    EXPECT_EQ(fa.size, fb.size) << rel;
    EXPECT_EQ(fa.mtime.tv_sec, fb.mtime.tv_sec) << rel;
    EXPECT_EQ(fa.mtime.tv_nsec, fb.mtime.tv_nsec) << rel;
    if (withAtime) {
      EXPECT_EQ(fa.atime.tv_sec, fb.atime.tv_sec) << rel;
      EXPECT_EQ(fa.atime.tv_nsec, fb.atime.tv_nsec) << rel;
    }
    EXPECT_EQ(fa.target, fb.target) << rel;
    EXPECT_EQ(fa.xattrs, fb.xattrs) << rel;
  }
}

void expectSameContents(const std::string& a, const std::string& b, const std::vector<std::string>& files) {
  for (const auto& f : files) EXPECT_EQ(readFile(a + "/" + f), readFile(b + "/" + f)) << f;
}

// ---- createDirectory ----

TEST(CreateDirectory, MakesIntermediatesAndAcceptsAnExistingFolder) {
  ScratchDir d;
  EXPECT_TRUE(createDirectory(P(d / "a/b/c")).ok());
  struct stat st;
  ASSERT_EQ(::stat((d / "a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(createDirectory(P(d / "a/b/c")).ok()) << "an existing folder is success";
  makeSymlink(d / "a/b", d / "link");
  EXPECT_TRUE(createDirectory(P(d / "link")).ok()) << "a link to a folder is a folder";
  EXPECT_TRUE(createDirectory(P(d / "link/new")).ok());
  EXPECT_TRUE(exists(d / "a/b/new"));
}

TEST(CreateDirectory, FailuresComeBackAsErrorValues) {
  ScratchDir d(0755);
  writeFile(d / "file", "x");
  makeSymlink(d / "nowhere", d / "dangling");
  const std::pair<std::string, int> cases[] = {
      {d / "file", EEXIST},
      {d / "file/below", ENOTDIR},
      {d / "dangling", EEXIST},
  };
  for (const auto& [path, code] : cases) {
    Result<void> made = createDirectory(P(path));
    ASSERT_FALSE(made.ok()) << path;
    const Error& e = made.error();
    EXPECT_EQ(e.domain, ErrorDomain::posix);
    EXPECT_EQ(e.code, code) << path;
    EXPECT_EQ(e.description, posixError(code).description);
  }
  // Not allowed to create there.
  makeDirs(d / "locked", 0755);
  EXPECT_EQ(asNobody([&] {
              Result<void> made = createDirectory(P(d / "locked/a/b"));
              return made ? 0 : static_cast<int>(made.error().code);
            }),
            EACCES);
  EXPECT_FALSE(exists(d / "locked/a"));
}

// ---- copyItem ----

class CopyItem : public ::testing::Test {
 protected:
  // A bundle-like tree with every kind of item the copy must carry.
  void buildTree(const std::string& root) {
    makeDirs(root + "/Contents/MacOS");
    makeDirs(root + "/Contents/Resources/en.lproj");
    makeDirs(root + "/Contents/ReadOnly");
    makeDirs(root + "/Contents/Private");
    writeFile(root + "/Contents/Info.plist", "<plist/>", 0644);
    writeFile(root + "/Contents/MacOS/Sample", std::string(3 * 1024 * 1024 + 17, 'e'), 0755);
    writeFile(root + "/Contents/Resources/empty", "", 0600);
    writeFile(root + "/Contents/Resources/en.lproj/text", "hello", 0440);
    writeFile(root + "/Contents/ReadOnly/inside", "ro", 0444);
    writeFile(root + "/Contents/Private/secret", "s", 0400);
    writeFile(root + "/Contents/Resources/setgid-tool", "t", 02755);
    makeSymlink("../MacOS/Sample", root + "/Contents/Resources/relative-link");
    makeSymlink("/etc/hostname", root + "/Contents/Resources/outside-link");
    makeSymlink("../../nowhere/at/all", root + "/Contents/Resources/dangling-link");
    makeSymlink("Resources", root + "/Contents/folder-link");
    ASSERT_EQ(::setxattr((root + "/Contents/MacOS/Sample").c_str(), "user.com.apple.cs.CodeDirectory",
                         "\xfa\xde\x0c\x02", 4, 0),
              0);
    std::string big(3000, 'x');
    ASSERT_EQ(::setxattr((root + "/Contents/Info.plist").c_str(), "user.big", big.data(), big.size(), 0), 0);
    ASSERT_EQ(::setxattr((root + "/Contents/Resources").c_str(), "user.on-a-folder", "v", 1, 0), 0);
    ASSERT_EQ(::setxattr((root + "/Contents/Resources/empty").c_str(), "user.empty-value", "", 0, 0), 0);
    // Times, deepest first, folders last, so nothing below moves them again.
    for (const char* rel :
         {"Contents/Info.plist", "Contents/MacOS/Sample", "Contents/Resources/empty",
          "Contents/Resources/en.lproj/text", "Contents/ReadOnly/inside", "Contents/Private/secret",
          "Contents/Resources/setgid-tool", "Contents/Resources/relative-link", "Contents/Resources/outside-link",
          "Contents/Resources/dangling-link", "Contents/folder-link", "Contents/Resources/en.lproj",
          "Contents/Resources", "Contents/MacOS", "Contents/ReadOnly", "Contents/Private", "Contents", ""}) {
      std::string p = *rel ? root + "/" + rel : root;
      setTimes(p, 1000000000 + static_cast<time_t>(std::strlen(rel)),
               1200000000 + static_cast<time_t>(std::strlen(rel)), 123456789);
    }
    ASSERT_EQ(::chmod((root + "/Contents/ReadOnly").c_str(), 0555), 0);
    ASSERT_EQ(::chmod((root + "/Contents/Private").c_str(), 0700), 0);
    ASSERT_EQ(::chmod((root + "/Contents/Resources/en.lproj").c_str(), 0750), 0);
    // chmod moves ctime only; the times set above stay.
  }
  ScratchDir d;
};

TEST_F(CopyItem, KeepsContentsLinksModesTimesAndUserAttributes) {
  ASSERT_NO_FATAL_FAILURE(buildTree(d / "Sample.app"));
  // Listing folders and reading links moves their access times once (relatime); after that first
  // look they stay, and the copy must carry what it found.
  facts(d / "Sample.app");
  auto before = facts(d / "Sample.app");
  ASSERT_FALSE(copyItem(P(d / "Sample.app"), P(d / "Copy.app")));
  expectSameFacts(before, facts(d / "Copy.app"));
  // Regular files were never read before the copy: they keep exactly the times set on them.
  EXPECT_EQ(before["Contents/MacOS/Sample"].atime.tv_sec, 1000000000 + 21);
  EXPECT_EQ(before["Contents/MacOS/Sample"].mtime.tv_nsec, 123456790);
  expectSameContents(d / "Sample.app", d / "Copy.app",
                     {"Contents/Info.plist", "Contents/MacOS/Sample", "Contents/Resources/empty",
                      "Contents/Resources/en.lproj/text", "Contents/ReadOnly/inside", "Contents/Private/secret"});
  // Links are links, never followed: the folder link is not a folder in the copy.
  struct stat st;
  ASSERT_EQ(::lstat((d / "Copy.app/Contents/folder-link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(CopyItem, OnlyUserAttributesAreCarried) {
  makeDirs(d / "Sample.app");
  std::string file = d / "Sample.app/file";
  writeFile(file, "x");
  ASSERT_EQ(::setxattr(file.c_str(), "trusted.not-ours", "v", 1, 0), 0) << "the tests run as root";
  ASSERT_EQ(::setxattr(file.c_str(), "user.ours", "v", 1, 0), 0);
  ASSERT_FALSE(copyItem(P(d / "Sample.app"), P(d / "Copy.app")));
  char buf[8];
  EXPECT_LT(::getxattr((d / "Copy.app/file").c_str(), "trusted.not-ours", buf, sizeof buf), 0);
  EXPECT_EQ(::getxattr((d / "Copy.app/file").c_str(), "user.ours", buf, sizeof buf), 1);
}

// What is copied is what gets installed, so the top item must be a folder of its own: a link in
// its place, even to a folder, is refused rather than copied or followed.
TEST_F(CopyItem, TheTopItemMustBeARealFolder) {
  makeDirs(d / "Real.app/Contents");
  writeFile(d / "file", "content", 0751);
  makeSymlink(d / "Real.app", d / "link-to-folder");
  makeSymlink("file", d / "link-to-file");
  makeSymlink(d / "gone", d / "dangling");
  for (const char* name : {"file", "link-to-folder", "link-to-file", "dangling"}) {
    SCOPED_TRACE(name);
    std::string before = qvtest::snapshot(d.path());
    auto e = copyItem(P(d / name), P(d / "Copy.app"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->domain, ErrorDomain::posix);
    EXPECT_EQ(e->code, ENOTDIR);
    EXPECT_EQ(qvtest::snapshot(d.path()), before) << "something was made";
  }
}

TEST_F(CopyItem, IntoItsOwnSourceIsRefused) {
  makeDirs(d / "Sample.app/Contents");
  writeFile(d / "Sample.app/Contents/file", "x");
  makeSymlink(d / "Sample.app/Contents", d / "link");
  for (const std::string& to : {d / "Sample.app/Contents/Copy.app", d / "link/Copy.app", d / "Sample.app/Copy.app"}) {
    auto e = copyItem(P(d / "Sample.app"), P(to));
    ASSERT_TRUE(e) << to;
    EXPECT_EQ(e->code, EINVAL);
    EXPECT_FALSE(exists(to));
  }
  // Beside it is fine.
  EXPECT_FALSE(copyItem(P(d / "Sample.app/Contents"), P(d / "Contents-copy")));
}

TEST_F(CopyItem, ThousandsOfFiles) {
  std::vector<std::string> files;
  for (int i = 0; i < 40; ++i) {
    std::string folder = "Contents/Resources/f" + std::to_string(i);
    makeDirs(d / ("Big.app/" + folder));
    for (int j = 0; j < 100; ++j) {
      std::string rel = folder + "/item" + std::to_string(j);
      writeFile(d / ("Big.app/" + rel), rel + std::string(static_cast<size_t>(j), '.'));
      files.push_back(rel);
    }
  }
  auto before = facts(d / "Big.app");
  ASSERT_FALSE(copyItem(P(d / "Big.app"), P(d / "Copy.app")));
  expectSameFacts(before, facts(d / "Copy.app"), false);
  expectSameContents(d / "Big.app", d / "Copy.app", files);
}

// A chain of `depth` folders named "d" below `root` with a file at the bottom, built through
// descriptors: its path is far longer than any path the system takes.
void buildChain(const std::string& root, int depth) {
  makeDirs(root);
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  int file = ::openat(fd, "bottom", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ::close(fd);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "deep", 4), 4);
  ::close(file);
}

// How many "d" folders the chain below `root` has, and what its bottom file holds.
std::pair<int, std::string> readChain(const std::string& root) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int depth = 0;
  for (;;) {
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) break;
    ::close(fd);
    fd = next;
    ++depth;
  }
  std::string content;
  int file = ::openat(fd, "bottom", O_RDONLY | O_CLOEXEC);
  ::close(fd);
  if (file >= 0) {
    char buf[16];
    ssize_t n = ::read(file, buf, sizeof buf);
    if (n > 0) content.assign(buf, static_cast<size_t>(n));
    ::close(file);
  }
  return {depth, content};
}

bool lowerDescriptorLimit(rlim_t to) {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  limit.rlim_cur = to;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Folders whose files are still being copied while the walk goes on, and every folder above the
// one being copied, could each hold descriptors; the copy must neither recurse without bound nor
// fail under a low descriptor limit, and neither may the removal of what it made. Each case runs in
// a child with the limit lowered to 16.
TEST_F(CopyItem, DeepAndWideTreesUnderALowDescriptorLimit) {
  std::vector<std::string> files;
  for (int i = 0; i < 300; ++i) {
    std::string folder = "Contents/f" + std::to_string(i);
    makeDirs(d / ("Wide.app/" + folder));
    for (int j = 0; j < 3; ++j) {
      std::string rel = folder + "/item" + std::to_string(j);
      writeFile(d / ("Wide.app/" + rel), std::string(static_cast<size_t>(20000 + j), 'w'));
      files.push_back(rel);
    }
  }
  constexpr int kDepth = 2500;
  ASSERT_NO_FATAL_FAILURE(buildChain(d / "Deep.app", kDepth));

  EXPECT_EQ(inChild([] { return lowerDescriptorLimit(16); },
                    [&] {
                      auto e = copyItem(P(d / "Wide.app"), P(d / "WideCopy.app"));
                      return e ? static_cast<int>(e->code) : 0;
                    }),
            0);
  expectSameContents(d / "Wide.app", d / "WideCopy.app", files);

  EXPECT_EQ(inChild([] { return lowerDescriptorLimit(16); },
                    [&] {
                      auto e = copyItem(P(d / "Deep.app"), P(d / "DeepCopy.app"));
                      return e ? static_cast<int>(e->code) : 0;
                    }),
            0);
  EXPECT_EQ(readChain(d / "DeepCopy.app"), std::make_pair(kDepth, std::string("deep")));

  // A copy that fails at the very bottom removes everything it made, however deep.
  std::string bottomFolder = d / "Deep.app";
  {
    int fd = ::open(bottomFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < kDepth; ++i) {
      int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = next;
    }
    ASSERT_EQ(::mkfifoat(fd, "z-fifo", 0644), 0);
    ::close(fd);
  }
  EXPECT_EQ(inChild([] { return lowerDescriptorLimit(16); },
                    [&] {
                      auto e = copyItem(P(d / "Deep.app"), P(d / "Failed.app"));
                      return e ? static_cast<int>(e->code) : 0;
                    }),
            EOPNOTSUPP);
  EXPECT_FALSE(exists(d / "Failed.app")) << "a half-done deep copy was left behind";

  for (const char* tree : {"Deep.app", "DeepCopy.app"}) {
    EXPECT_EQ(inChild([] { return lowerDescriptorLimit(16); }, [&] { return removeItem(P(d / tree)) ? 0 : 1; }), 0)
        << tree;
    EXPECT_FALSE(exists(d / tree)) << tree;
  }
}

// The copy belongs to whoever makes it; it must hand nobody rights they did not have. Run as root
// over items of other owners, as an install by root of a user's bundle would.
TEST_F(CopyItem, ModesGiveNoRightsAwayThroughTheCopy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give items other owners";
  const uid_t root = 0, nobody = qvtest::kNobody;
  const gid_t rootGroup = 0, nogroup = qvtest::kNobody;
  struct Case {
    const char* name;
    bool folder;
    mode_t mode;
    uid_t uid;
    gid_t gid;
    mode_t expected;
  };
  const Case cases[] = {
      {"setuid-setgid-of-another-user", false, 06755, nobody, nogroup, 0755},
      {"setuid-of-another-user-same-group", false, 04755, nobody, rootGroup, 0755},
      {"setgid-of-another-group", false, 02755, root, nogroup, 0755},
      {"setuid-setgid-of-the-copier", false, 06755, root, rootGroup, 06755},
      {"writable-by-all", false, 0666, root, rootGroup, 0644},
      {"executable-writable-by-all", false, 0777, nobody, nogroup, 0755},
      {"group-writable", false, 0460, root, rootGroup, 0440},
      {"folder-open-to-all", true, 0777, nobody, nogroup, 0755},
      {"folder-setgid-of-another-group", true, 02775, root, nogroup, 0755},
      {"folder-sticky-open-to-all", true, 01777, root, rootGroup, 01755},
      {"folder-group-writable", true, 0770, root, rootGroup, 0750},
  };
  std::string src = d / "Sample.app";
  makeDirs(src);
  for (const Case& c : cases) {
    std::string item = src + "/" + c.name;
    if (c.folder) {
      makeDirs(item);
      writeFile(item + "/inside", "x");
    } else {
      writeFile(item, "#!/bin/sh\n");
    }
    ASSERT_EQ(::chown(item.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(::chmod(item.c_str(), c.mode), 0);  // after chown, which clears set-ID bits
  }
  ASSERT_EQ(::chown(src.c_str(), nobody, nogroup), 0);
  ASSERT_EQ(::chmod(src.c_str(), 0777), 0);
  ASSERT_FALSE(copyItem(P(src), P(d / "Copy.app")));
  struct stat st;
  ASSERT_EQ(::lstat((d / "Copy.app").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "the top folder";
  EXPECT_EQ(st.st_uid, root);
  for (const Case& c : cases) {
    ASSERT_EQ(::lstat((d / "Copy.app/" + c.name).c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_mode & 07777, c.expected) << c.name << ": mode " << std::oct << (st.st_mode & 07777);
    EXPECT_EQ(st.st_uid, root) << c.name;
  }
}

TEST_F(CopyItem, SpecialFilesAreRefusedAndNothingIsLeftBehind) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
  };
  const Case cases[] = {
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"a socket",
       [](const std::string& p) {
         int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
         struct sockaddr_un addr {};
         addr.sun_family = AF_UNIX;
         ASSERT_LT(p.size(), sizeof addr.sun_path);
         std::strcpy(addr.sun_path, p.c_str());
         ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(s);
       }},
      {"a device", [](const std::string& p) { ASSERT_EQ(::mknod(p.c_str(), S_IFCHR | 0644, makedev(1, 3)), 0); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string src = d / ("S" + std::to_string(n) + ".app");
    std::string dst = d / ("D" + std::to_string(n++) + ".app");
    makeDirs(src + "/Contents/Resources");
    writeFile(src + "/Contents/Info.plist", "x");
    c.make(src + "/Contents/Resources/special");
    auto e = copyItem(P(src), P(dst));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->domain, ErrorDomain::posix);
    EXPECT_EQ(e->code, EOPNOTSUPP);
    EXPECT_FALSE(exists(dst)) << "a half-done copy was left behind";
    // The special item alone, at the top.
    e = copyItem(P(src + "/Contents/Resources/special"), P(dst));
    ASSERT_TRUE(e);
    EXPECT_FALSE(exists(dst));
  }
}

TEST_F(CopyItem, TheDestinationMustNotExist) {
  ASSERT_NO_FATAL_FAILURE(buildTree(d / "Sample.app"));
  writeFile(d / "file", "keep");
  makeDirs(d / "folder/inside");
  makeSymlink(d / "nowhere", d / "dangling");
  for (const char* name : {"file", "folder", "dangling"}) {
    std::string before = qvtest::snapshot(d.path());
    auto e = copyItem(P(d / "Sample.app"), P(d / name));
    ASSERT_TRUE(e) << name;
    EXPECT_EQ(e->code, EEXIST) << name;
    EXPECT_EQ(qvtest::snapshot(d.path()), before) << name;
  }
  EXPECT_EQ(readFile(d / "file"), "keep");
  EXPECT_FALSE(exists(d / "nowhere")) << "the dangling link was followed";
}

TEST_F(CopyItem, MissingSourceOrDestinationFolder) {
  writeFile(d / "file", "x");
  auto e = copyItem(P(d / "missing"), P(d / "copy"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, ENOENT);
  e = copyItem(P(d / "file"), P(d / "no-folder/copy"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, ENOENT);
  EXPECT_FALSE(exists(d / "copy"));
}

TEST_F(CopyItem, AFailurePartWayLeavesNothingBehind) {
  // An unreadable file deep inside, met by a user who cannot read it.
  ScratchDir shared(0777);
  std::string src = shared / "Sample.app";
  makeDirs(src + "/Contents/A");
  makeDirs(src + "/Contents/Z");
  for (int i = 0; i < 20; ++i) writeFile(src + "/Contents/A/f" + std::to_string(i), "data");
  writeFile(src + "/Contents/Z/unreadable", "secret", 0000);
  int code = asNobody([&] {
    auto e = copyItem(P(src), P(shared / "Copy.app"));
    return e ? static_cast<int>(e->code) : 0;
  });
  EXPECT_EQ(code, EACCES);
  EXPECT_FALSE(exists(shared / "Copy.app"));
}

TEST_F(CopyItem, AFullDiskIsAnErrorAndLeavesNothingBehind) {
  std::string mnt = d / "small";
  makeDirs(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mnt};
  // Across file systems the kernel copy is refused, so this also runs the read-and-write loop.
  makeDirs(d / "Small.app/Contents");
  writeFile(d / "Small.app/Contents/a", std::string(300 * 1024 + 5, 's'));
  auto small = copyItem(P(d / "Small.app"), P(mnt + "/Small.app"));
  ASSERT_FALSE(small);
  EXPECT_EQ(readFile(mnt + "/Small.app/Contents/a"), readFile(d / "Small.app/Contents/a"));
  makeDirs(d / "Big.app/Contents");
  writeFile(d / "Big.app/Contents/a", std::string(600 * 1024, 'a'));
  writeFile(d / "Big.app/Contents/b", std::string(600 * 1024, 'b'));
  auto e = copyItem(P(d / "Big.app"), P(mnt + "/Big.app"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, ENOSPC);
  EXPECT_EQ(e->description, "磁盘空间不足。（POSIX 错误 28）");
  EXPECT_FALSE(exists(mnt + "/Big.app"));
}

// ---- removeItem ----

TEST(RemoveItem, RemovesTreesWhoseFoldersDenyTheirOwnerAccess) {
  ScratchDir shared(0777);
  std::string outside = shared / "outside";
  makeDirs(outside);
  writeFile(outside + "/keep", "keep");
  std::string root = shared / "tree";
  // Built by nobody, so the modes bind the owner (root would pass every check anyway).
  ASSERT_EQ(asNobody([&] {
              makeDirs(root + "/no-access/inner", 0755);
              writeFile(root + "/no-access/inner/f", "x");
              makeDirs(root + "/no-write", 0755);
              writeFile(root + "/no-write/f", "x", 0000);
              makeDirs(root + "/no-read/deeper", 0755);
              writeFile(root + "/no-read/deeper/f", "x");
              makeDirs(root + "/no-search", 0755);
              writeFile(root + "/no-search/f", "x");
              makeSymlink(outside, root + "/link-to-outside");
              makeSymlink(outside + "/keep", root + "/no-write/link-to-file");
              ::chmod((root + "/no-access/inner").c_str(), 0000);
              ::chmod((root + "/no-access").c_str(), 0000);
              ::chmod((root + "/no-write").c_str(), 0500);
              ::chmod((root + "/no-read").c_str(), 0300);
              ::chmod((root + "/no-search").c_str(), 0600);
              ::chmod(root.c_str(), 0500);
              return 0;
            }),
            0);
  EXPECT_EQ(asNobody([&] { return removeItem(P(root)) ? 0 : 1; }), 0);
  EXPECT_FALSE(exists(root));
  EXPECT_EQ(readFile(outside + "/keep"), "keep") << "a link was followed";
}

TEST(RemoveItem, LinksAreRemovedNotFollowed) {
  ScratchDir d;
  makeDirs(d / "target");
  writeFile(d / "target/keep", "keep");
  makeSymlink(d / "target", d / "link");
  EXPECT_TRUE(removeItem(P(d / "link")));
  EXPECT_FALSE(exists(d / "link"));
  EXPECT_EQ(readFile(d / "target/keep"), "keep");
  EXPECT_TRUE(removeItem(P(d / "missing"))) << "nothing there is nothing left";
  writeFile(d / "file", "x");
  EXPECT_TRUE(removeItem(P(d / "file")));
  EXPECT_FALSE(exists(d / "file"));
}

TEST(RemoveItem, ReportsWhatItCouldNotRemove) {
  ScratchDir shared(0755);
  makeDirs(shared / "roots/child");  // root's, not nobody's
  EXPECT_EQ(asNobody([&] { return removeItem(P(shared / "roots")) ? 0 : 1; }), 1);
  EXPECT_TRUE(exists(shared / "roots/child"));
}

// ---- leftovers of ended runs ----

HeldFolder hold(const std::string& path) {
  Result<HeldFolder> folder = openFolder(P(path));
  EXPECT_TRUE(folder.ok()) << path;
  return folder ? folder.releaseValue() : HeldFolder();
}

// A staging folder as a run makes it (mkdtemp, then adopted: locked and marked), left as a killed
// run leaves it: nobody holds it any more. Returns its name.
std::string killedRunsFolder(const HeldFolder& parent, const std::string& parentPath) {
  std::string made = parentPath + "/.quorvel-install.XXXXXX";
  EXPECT_NE(::mkdtemp(made.data()), nullptr);
  std::string name = made.substr(made.rfind('/') + 1);
  Result<FolderLock> lock = adoptNewFolder(parent, name);
  EXPECT_TRUE(lock.ok() && lock->held());
  return name;
}

std::vector<std::string> names(const std::vector<ClaimedFolder>& claimed) {
  std::vector<std::string> out;
  for (const auto& c : claimed) out.push_back(c.name);
  return out;
}

TEST(ClaimAbandonedFolders, OnlyUnlockedFoldersThisUsersRunsMadeAreClaimed) {
  ScratchDir d;
  const std::string prefix = ".quorvel-install.";
  HeldFolder folderHeld = hold(d.path());
  const std::string left = killedRunsFolder(folderHeld, d.path());
  makeDirs(d / left + "/inside/deeper");
  writeFile(d / left + "/inside/deeper/f", "x");
  // Named as the template names, but not made by a run here: each must stay whole.
  const std::vector<std::string> others = {
      ".quorvel-install.Live01",  // a live run holds it
      ".quorvel-install.abc",     // not a name the template gives
      ".quorvel-install.ab-cde", "quorvel-install.XyZ789",
      ".quorvel-install.Nobody",  // another user's
      ".quorvel-install.File01",  // not a folder
      ".quorvel-install.Link01",  // a link to a folder
      ".quorvel-install.Apps01",  // an application renamed to a staging name: no mark
      ".quorvel-install.Copy01",  // a copy of a run's folder: the mark names another folder
      ".quorvel-install.Mark01",  // the mark is a link to a run's mark
      ".quorvel-install.Hard01",  // the mark is a second name of a run's mark
      ".quorvel-install.Unmk01",  // a run's own, whose mark the run took back
  };
  {
    std::string made = d / ".quorvel-install.XXXXXX";
    ASSERT_NE(::mkdtemp(made.data()), nullptr);
    Result<FolderLock> lock = adoptNewFolder(folderHeld, made.substr(made.rfind('/') + 1));
    ASSERT_TRUE(lock.ok());
    EXPECT_TRUE(unmarkFolder(*lock));
    EXPECT_FALSE(exists(made + "/.origin"));
    ASSERT_EQ(::rename(made.c_str(), (d / ".quorvel-install.Unmk01").c_str()), 0);
  }
  for (const auto& name : others) makeDirs(d / name + "/Contents");
  ASSERT_EQ(::chown((d / ".quorvel-install.Nobody").c_str(), qvtest::kNobody, qvtest::kNobody), 0);
  qvtest::removeTree(d / ".quorvel-install.File01");
  writeFile(d / ".quorvel-install.File01", "x");
  qvtest::removeTree(d / ".quorvel-install.Link01");
  makeDirs(d / "target");
  makeSymlink(d / "target", d / ".quorvel-install.Link01");
  writeFile(d / ".quorvel-install.Copy01/.origin", readFile(d / left + "/.origin"));
  makeSymlink(d / left + "/.origin", d / ".quorvel-install.Mark01/.origin");
  const std::string markSource = killedRunsFolder(folderHeld, d.path());
  ASSERT_EQ(::link((d / markSource + "/.origin").c_str(), (d / ".quorvel-install.Hard01/.origin").c_str()), 0);
  ASSERT_EQ(::rename((d / markSource).c_str(), (d / "mark-source").c_str()), 0);
  FolderLock live;
  {
    HeldFolder liveFolder = hold(d / ".quorvel-install.Live01");
    live = lockFolder(liveFolder, 0);
  }
  ASSERT_TRUE(live.held());
  // A run killed between making its folder and marking it leaves it empty: that much goes.
  makeDirs(d / ".quorvel-install.Empty1");

  EXPECT_TRUE(claimAbandonedFolders(FolderLock(), prefix, 6).empty())
      << "nothing may be claimed without holding the folder";
  FolderLock folder = lockFolder(folderHeld, 0);
  ASSERT_TRUE(folder.held());
  EXPECT_FALSE(lockFolder(folderHeld, 50).held()) << "a held folder cannot be locked twice";
  auto claimed = claimAbandonedFolders(folder, prefix, 6);
  EXPECT_EQ(names(claimed), std::vector<std::string>{left});
  EXPECT_FALSE(exists(d / ".quorvel-install.Empty1"));
  EXPECT_TRUE(claimAbandonedFolders(folder, prefix, 6).empty()) << "claimed twice";

  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_TRUE(removeClaimedFolder(folderHeld, claimed[0]));
  EXPECT_FALSE(exists(d / left));
  for (const auto& name : others) EXPECT_TRUE(exists(d / name)) << name;
  for (const auto& name : others) {
    if (name.find("Link") == std::string::npos && name.find("File") == std::string::npos) {
      EXPECT_TRUE(exists(d / name + "/Contents")) << name << " lost what it held";
    }
  }
  EXPECT_TRUE(exists(d / "target"));

  // A claimed name that names another folder by the time of the removal is left alone.
  const std::string swapped = killedRunsFolder(folderHeld, d.path());
  auto again = claimAbandonedFolders(folder, prefix, 6);
  ASSERT_EQ(names(again), std::vector<std::string>{swapped});
  ASSERT_EQ(::rename((d / swapped).c_str(), (d / "moved").c_str()), 0);
  makeDirs(d / swapped + "/keep");
  EXPECT_FALSE(removeClaimedFolder(folderHeld, again[0]));
  EXPECT_TRUE(exists(d / swapped + "/keep"));
}

TEST(AdoptNewFolder, TakesOnlyTheEmptyFolderOfThisUserAndRemovesItWhenItCannot) {
  ScratchDir d;
  HeldFolder parent = hold(d.path());
  int lockedBySomebody = -1;
  struct Case {
    const char* what;
    std::function<void(const std::string&)> meddle;  // done to the name after mkdtemp
    int error;
    bool folderStays;  // whatever stands at the name afterwards is not the run's to remove
  };
  const Case cases[] = {
      {"untouched", [](const std::string&) {}, 0, true},
      {"replaced by a link",
       [&](const std::string& path) {
         ::rmdir(path.c_str());
         makeSymlink(d / "target", path);
       },
       ENOTDIR, true},
      {"replaced by another user's folder", [](const std::string& path) { ::chown(path.c_str(), qvtest::kNobody, 0); },
       EPERM, true},
      {"replaced by a folder with contents", [](const std::string& path) { makeDirs(path + "/Contents"); }, EEXIST,
       true},
      {"locked by somebody else",
       [&](const std::string& path) {
         int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         ::flock(fd, LOCK_EX);  // let go when the descriptor is closed at the end of the case
         lockedBySomebody = fd;
       },
       EWOULDBLOCK, false},
  };
  makeDirs(d / "target");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string made = d / ".quorvel-install.XXXXXX";
    ASSERT_NE(::mkdtemp(made.data()), nullptr);
    c.meddle(made);
    std::string name = made.substr(made.rfind('/') + 1);
    Result<FolderLock> lock = adoptNewFolder(parent, name);
    EXPECT_EQ(lock ? 0 : lock.error().code, c.error);
    EXPECT_EQ(lock && lock->held(), c.error == 0);
    EXPECT_EQ(exists(made), c.folderStays);
    if (c.error == 0) {
      EXPECT_TRUE(exists(made + "/.origin")) << "no mark of origin";
    }
    if (lockedBySomebody >= 0) ::close(std::exchange(lockedBySomebody, -1));
    if (exists(made)) qvtest::removeTree(made);
  }
}

TEST(Writable, FollowsAccess) {
  ScratchDir d(0755);
  makeDirs(d / "rootonly", 0755);
  EXPECT_TRUE(isWritableFileAtPath(P(d / "rootonly")));
  EXPECT_FALSE(isWritableFileAtPath(P(d / "missing")));
  EXPECT_EQ(asNobody([&] { return isWritableFileAtPath(P(d / "rootonly")) ? 1 : 0; }), 0);
}

}  // namespace
}  // namespace qv
