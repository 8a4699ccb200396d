#include "cleanup.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/fd.h"
#include "base/item.h"
#include "base/tree.h"
#include "write_gate.h"

namespace qv::tool {

namespace {

std::mutex folderMutex;
std::string folder;   // guarded by folderMutex
pid_t guardian = -1;  // guarded by folderMutex
int lifeline = -1;    // guarded by folderMutex: the pipe whose close tells the guardian the run is over
bool sigpipeDefault = false;
sigset_t handled;

constexpr char kTemplateName[] = "/quorvel-codesign-run-XXXXXX";
constexpr char kInnerTemplateName[] = "/quorvel-codesign-XXXXXX";

void removeFolderLocked() {
  // Best effort: whatever cannot go is left for the guardian, which tries again once the run is gone.
  if (!folder.empty()) (void)base::removeTreeByPath(folder);
  folder.clear();
}

void releaseGuardianLocked() {
  if (guardian < 0) return;
  ::close(std::exchange(lifeline, -1));
  int status = 0;
  (void)base::retryOnEintr([&] { return ::waitpid(guardian, &status, 0); });
  guardian = -1;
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
  // Held until the process ends: no other thread makes a new folder once this one is going.
  folderMutex.lock();
  closeWrites();
  removeFolderLocked();
  endBy(sig);
}

bool writeAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = base::retryOnEintr([&] { return ::write(fd, p, size); });
    if (n <= 0) return false;
    p += n;
    size -= size_t(n);
  }
  return true;
}

// The guardian: makes the folder, says which (or why not) on `reply`, then waits for the run's
// end on `life` and removes the folder if the name still names the one it made. It is a copy of
// the run made by fork, so it calls nothing that another thread of the run could have held a
// lock of at that moment, besides the allocator, which fork leaves usable.
[[noreturn]] void guard(int life, int reply, std::string templ) {
  ::setsid();  // out of the run's process group: what ends the group does not end the guardian
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP && sig != SIGCHLD) ::signal(sig, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
  }
  // Standard error stays: see cleanup.h. Every other descriptor of the run goes.
  if (::dup2(life, 3) < 0 || ::dup2(reply, 4) < 0) ::_exit(1);
  ::syscall(SYS_close_range, 5U, ~0U, 0U);
  int e = ::mkdtemp(templ.data()) ? 0 : errno;
  struct stat made {};
  if (e == 0 && ::lstat(templ.c_str(), &made) != 0) e = errno;
  const bool told = writeAll(4, &e, sizeof e) && (e != 0 || writeAll(4, templ.data(), templ.size()));
  ::close(4);
  if (e != 0) ::_exit(1);
  char byte;
  while (base::retryOnEintr([&] { return ::read(3, &byte, 1); }) > 0) {
  }
  struct stat now {};
  if (::lstat(templ.c_str(), &now) == 0 && base::sameItem(now, made)) (void)base::removeTreeByPath(templ);
  ::_exit(told ? 0 : 1);
}

// Makes the folder through a guardian; false when no guardian could be made (the caller then
// makes the folder itself). Throws when the guardian could not make the folder.
bool makeGuardedFolderLocked(const std::string& templ, const std::string& parent) {
  int life[2], reply[2];
  if (::pipe2(life, O_CLOEXEC) != 0) return false;
  if (::pipe2(reply, O_CLOEXEC) != 0) {
    ::close(life[0]);
    ::close(life[1]);
    return false;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(life[1]);
    ::close(reply[0]);
    guard(life[0], reply[1], templ);
  }
  ::close(life[0]);
  ::close(reply[1]);
  if (pid < 0) {
    ::close(life[1]);
    ::close(reply[0]);
    return false;
  }
  std::string answer;
  char buf[512];
  for (;;) {
    const ssize_t n = base::retryOnEintr([&] { return ::read(reply[0], buf, sizeof buf); });
    if (n <= 0) break;
    answer.append(buf, size_t(n));
  }
  ::close(reply[0]);
  guardian = pid;
  lifeline = life[1];
  int e = EIO;
  if (answer.size() >= sizeof e) std::memcpy(&e, answer.data(), sizeof e);
  if (e != 0 || answer.size() <= sizeof e) {
    releaseGuardianLocked();
    throw std::runtime_error("cannot make a temporary folder in " + parent + ": " + std::strerror(e ? e : EIO));
  }
  folder = answer.substr(sizeof e);
  return true;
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
  std::string templ = std::string(real) + kTemplateName;
  if (makeGuardedFolderLocked(templ, parent)) return folder;
  if (!::mkdtemp(templ.data()))
    throw std::runtime_error("cannot make a temporary folder in " + parent + ": " + std::strerror(errno));
  folder = templ;
  return folder;
}

base::SysResult<std::string> makePrivateFolderIn(const std::string& parent) {
  char real[PATH_MAX];
  if (!::realpath(parent.c_str(), real)) return base::SysError::fromErrno("realpath");
  std::string templ = std::string(real) + kInnerTemplateName;
  WritePermit permit;
  if (!::mkdtemp(templ.data())) return base::SysError::fromErrno("mkdtemp");
  return templ;
}

void removeRunTemporaryFolder() {
  std::lock_guard<std::mutex> lock(folderMutex);
  removeFolderLocked();
  releaseGuardianLocked();
}

bool sigpipeWasDefault() { return sigpipeDefault; }

void endBySigpipe() {
  removeRunTemporaryFolder();
  endBy(SIGPIPE);
}

}  // namespace qv::tool
