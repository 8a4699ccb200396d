#include "cleanup.h"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "unpack.h"

namespace qv::tool {

namespace {

std::mutex folderMutex;
std::string folder;  // guarded by folderMutex
bool sigpipeDefault = false;
sigset_t handled;

void removeFolderLocked() {
  if (folder.empty()) return;
  // Renamed first: whatever the run is still writing under the old name then fails instead of
  // recreating what is being removed.
  const std::string doomed = folder + ".removing";
  const std::string& victim = ::rename(folder.c_str(), doomed.c_str()) == 0 ? doomed : folder;
  removeTreeAt(victim);
  folder.clear();
}

[[noreturn]] void endBy(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

void waitForSignals() {
  int sig = 0;
  while (::sigwait(&handled, &sig) != 0) {
  }
  {
    std::lock_guard<std::mutex> lock(folderMutex);
    removeFolderLocked();
  }
  endBy(sig);
}

}  // namespace

void startSignalHandling() {
  sigemptyset(&handled);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    ::sigaction(sig, nullptr, &old);
    if (old.sa_handler != SIG_IGN) sigaddset(&handled, sig);
  }
  ::pthread_sigmask(SIG_BLOCK, &handled, nullptr);
  std::thread(waitForSignals).detach();
  struct sigaction old {};
  ::sigaction(SIGPIPE, nullptr, &old);
  sigpipeDefault = old.sa_handler == SIG_DFL;
  ::signal(SIGPIPE, SIG_IGN);
}

std::string runTemporaryFolder() {
  std::lock_guard<std::mutex> lock(folderMutex);
  if (!folder.empty()) return folder;
  const char* tmp = std::getenv("TMPDIR");
  const std::string parent = tmp && *tmp ? tmp : "/tmp";
  char real[PATH_MAX];
  if (!::realpath(parent.c_str(), real))
    throw std::runtime_error("temporary folder " + parent + ": " + std::strerror(errno));
  std::string templ = std::string(real) + "/quorvel-codesign-run-XXXXXX";
  if (!::mkdtemp(templ.data()))
    throw std::runtime_error("cannot make a temporary folder in " + parent + ": " + std::strerror(errno));
  folder = templ;
  ::setenv("TMPDIR", folder.c_str(), 1);
  return folder;
}

void removeRunTemporaryFolder() {
  std::lock_guard<std::mutex> lock(folderMutex);
  removeFolderLocked();
}

bool sigpipeWasDefault() { return sigpipeDefault; }

void endBySigpipe() {
  removeRunTemporaryFolder();
  endBy(SIGPIPE);
}

}  // namespace qv::tool
