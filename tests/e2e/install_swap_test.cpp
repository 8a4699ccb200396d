// Whole installs that succeed, end to end: the host program starts the real tool, which copies the
// signed bundle, proves the copy valid and moves it into place by exclusive rename or exchange.
#include <sys/stat.h>
#include <unistd.h>

#include "support/stagefixture.h"

namespace qvtest {
namespace {

class InstallSwap : public InstallRunTest {
 protected:
  // Everything in the folder but staging leftovers and the given name is unexpected.
  static std::vector<std::string> otherItems(const std::string& folder, const std::string& keep) {
    std::vector<std::string> out;
    for (const auto& entry : snapshotNames(folder))
      if (entry != keep) out.push_back(entry);
    return out;
  }
  static std::vector<std::string> snapshotNames(const std::string& folder) {
    std::vector<std::string> names;
    std::string s = snapshot(folder);
    for (size_t i = 0; i < s.size();) {
      size_t end = s.find('\n', i);
      std::string line = s.substr(i, end - i);
      std::string name = line.substr(0, line.find(' '));
      if (name.find('/') == std::string::npos) names.push_back(name);
      i = end + 1;
    }
    return names;
  }
};

TEST_F(InstallSwap, FirstInstallMovesTheCopyToAnAbsentDestination) {
  struct Case {
    const char* what;
    bool systemFolderWritable;  // else there is none and the user folder (not there yet) is chosen
  };
  for (const Case& c : {Case{"system folder", true}, Case{"user folder, created on the way", false}}) {
    SCOPED_TRACE(c.what);
    sysroot.reset();
    removeTree(userFolder());
    if (c.systemFolderWritable) makeDirs(systemFolder(), 0755);
    std::string host = makeSignedApp(apps() + "/" + (c.systemFolderWritable ? "a" : "b"));
    std::string destination = c.systemFolderWritable ? systemDestination() : userDestination();
    expectInstalled(runHost(host), destination, treeDigest(host));
    std::string folder = destination.substr(0, destination.rfind('/'));
    EXPECT_EQ(snapshotNames(folder), std::vector<std::string>{"Sample.app"});
  }
}

TEST_F(InstallSwap, UpdateExchangesTheEarlierCopyWhichThenGoes) {
  struct Case {
    const char* what;
    std::string folder;
  };
  for (const Case& c : {Case{"system folder", systemFolder()}, Case{"user folder", userFolder()}}) {
    SCOPED_TRACE(c.what);
    sysroot.reset();
    removeTree(userFolder());
    std::string earlier = makeSignedApp(c.folder, Payload{"old"});
    // A file only the earlier copy has: it must not survive into the new one.
    std::string host = makeSignedApp(apps() + "/" + c.what, Payload{"new", 3});
    std::string earlierIdentity = itemIdentity(earlier);
    expectInstalled(runHost(host), earlier, treeDigest(host));
    EXPECT_NE(itemIdentity(earlier), earlierIdentity) << "the earlier copy is still in place";
    EXPECT_EQ(readFile(earlier + "/Contents/Resources/marker.txt"), "new\n");
    EXPECT_EQ(snapshotNames(c.folder), std::vector<std::string>{"Sample.app"});
  }
}

TEST_F(InstallSwap, ReinstallInPlaceReplacesTheRunningHostsOwnBundle) {
  std::string host = makeSignedApp(systemFolder());
  std::string before = treeDigest(host);
  std::string identity = itemIdentity(host);
  // The host runs from the destination and starts the tool from there.
  expectInstalled(runHost(host), host, before);
  EXPECT_NE(itemIdentity(host), identity) << "a fresh copy should stand at the destination";
}

TEST_F(InstallSwap, SuccessWritesThePathWithoutATrailingSlashAndNothingElse) {
  makeDirs(systemFolder(), 0755);
  std::string host = makeSignedApp(apps());
  // Run straight from a shell-like parent as well as from the host: the output is the same.
  ProcessResult r = runTool(toolIn(host));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(QV_TEST_SYSROOT) + "/Applications/Sample.app\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(InstallSwap, BundlesWhoseTopFolderIsReadOnlyForTheirOwnerInstallForAnUnprivilegedUser) {
  if (!nobodyCanRun()) GTEST_SKIP() << "the scratch system folder is not reachable by the user nobody";
  // Linux lets a non-root owner move a folder to another parent only when the folder is writable;
  // the bundles here are not, as a bundle may well be.
  std::string host = makeSignedApp(apps());
  ::chmod(host.c_str(), 0555);
  std::string earlier = makeSignedApp(userFolder(), Payload{"old"});
  ::chmod(earlier.c_str(), 0555);
  chownTree(home(), kNobody, kNobody);
  ProcessResult r = runTool(toolIn(host), true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, earlier + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(treeDigest(earlier, false), treeDigest(host, false));
  struct stat st;
  ASSERT_EQ(::lstat(earlier.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u) << "the installed bundle keeps its own mode";
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(stagingLeftovers(userFolder()), std::vector<std::string>{});
}

}  // namespace
}  // namespace qvtest
