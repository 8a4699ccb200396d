// quorvel-install: installs the application bundle it ships inside. One run, one pass, no arguments.

#include <variant>

#include "install/destination.h"
#include "install/guard.h"
#include "install/host.h"
#include "install/report.h"
#include "install/stage.h"
#include "install/swap.h"

int main(int argc, char** argv) {
  using namespace qv::install;

  // Nothing on disk is touched until the destination has been chosen and inspected.
  auto checked = checkHost(argc, argv);
  if (const int* status = std::get_if<int>(&checked)) return *status;
  const Host* host = &std::get<Host>(checked);
  if (otherInstanceIsRunning(host->identifier)) return kExitInstanceRunning;

  auto choice = chooseDestination(host->applicationName);
  if (!choice) return kExitFailed;
  auto record = inspectDestination(choice->destination, host->identifier);
  if (!record) return kExitFailed;

  auto staged = stageAndVerify(host->bundle, choice->folder, host->applicationName);
  if (const int* status = std::get_if<int>(&staged)) return *status;
  const StagedCopy& copy = std::get<StagedCopy>(staged);
  return swapIntoPlace(host->identifier, choice->destination, *record, copy.stagingDirectory, copy.stagedBundle);
}
