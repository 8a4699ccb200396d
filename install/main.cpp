// quorvel-install: installs the application bundle it ships inside. One run, one pass, no arguments.

#include <utility>

#include "install/config.h"
#include "install/destination.h"
#include "install/guard.h"
#include "install/host.h"
#include "install/report.h"
#include "install/stage.h"
#include "install/swap.h"

#ifndef QUORVEL_BUNDLE_ID
#error "QUORVEL_BUNDLE_ID must be defined by the build"
#endif
#ifndef QUORVEL_SYSTEM_APPLICATIONS
#error "QUORVEL_SYSTEM_APPLICATIONS must be defined by the build"
#endif
#ifndef QUORVEL_FLUSH_TO_DISK
#define QUORVEL_FLUSH_TO_DISK 1
#endif

static_assert(QUORVEL_SYSTEM_APPLICATIONS[0] == '/', "the system folder must be an absolute path");

namespace {

using namespace qv::install;

// The phases in their order; the first that fails ends the run, having undone what it made.
// Nothing on disk is touched until the destination has been chosen and inspected.
qv::Result<void, Failure> runPhases(int argc, const char* const* argv, const Settings& settings) {
  Host host = QV_TRY(checkHost(argc, argv, settings.identifier));
  if (otherInstanceIsRunning(host.identifier)) return instanceRunning();

  DestinationChoice choice = QV_TRY(chooseDestination(host.applicationName, settings.systemApplicationsFolder));
  DestinationRecord record = QV_TRY(inspectDestination(choice, host.applicationName, host.identifier));

  InstallPlan plan{host.bundle, host.identifier, host.applicationName, std::move(choice), std::move(record)};
  StagedCopy staged = QV_TRY(stageAndVerify(plan, platformStaging(settings.flushToDisk)));
  return swapIntoPlace(plan, staged, platformSwap(settings.flushToDisk));
}

}  // namespace

// Only std::bad_alloc can leave it (every alternative is checked before it is taken), and a run out
// of memory then ends as any process that runs out of memory does.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  const Settings settings{QUORVEL_BUNDLE_ID, QUORVEL_SYSTEM_APPLICATIONS, QUORVEL_FLUSH_TO_DISK != 0};
  qv::Result<void, Failure> outcome = runPhases(argc, argv, settings);
  if (outcome) return kExitInstalled;
  // The one place a run's failure is told.
  const Failure& failure = outcome.error();
  if (failure.message) failed(*failure.message);
  return failure.status;
}
