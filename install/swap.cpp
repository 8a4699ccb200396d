#include "install/swap.h"

#include <cerrno>

#include "install/report.h"
#include "platform/error.h"
#include "platform/filemanager.h"

namespace qv::install {

// Not built yet: nothing is moved; the staging directory is removed and the run fails.
int swapIntoPlace(const std::string& hostIdentifier, const Path& destination, const DestinationRecord& record,
                  const Path& stagingDirectory, const Path& stagedBundle) {
  (void)hostIdentifier;
  (void)destination;
  (void)record;
  (void)stagedBundle;
  removeItem(stagingDirectory);
  failed(posixError(EIO).description);
  return kExitFailed;
}

}  // namespace qv::install
