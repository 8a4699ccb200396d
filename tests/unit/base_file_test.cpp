// The bounded, non-blocking readers of base/: whatever stands at a path, they neither wait nor hold
// more than they were allowed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <optional>

#include "base/dir.h"
#include "base/file.h"
#include "base/first_error.h"
#include "support/qvtest.h"

namespace {

using qv::base::readFileWithMaxSize;
using qv::base::SysErrorKind;

// The errno value a result carries, 0 for success: what the tables below compare.
template <typename T>
int errorOf(const qv::base::SysResult<T>& r) {
  return r ? 0 : r.error().code;
}

TEST(BoundedRead, ReadsRegularFilesWhole) {
  qvtest::ScratchDir dir;
  qvtest::writeFile(dir / "empty", "");
  qvtest::writeFile(dir / "small", "hello");
  auto small = readFileWithMaxSize(dir / "small", 5);
  ASSERT_TRUE(small);
  EXPECT_EQ(*small, "hello");
  auto empty = readFileWithMaxSize<std::vector<uint8_t>>(dir / "empty", 5);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(BoundedRead, RefusesWhatIsNotARegularFileWithoutWaiting) {
  qvtest::ScratchDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // no writer: a blocking open would hang
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sockPath = dir / "sock";
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sockPath.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  qvtest::makeDirs(dir / "folder");
  qvtest::writeFile(dir / "target", "x");
  qvtest::makeSymlink("target", dir / "link");

  struct Case {
    std::string path;
    bool followLinks;
    std::optional<SysErrorKind> expected;  // none: read
    int code;
  } cases[] = {
      {dir / "fifo", true, SysErrorKind::notRegularFile, EINVAL},
      {sockPath, true, SysErrorKind::notRegularFile, ENXIO},  // a socket cannot be opened at all
      {"/dev/zero", true, SysErrorKind::notRegularFile, EINVAL},
      {dir / "folder", true, SysErrorKind::notRegularFile, EINVAL},
      {dir / "missing", true, SysErrorKind::missing, ENOENT},
      {dir / "target/below", true, SysErrorKind::missing, ENOTDIR},
      {dir / "link", false, SysErrorKind::system, ELOOP},
      {dir / "link", true, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    auto bytes = readFileWithMaxSize<std::vector<uint8_t>>(c.path, 1 << 20, {.followLinks = c.followLinks});
    EXPECT_EQ(errorOf(bytes), c.code) << c.path;
    if (c.expected) {
      EXPECT_TRUE(!bytes && bytes.error().is(*c.expected)) << c.path;
    }
  }
  ::close(sock);
}

TEST(BoundedRead, RefusesFilesOverTheCapUnread) {
  qvtest::ScratchDir dir;
  // A sparse file of 2 GiB: refusing it by its size must not read (or allocate) it.
  int fd = ::open((dir / "sparse").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t(2) << 30), 0);
  ::close(fd);
  qvtest::writeFile(dir / "six", "123456");
  auto tooLarge = [](const auto& r) { return !r && r.error().is(SysErrorKind::tooLarge); };
  EXPECT_TRUE(tooLarge(readFileWithMaxSize(dir / "sparse", 64 << 20)));
  EXPECT_TRUE(tooLarge(readFileWithMaxSize(dir / "six", 5)));
  EXPECT_TRUE(readFileWithMaxSize(dir / "six", 6));
}

TEST(BoundedRead, ProcFilesThatClaimNoSizeAreReadToTheirEnd) {
  // /proc files report a size of 0 but have contents: the cap, not the size, bounds the read.
  auto text = readFileWithMaxSize("/proc/self/status", 1 << 20);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("Name:"), std::string::npos);
  auto capped = readFileWithMaxSize("/proc/self/status", 16);
  EXPECT_TRUE(!capped && capped.error().is(SysErrorKind::tooLarge));
}

// What is only inspected keeps its access time, even where the mount would stamp it (an access
// time older than the change time, as after a copy): a stamp per file read costs a journal
// transaction each, and during a flush waits for the one being committed.
TEST(BoundedRead, LeavesAccessTimesAsTheyWere) {
  qvtest::ScratchDir dir;
  qvtest::writeFile(dir / "file", "contents");
  qvtest::writeFile(dir / "opened", "contents");
  qvtest::writeFile(dir / "folder/inside", "x");
  const struct timespec old[2] = {{946684800, 0}, {UTIME_OMIT, 0}};  // 2000-01-01
  struct Case {
    const char* name;
    std::function<void(const std::string&)> inspect;
  };
  const Case cases[] = {
      {"file",
       [](const std::string& p) {
         ASSERT_TRUE(readFileWithMaxSize(p, 100));
       }},
      {"opened",
       [](const std::string& p) {
         auto opened = qv::base::openRegularFile(p);
         ASSERT_TRUE(opened);
         char b[8];
         ASSERT_EQ(::read(opened->fd.get(), b, sizeof b), 8);
       }},
      {"folder",
       [](const std::string& p) {
         auto entries = qv::base::listDirectory(p);
         ASSERT_TRUE(entries);
         ASSERT_EQ(entries->size(), 1u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    c.inspect(path);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, old[0].tv_sec);
  }
}

TEST(DirectoryListing, SortedByteWiseWithEntryTypes) {
  qvtest::ScratchDir dir;
  qvtest::writeFile(dir / "b", "");
  qvtest::makeDirs(dir / "a");
  qvtest::makeSymlink("b", dir / "C");
  auto listed = qv::base::listDirectory(dir.path());
  ASSERT_TRUE(listed);
  const auto& entries = *listed;
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "C");
  EXPECT_EQ(entries[0].type, mode_t(S_IFLNK));
  EXPECT_EQ(entries[1].name, "a");
  EXPECT_EQ(entries[1].type, mode_t(S_IFDIR));
  EXPECT_EQ(entries[2].type, mode_t(S_IFREG));
  // A link at the folder's own path is refused unless asked for; its target is no folder anyway.
  EXPECT_EQ(errorOf(qv::base::listDirectory(dir / "C")), ENOTDIR);
  EXPECT_EQ(errorOf(qv::base::listDirectory(dir / "missing")), ENOENT);
}

// The kernel's name for an opened item stands in for realpath(3); they must agree on every shape
// of path, and on which paths have no answer.
TEST(RealPath, AgreesWithRealpath) {
  qvtest::ScratchDir dir;
  qvtest::writeFile(dir / "a/b/file", "x");
  qvtest::makeSymlink("a/b", dir / "toB");
  qvtest::makeSymlink("toB", dir / "toToB");
  qvtest::makeSymlink(dir / "a/b/file", dir / "absolute");
  qvtest::makeSymlink("missing", dir / "dangling");
  qvtest::makeSymlink("loop", dir / "loop");
  const std::string cases[] = {
      dir.path(),
      dir / "a/b",
      dir / "a/b/file",
      dir / "toB",
      dir / "toToB/file",
      dir / "absolute",
      dir / "a/b/../b/./file",
      dir / "toB/.",
      dir / "toB/..",
      dir / "dangling",
      dir / "loop",
      dir / "missing",
      dir / "a/b/file/",
      dir / "a/b/file/x",
      "",
      ".",
      "..",
      "/",
  };
  for (const std::string& path : cases) {
    SCOPED_TRACE("\"" + path + "\"");
    char buffer[PATH_MAX];
    const char* expected = ::realpath(path.c_str(), buffer);
    const auto got = qv::base::realPath(path);
    ASSERT_EQ(got.ok(), expected != nullptr);
    if (expected) {
      EXPECT_EQ(*got, expected);
    }
  }
}

TEST(FirstErrorInOrder, KeepsTheEarliestInWalkOrderWhateverTheOrderOfOffers) {
  qv::base::FirstErrorInOrder<int> first;
  EXPECT_FALSE(first.failed());
  first.offer(7, 70);
  first.offer(3, 30);
  first.offer(5, 50);
  EXPECT_TRUE(first.failedBefore(4));
  EXPECT_FALSE(first.failedBefore(3));
  EXPECT_EQ(first.take(), 30);
}

}  // namespace
