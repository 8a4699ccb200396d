// Somebody who may write the destination folder attacks the run while it stages: the moment the
// staging directory appears, or while the copy is under way, they rename the staging directory
// (or the destination folder itself) aside and put a link to a folder of their own in its place.
// The run goes on in the folders it holds: nothing is copied into theirs, nothing is taken out of
// it, and the copy verified is the copy installed.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

#include "platform/error.h"
#include "support/stagefixture.h"

namespace qvtest {
namespace {

constexpr const char* kCannotCreateStaging = "无法创建临时安装目录，请在 Finder 中将客户端安装到“应用程序”\n";

// Runs `action` with the name of the first folder created in `folder` whose name begins with
// `prefix`, on a thread of its own, as soon as inotify reports it.
class OnCreate {
 public:
  OnCreate(const std::string& folder, const std::string& prefix, std::function<void(const std::string&)> action)
      : action_(std::move(action)), prefix_(prefix) {
    fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_ONLYDIR) < 0)
      throw std::runtime_error("inotify on " + folder);
    thread_ = std::thread([this] { loop(); });
  }
  ~OnCreate() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool fired() const { return fired_; }

 private:
  void loop() {
    alignas(inotify_event) char buf[4096];
    while (!stop_ && !fired_) {
      struct pollfd p = {fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      for (ssize_t off = 0; n > 0 && off < n && !fired_;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + off);
        std::string name = ev->len ? ev->name : "";
        if ((ev->mask & IN_CREATE) && (ev->mask & IN_ISDIR) && name.rfind(prefix_, 0) == 0) {
          action_(name);
          fired_ = true;
        }
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }
  int fd_ = -1;
  std::function<void(const std::string&)> action_;
  std::string prefix_;
  std::atomic<bool> stop_{false}, fired_{false};
  std::thread thread_;
};

class InstallHeldStaging : public InstallRunTest {
 protected:
  // The other party's folder, and what it holds: an intact signed copy of the application, which a
  // verification that read it instead of the staged copy would find valid.
  std::string theirs() const { return scratch / "theirs"; }
  std::string aside() const { return systemFolder() + "/.aside"; }
};

TEST_F(InstallHeldStaging, AStagingDirectoryOrDestinationFolderSwappedForALinkIsNeitherWrittenNorRead) {
  makeDirs(systemFolder(), 0755);
  const std::string good = makeSignedApp(scratch / "good", Payload{"good", 12, 64 * 1024});
  const std::string bad = makeSignedApp(scratch / "bad", Payload{"bad", 12, 64 * 1024});
  writeFile(bad + "/Contents/Resources/marker.txt", "tampered\n");
  const std::string badLine = qv::osStatusError(-67054).description + "\n";
  const std::string goodDigest = treeDigest(good);

  enum class Target { staging, destinationFolder };
  enum class Moment { atCreation, duringCopy };
  struct Case {
    const char* what;
    Target target;
    Moment moment;
    bool tampered;  // the host's copy fails verification; the other party's would pass
    bool theirsHoldsACopy;
  };
  const Case cases[] = {
      {"staging directory swapped as it appears", Target::staging, Moment::atCreation, false, false},
      {"staging directory swapped as it appears, tampered host", Target::staging, Moment::atCreation, true, true},
      {"staging directory swapped during the copy", Target::staging, Moment::duringCopy, false, false},
      {"staging directory swapped during the copy, tampered host", Target::staging, Moment::duringCopy, true, true},
      {"destination folder swapped as the staging directory appears", Target::destinationFolder, Moment::atCreation,
       false, false},
  };
  constexpr int kRuns = 6;
  int landed = 0, refusedEarly = 0;
  for (const Case& c : cases) {
    for (int run = 0; run < kRuns; ++run) {
      SCOPED_TRACE(std::string(c.what) + ", run " + std::to_string(run));
      sysroot.reset();
      removeTree(theirs());
      removeTree(systemFolder() + ".aside");
      makeDirs(systemFolder(), 0755);
      makeDirs(theirs(), 0755);
      if (c.theirsHoldsACopy) makeSignedApp(theirs(), Payload{"theirs"});
      const std::string theirsBefore = treeDigest(theirs());
      const std::string host = c.tampered ? bad : good;

      std::atomic<bool> attacked{false};
      auto attack = [&](const std::string& stagingName) {
        if (c.target == Target::staging) {
          const std::string staging = systemFolder() + "/" + stagingName;
          if (::rename(staging.c_str(), aside().c_str()) != 0) return;
          ::symlink(theirs().c_str(), staging.c_str());
        } else {
          if (::rename(systemFolder().c_str(), (systemFolder() + ".aside").c_str()) != 0) return;
          ::symlink(theirs().c_str(), systemFolder().c_str());
        }
        attacked = true;
      };
      // 10: an instance of the application was running meanwhile (another test's, on a shared
      // machine); such a run stopped before staging and is simply run again.
      ProcessResult r;
      for (int attempt = 0; attempt < 20; ++attempt) {
        if (c.moment == Moment::atCreation) {
          OnCreate watch(systemFolder(), ".quorvel-install.", attack);
          r = runTool(toolIn(host));
        } else {
          OpenGate gate(gateFile(host), [&] {
            auto names = stagingLeftovers(systemFolder());
            if (names.size() == 1) attack(names[0]);
          });
          if (!gate.unavailable().empty()) GTEST_SKIP() << gate.unavailable();
          r = runTool(toolIn(host));
          if (r.status != 10) {
            EXPECT_TRUE(gate.fired()) << "the copy never opened the watched file";
          }
        }
        if (r.status != 10) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
      EXPECT_EQ(treeDigest(theirs()), theirsBefore) << "the other party's folder was written or read from";
      const bool folderMoved = c.target == Target::destinationFolder && attacked;
      const std::string installedAt = (folderMoved ? systemFolder() + ".aside" : systemFolder()) + "/Sample.app";
      if (r.status == 20 && r.err == kCannotCreateStaging && c.moment == Moment::atCreation) {
        // Swapped before the run took the directory it made into use: it cannot tell that folder
        // from the other party's, so it stops, and leaves theirs alone.
        ++refusedEarly;
        EXPECT_FALSE(exists(installedAt));
      } else if (c.tampered) {
        EXPECT_EQ(r.status, 20) << r.err;
        EXPECT_EQ(r.err, badLine) << "the copy verified was not the copy made";
        EXPECT_FALSE(exists(installedAt));
      } else {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(treeDigest(installedAt), goodDigest) << "what was installed is not the copy made";
      }
      if (attacked && r.status != 20) ++landed;
      if (attacked && c.tampered && r.err == badLine) ++landed;
      // What the run held and could not remove by name: the directory renamed aside, emptied.
      if (exists(aside())) {
        EXPECT_EQ(snapshot(aside()), "") << "the staging directory renamed aside was not emptied";
      }
      if (folderMoved) {
        ::unlink(systemFolder().c_str());
        removeTree(systemFolder() + ".aside");
      }
    }
  }
  std::printf("%d attacks landed on a run that went on; %d runs stopped before they held the directory\n", landed,
              refusedEarly);
  EXPECT_GE(landed, kRuns) << "too few attacks landed while a run held its staging directory to tell anything";
}

}  // namespace
}  // namespace qvtest
