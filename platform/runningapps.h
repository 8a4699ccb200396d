// Running applications by bundle identifier, found by one scan of /proc.
#pragma once

#include <string>
#include <vector>

namespace qv {

struct RunningApplication {
  int processIdentifier = 0;
};

// The processes whose executable (/proc/PID/exe) is the main executable of a bundle with this
// identifier: X/Contents/MacOS/NAME, where X's Info.plist names NAME as CFBundleExecutable and
// carries the identifier, compared exactly. In ascending process-id order. Processes that cannot be
// inspected are left out; an unreadable /proc gives an empty list.
std::vector<RunningApplication> runningApplicationsWithBundleIdentifier(const std::string& bundleIdentifier);

// Whether the process has terminated: it is gone, or it is a zombie. Asked afresh on every call.
bool isTerminated(int processIdentifier);

}  // namespace qv
