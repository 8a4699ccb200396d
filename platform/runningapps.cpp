#include "platform/runningapps.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <map>
#include <optional>
#include <string_view>

#include "base/dir.h"
#include "base/fd.h"
#include "base/link.h"
#include "codesign/bundle_layout.h"
#include "codesign/describe.h"
#include "platform/bundle.h"
#include "platform/items.h"

namespace qv {

namespace {

// The real user id of the process (the first of the "Uid:" line of /proc/PID/status); none when
// the process cannot be read.
std::optional<uid_t> realUserOf(int pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/status";
  base::ScopedFd fd(base::retryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) return std::nullopt;
  char buf[4096];
  ssize_t n = base::retryOnEintr([&] { return ::read(fd.get(), buf, sizeof buf - 1); });
  if (n <= 0) return std::nullopt;
  std::string status(buf, static_cast<size_t>(n));
  size_t at = status.find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  at += 5;
  while (at < status.size() && (status[at] == '\t' || status[at] == ' ')) ++at;
  size_t end = at;
  while (end < status.size() && status[end] >= '0' && status[end] <= '9') ++end;
  if (end == at || end - at > 10) return std::nullopt;
  unsigned long value = std::strtoul(status.substr(at, end - at).c_str(), nullptr, 10);
  if (value > 0xFFFFFFFFul) return std::nullopt;
  return static_cast<uid_t>(value);
}

// The identifier the process's executable was signed with, read through the process's own
// reference to it (/proc/PID/exe reaches the file even once it is deleted): what tells which
// application a process runs once its executable is gone from its path. None when unsigned or
// unreadable.
std::optional<std::string> signingIdentifierOf(int pid) {
  try {
    cs::SignatureFacts facts = cs::describeCode("/proc/" + std::to_string(pid) + "/exe");
    if (facts.architectures.empty() || !facts.isSigned()) return std::nullopt;
    return facts.primary().identifier;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::vector<RunningApplication> runningApplicationsWithBundleIdentifier(const std::string& bundleIdentifier) {
  // A /proc that cannot be listed (or only in part) gives the processes that could be seen.
  std::vector<int> pids;
  (void)base::visitDirectory("/proc", false, [&](base::DirectoryEntry&& e) {
    const std::string& s = e.name;
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return;
    long pid = std::strtol(s.c_str(), nullptr, 10);
    if (pid > 0 && pid <= 0x7fffffff) pids.push_back(static_cast<int>(pid));
  });
  std::sort(pids.begin(), pids.end());

  // Many processes can run from one bundle; each bundle's Info.plist is read once per scan.
  std::map<std::pair<std::string, std::string>, bool> matches;
  std::vector<RunningApplication> out;
  const uid_t user = ::getuid();
  for (int pid : pids) {
    // The user's own session only: another user's process is no instance of this user's
    // application, whatever it runs.
    if (auto owner = realUserOf(pid); !owner || *owner != user) continue;
    auto exe = base::readSymbolicLink("/proc/" + std::to_string(pid) + "/exe");
    if (!exe) continue;
    // An executable deleted or replaced since it started (an earlier copy swapped away while it
    // still runs) is named with this mark after its last path; the process runs on all the same.
    static constexpr std::string_view kDeleted = " (deleted)";
    const bool deleted =
        exe->size() > kDeleted.size() && exe->compare(exe->size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0;
    if (deleted) exe->resize(exe->size() - kDeleted.size());
    // The kernel gives an absolute path; anything else is no bundle's executable.
    if (exe->empty() || exe->front() != '/') continue;
    auto split = cs::splitMainExecutablePath(*exe);
    if (!split) continue;
    const std::string &bundlePath = split->bundle, &name = split->name;
    // Once the executable is deleted its old path is only a name, free for anybody who may write
    // the folder around it to put another bundle at; the file the process runs can still be read
    // through its own reference, and its signature says which application it is.
    if (deleted) {
      if (signingIdentifierOf(pid) == bundleIdentifier) out.push_back(RunningApplication{pid});
      continue;
    }
    auto key = std::make_pair(bundlePath, name);
    auto it = matches.find(key);
    if (it == matches.end()) {
      bool match = false;
      if (auto url = Path::fileURLWithPath(bundlePath)) {
        if (auto bundle = Bundle::bundleWithURL(*url)) {
          InfoValue executable = bundle->infoValue("CFBundleExecutable");
          auto identifier = bundle->bundleIdentifier();
          match = executable.kind == InfoValue::Kind::string && executable.text == name && identifier &&
                  *identifier == bundleIdentifier;
        }
      }
      it = matches.emplace(key, match).first;
    }
    if (it->second) out.push_back(RunningApplication{pid});
  }
  return out;
}

bool isTerminated(int processIdentifier) {
  std::string path = "/proc/" + std::to_string(processIdentifier) + "/stat";
  base::ScopedFd fd(base::retryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) return errno == ENOENT || errno == ESRCH;
  char buf[1024];
  ssize_t n = base::retryOnEintr([&] { return ::read(fd.get(), buf, sizeof buf - 1); });
  if (n <= 0) return n == 0 || errno == ESRCH;  // the process went away while being read
  std::string stat(buf, static_cast<size_t>(n));
  // The name in brackets may hold anything, ")" included; the state follows the last ")".
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  char state = stat[close + 2];
  return state == 'Z' || state == 'X' || state == 'x';
}

}  // namespace qv
