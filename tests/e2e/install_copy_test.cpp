// The staged copy as a whole run makes it: it hands nobody rights through the install, and neither
// the depth of the bundle nor a low descriptor limit breaks the run or leaves anything behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "support/platform_by_path.h"
#include "support/stagefixture.h"

namespace qvtest {
namespace {

class InstallCopy : public InstallRunTest {
 protected:
  // The tool run under a soft and hard descriptor limit of `limit`.
  ProcessResult runToolWithDescriptorLimit(const std::string& tool, int limit) const {
    Command c = command("/usr/bin/prlimit");
    c.argv = {c.program, "--nofile=" + std::to_string(limit), tool};
    return runProcess(c);
  }

  // Calls `visit` with the relative path and lstat of every item of the tree, root included.
  using Visit = std::function<void(const std::string&, const struct stat&)>;
  static void forEachItem(const std::string& root, const Visit& visit, const std::string& rel = "") {
    std::string full = rel.empty() ? root : root + "/" + rel;
    struct stat st;
    ASSERT_EQ(::lstat(full.c_str(), &st), 0) << full;
    visit(rel.empty() ? "." : rel, st);
    if (!S_ISDIR(st.st_mode)) return;
    std::string listing = snapshot(full);
    for (size_t i = 0; i < listing.size();) {
      size_t end = listing.find('\n', i);
      std::string name = listing.substr(i, listing.find(' ', i) - i);
      i = end + 1;
      if (name.find('/') == std::string::npos) forEachItem(root, visit, rel.empty() ? name : rel + "/" + name);
    }
  }
};

// Root installs a bundle a user owns, with a set-user-ID and set-group-ID helper and folders anyone
// may write into. Kept as it was, the helper would become set-user-ID root and anyone could change
// what the installed application runs.
TEST_F(InstallCopy, ABundleOfAnotherUserGivesNoRightsThroughTheInstall) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, as the install by root it is about";
  makeDirs(systemFolder(), 0755);
  SampleApp app = sampleApp();
  std::string host = makeSampleApp(scratch / "user", app);
  makeDirs(host + "/Contents/Resources/Shared", 0755);
  writeFile(host + "/Contents/Resources/helper", "#!/bin/sh\necho helper\n", 0755);
  writeFile(host + "/Contents/Resources/Shared/notes.txt", "shared\n", 0666);
  sign(host);
  chownTree(host, kNobody, kNobody);
  // chown clears set-ID bits; the modes are what the user gave the items afterwards.
  ASSERT_EQ(::chmod((host + "/Contents/Resources/helper").c_str(), 06755), 0);
  ASSERT_EQ(::chmod((host + "/Contents/Resources/Shared").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((host + "/Contents/Resources").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(host.c_str(), 0777), 0);

  ProcessResult r = runTool(toolIn(host));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, systemDestination() + "\n");
  EXPECT_EQ(r.err, "");
  forEachItem(systemDestination(), [](const std::string& rel, const struct stat& st) {
    EXPECT_EQ(st.st_uid, 0u) << rel << " does not belong to the user who installed it";
    if (S_ISLNK(st.st_mode)) return;
    EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u) << rel << " is writable by others: " << std::oct << st.st_mode;
    EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u) << rel << " kept a set-ID bit: " << std::oct << st.st_mode;
  });
  struct stat st;
  ASSERT_EQ(::lstat((systemDestination() + "/Contents/Resources/helper").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::lstat((systemDestination() + "/Contents/Resources/Shared").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(stagingLeftovers(systemFolder()), std::vector<std::string>{});
}

// A bundle with many folders and files installs under a limit of 16 descriptors, update and first
// install alike: the copy, the check of the copy and the swap all fit.
TEST_F(InstallCopy, ALowDescriptorLimitSlowsTheRunDownWithoutFailingIt) {
  Payload payload{"new", 200, 8 * 1024};
  std::string host = makeSignedApp(apps(), payload);
  // Many folders as well as many files.
  for (bool update : {false, true}) {
    SCOPED_TRACE(update ? "update" : "first install");
    sysroot.reset();
    makeDirs(systemFolder(), 0755);
    if (update) makeSignedApp(systemFolder(), Payload{"old"});
    expectInstalled(runToolWithDescriptorLimit(toolIn(host), 16), systemDestination(), treeDigest(host));
  }
}

// Thousands of nested folders inside the bundle, below a low descriptor limit: the run ends as any
// run with an unsealed addition does, with status 20 and one line, and leaves no staging directory.
TEST_F(InstallCopy, ThousandsOfNestedFoldersEndTheRunCleanly) {
  std::string host = makeSignedApp(apps());
  constexpr int kDepth = 2500;
  {
    std::string top = host + "/Contents/Resources/deep";
    makeDirs(top, 0755);
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < kDepth; ++i) {
      ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
      int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      ASSERT_GE(next, 0);
      fd = next;
    }
    ::close(fd);
  }
  for (int limit : {1024, 16}) {
    SCOPED_TRACE("descriptor limit " + std::to_string(limit));
    sysroot.reset();
    makeDirs(systemFolder(), 0755);
    makeSignedApp(systemFolder(), Payload{"old"});
    Before before = record(systemDestination());
    ProcessResult r = runToolWithDescriptorLimit(toolIn(host), limit);
    EXPECT_EQ(r.status, 20) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    expectUntouched(systemDestination(), before);
  }
  // Too deep for the fixture's own clean-up, which goes by path.
  EXPECT_TRUE(qvtest::removeItem(*qv::Path::fileURLWithPath(host + "/Contents/Resources/deep")));
}

}  // namespace
}  // namespace qvtest
