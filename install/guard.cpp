#include "install/guard.h"

#include "platform/process.h"
#include "platform/runningapps.h"

namespace qv::install {

bool otherInstanceIsRunning(const std::string& identifier) {
  for (const RunningApplication& app : runningApplicationsWithBundleIdentifier(identifier)) {
    // Asked afresh each time: if the parent exits during the walk, the tool is re-parented, and the
    // copy that started it must not keep its exception.
    if (app.processIdentifier == parentProcessIdentifier()) continue;
    if (isTerminated(app.processIdentifier)) continue;
    return true;
  }
  return false;
}

}  // namespace qv::install
