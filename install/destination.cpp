#include "install/destination.h"

#include <cerrno>

#include "install/report.h"
#include "platform/bundle.h"
#include "platform/error.h"
#include "platform/filemanager.h"
#include "platform/system.h"

namespace qv::install {

namespace {

class FileSystemProbe final : public DestinationProbe {
 public:
  int examine(const Path& path) const override {
    ItemStatus st;
    return lstatItem(path, &st);
  }
  std::optional<std::string> homeFolder() const override { return homeDirectory(); }
  bool isWritable(const Path& folder) const override { return isWritableFileAtPath(folder); }
};

}  // namespace

std::optional<DestinationChoice> applyDestinationRules(const std::string& applicationName,
                                                      const std::string& systemApplicationsFolder,
                                                      const DestinationProbe& probe) {
  Path systemFolder = *Path::fileURLWithPath(systemApplicationsFolder);
  Path systemDestination = systemFolder.appending(applicationName);
  if (probe.examine(systemDestination) != ENOENT) return DestinationChoice{systemFolder, systemDestination};

  auto home = probe.homeFolder();
  auto homeURL = home ? Path::fileURLWithPath(*home) : std::nullopt;
  if (homeURL) {
    Path userFolder = homeURL->appending("Applications");
    Path userDestination = userFolder.appending(applicationName);
    if (probe.examine(userDestination) == 0) return DestinationChoice{userFolder, userDestination};
    if (probe.isWritable(systemFolder)) return DestinationChoice{systemFolder, systemDestination};
    return DestinationChoice{userFolder, userDestination};
  }
  if (probe.isWritable(systemFolder)) return DestinationChoice{systemFolder, systemDestination};
  return std::nullopt;
}

std::optional<DestinationChoice> chooseDestination(const std::string& applicationName,
                                                  const std::string& systemApplicationsFolder) {
  auto choice = applyDestinationRules(applicationName, systemApplicationsFolder, FileSystemProbe());
  // The user folder is the one to take, but there is no home folder to put it in.
  if (!choice) reportFailure(posixError(ENOENT).description);
  return choice;
}

std::optional<DestinationRecord> inspectDestination(const Path& destination, const std::string& hostIdentifier) {
  ItemStatus st;
  int error = lstatItem(destination, &st);
  if (error == ENOENT) return DestinationRecord{};
  if (error != 0) {
    reportFailure(kMessageCannotExamineDestination);
    return std::nullopt;
  }
  // A link is an item of its own here, wherever it points.
  if ((st.mode & kFileTypeMask) != kFileTypeDirectory) {
    reportFailure(kMessageDestinationOccupied);
    return std::nullopt;
  }
  auto bundle = Bundle::bundleWithURL(destination);
  auto identifier = bundle ? bundle->bundleIdentifier() : std::nullopt;
  if (!identifier || *identifier != hostIdentifier) {
    reportFailure(kMessageDestinationOccupied);
    return std::nullopt;
  }
  return DestinationRecord{true, st.device, st.inode};
}

}  // namespace qv::install
