// What gets installed, and what gets replaced, is exactly what the run checked: the earlier copy
// is only ever exchanged when it is the very item inspected, even on a file system that hands a
// deleted folder's inode number to the next folder made; and the copy is only installed when it is
// the application the tool belongs to, whatever the host bundle's path names by the time of the
// copy. Each race is met by a real change at a fixed moment of a real run.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>

#include "platform/error.h"
#include "support/stagefixture.h"

namespace qvtest {
namespace {

std::string posixLine(int code) { return qv::posixError(code).description + "\n"; }

class InstallIdentity : public InstallRunTest {
 protected:
  void expectFailed(const ProcessResult& r, const std::string& line) const {
    EXPECT_EQ(r.status, 20) << r.err;
    EXPECT_EQ(r.err, line);
    EXPECT_EQ(r.out, "");
  }
};

// ext4 gives a folder made right after another was deleted the deleted one's inode number more
// often than not; the re-check before the exchange then saw "the same item", swapped the newcomer
// away and deleted it, and reported success. Repeated, because one lucky round proves nothing.
TEST_F(InstallIdentity, AnEarlierCopyDeletedAndMadeAgainDuringTheCopyIsNeverSwappedAway) {
  // How often this file system hands the number on when nothing holds the deleted folder: only to
  // say what the rounds below stand for.
  int reusedWithoutHold = 0;
  constexpr int kProbes = 5;
  for (int i = 0; i < kProbes; ++i) {
    sysroot.reset();
    std::string earlier = makeSignedApp(systemFolder(), Payload{"old"});
    std::string before = itemIdentity(earlier);
    removeTree(earlier);
    makeSignedApp(systemFolder(), Payload{"newcomer"});
    if (itemIdentity(earlier) == before) ++reusedWithoutHold;
  }

  const std::string host = makeSignedApp(scratch / "host", Payload{"new", 8});
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    sysroot.reset();
    makeSignedApp(systemFolder(), Payload{"old"});
    const std::string marker = "newcomer " + std::to_string(round);
    std::string newcomerDigest;
    ProcessResult r;
    {
      OpenGate gate(gateFile(host), [&] {
        removeTree(systemDestination());
        makeSignedApp(systemFolder(), Payload{marker});
        newcomerDigest = treeDigest(systemDestination());
      });
      if (!gate.unavailable().empty()) GTEST_SKIP() << gate.unavailable();
      r = runTool(toolIn(host));
      ASSERT_TRUE(gate.fired()) << "the copy never opened the watched file";
    }
    expectFailed(r, posixLine(EBUSY));
    EXPECT_EQ(treeDigest(systemDestination()), newcomerDigest) << "the newcomer was swapped away or changed";
    EXPECT_EQ(readFile(systemDestination() + "/Contents/Resources/marker.txt"), marker + "\n");
    EXPECT_EQ(stagingLeftovers(systemFolder()), std::vector<std::string>{});
  }
  std::printf("without a hold, the replacement got the deleted folder's inode number in %d of %d tries\n",
              reusedWithoutHold, kProbes);
}

// Between the host checks and the copy the host bundle's path is made to name something else:
// the gate holds the run at its first read of the host's Info.plist, in the host checks, and the
// swap happens right then. The original bundle stays in reach (moved aside, or linked to).
TEST_F(InstallIdentity, AHostBundleSwappedAfterItsChecksIsNeverInstalled) {
  struct Case {
    const char* what;
    std::function<void(const std::string& host)> swap;
    std::string line;
  };
  const Case cases[] = {
      {"a symbolic link to the checked bundle",
       [](const std::string& host) {
         ASSERT_EQ(::rename(host.c_str(), (host + ".checked").c_str()), 0);
         makeSymlink(host + ".checked", host);
       },
       posixLine(ENOTDIR)},
      {"another validly signed application",
       [this](const std::string& host) {
         ASSERT_EQ(::rename(host.c_str(), (host + ".checked").c_str()), 0);
         SampleApp other = sampleApp();
         other.identifier = "com.example.other";
         makeSignedApp(host.substr(0, host.rfind('/')), Payload{"other"}, other);
       },
       "客户端标识校验失败\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (bool update : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (update ? ", update" : ", first install"));
      sysroot.reset();
      makeDirs(systemFolder(), 0755);
      if (update) makeSignedApp(systemFolder(), Payload{"old"});
      Before before = record(systemDestination());
      const std::string host = makeSignedApp(scratch / ("h" + std::to_string(n++)));
      ProcessResult r;
      {
        OpenGate gate(host + "/Contents/Info.plist", [&] { c.swap(host); });
        if (!gate.unavailable().empty()) GTEST_SKIP() << gate.unavailable();
        r = runTool(toolIn(host));
        ASSERT_TRUE(gate.fired()) << "the run never read the host's Info.plist";
      }
      expectFailed(r, c.line);
      expectUntouched(systemDestination(), before);
    }
  }
}

}  // namespace
}  // namespace qvtest
