#include "install/stage.h"

#include <cerrno>

#include "install/report.h"
#include "platform/error.h"
#include "platform/filemanager.h"

namespace qv::install {

// Only the first step exists so far: the destination folder is made; staging itself is not there
// yet, so the run ends with an input/output error instead of pretending to have staged anything.
std::variant<StagedCopy, int> stageAndVerify(const Path& hostBundle, const Path& destinationFolder,
                                             const std::string& applicationName) {
  (void)hostBundle;
  (void)applicationName;
  if (auto error = createDirectory(destinationFolder)) {
    failed(error->description);
    return kExitFailed;
  }
  failed(posixError(EIO).description);
  return kExitFailed;
}

}  // namespace qv::install
