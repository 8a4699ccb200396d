// quorvel-install: installs the application bundle it ships inside. One run, one pass, no arguments.

#include <utility>
#include <variant>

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

// Only std::bad_alloc can leave it (every alternative is checked before it is taken), and a run out
// of memory then ends as any process that runs out of memory does.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  using namespace qv::install;
  const Settings settings{QUORVEL_BUNDLE_ID, QUORVEL_SYSTEM_APPLICATIONS, QUORVEL_FLUSH_TO_DISK != 0};

  // Nothing on disk is touched until the destination has been chosen and inspected.
  auto checked = checkHost(argc, argv, settings.identifier);
  if (const int* status = std::get_if<int>(&checked)) return *status;
  const Host* host = &std::get<Host>(checked);
  if (otherInstanceIsRunning(host->identifier)) return kExitInstanceRunning;

  auto choice = chooseDestination(host->applicationName, settings.systemApplicationsFolder);
  if (!choice) return kExitFailed;
  auto record = inspectDestination(choice->destination, host->identifier);
  if (!record) return kExitFailed;

  InstallPlan plan{host->bundle, host->identifier, host->applicationName, std::move(*choice), std::move(*record)};
  auto staged = stageAndVerify(plan, platformStaging(settings.flushToDisk));
  if (const int* status = std::get_if<int>(&staged)) return *status;
  return swapIntoPlace(plan, std::get<StagedCopy>(staged), platformSwap(settings.flushToDisk));
}
