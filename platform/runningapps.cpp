#include "platform/runningapps.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>

#include "platform/bundle.h"
#include "platform/system.h"

namespace qv {

namespace {

// "X/Contents/MacOS/NAME" -> X and NAME; none for any other shape.
bool splitMainExecutable(const std::string& exe, std::string* bundle, std::string* name) {
  static const std::string kMiddle = "/Contents/MacOS/";
  if (exe.empty() || exe.front() != '/') return false;
  size_t slash = exe.rfind('/');
  if (slash == std::string::npos || slash + 1 >= exe.size()) return false;
  size_t start = slash + 1 - kMiddle.size();
  if (slash + 1 < kMiddle.size() || exe.compare(start, kMiddle.size(), kMiddle) != 0) return false;
  if (start == 0) return false;  // X would be "/"
  *bundle = exe.substr(0, start);
  *name = exe.substr(slash + 1);
  return true;
}

}  // namespace

std::vector<RunningApplication> runningApplicationsWithBundleIdentifier(const std::string& bundleIdentifier) {
  std::vector<int> pids;
  if (DIR* proc = ::opendir("/proc")) {
    while (struct dirent* e = ::readdir(proc)) {
      const char* s = e->d_name;
      if (!*s || !std::all_of(s, s + std::char_traits<char>::length(s), [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      long pid = std::strtol(s, nullptr, 10);
      if (pid > 0 && pid <= 0x7fffffff) pids.push_back(static_cast<int>(pid));
    }
    ::closedir(proc);
  }
  std::sort(pids.begin(), pids.end());

  // Many processes can run from one bundle; each bundle's Info.plist is read once per scan.
  std::map<std::pair<std::string, std::string>, bool> matches;
  std::vector<RunningApplication> out;
  for (int pid : pids) {
    auto exe = readSymbolicLink("/proc/" + std::to_string(pid) + "/exe");
    if (!exe) continue;
    std::string bundlePath, name;
    if (!splitMainExecutable(*exe, &bundlePath, &name)) continue;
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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ESRCH;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return n == 0 || errno == ESRCH;  // the process went away while being read
  std::string stat(buf, static_cast<size_t>(n));
  // The name in brackets may hold anything, ")" included; the state follows the last ")".
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  char state = stat[close + 2];
  return state == 'Z' || state == 'X' || state == 'x';
}

}  // namespace qv
