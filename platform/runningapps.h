// Running applications by bundle identifier, found by one scan of /proc.
#pragma once

#include <string>
#include <vector>

namespace qv {

struct RunningApplication {
  int processIdentifier = 0;
};

// The processes of this user's session (their real user id is this process's) whose executable
// (/proc/PID/exe) is the main executable of a bundle with this identifier: X/Contents/MacOS/NAME,
// where X's Info.plist names NAME as CFBundleExecutable and carries the identifier, compared
// exactly. A process whose executable was deleted or replaced since it started still counts when
// that executable itself was signed with the identifier (read through the process's own reference
// to the file); whatever stands at its old path by now is not asked. In ascending process-id
// order. Processes that cannot be inspected are left out; an unreadable /proc gives an empty list.
std::vector<RunningApplication> runningApplicationsWithBundleIdentifier(const std::string& bundleIdentifier);

// Whether the process has terminated: it is gone, or it is a zombie. Asked afresh on every call.
bool isTerminated(int processIdentifier);

}  // namespace qv
