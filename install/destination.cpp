#include "install/destination.h"

#include <cerrno>
#include <utility>

#include "install/report.h"
#include "platform/bundle.h"
#include "platform/error.h"
#include "platform/filemanager.h"
#include "platform/system.h"

namespace qv::install {

std::optional<DestinationChoice> chooseDestination(const std::string& applicationName,
                                                  const std::string& systemApplicationsFolder) {
  Path systemFolder = *Path::fileURLWithPath(systemApplicationsFolder);
  Path systemDestination = systemFolder.appending(applicationName);
  ItemStatus st;
  // Rule 1: anything at the system destination, or anything that keeps us from knowing.
  if (lstatItem(systemDestination, &st) != ENOENT) return DestinationChoice{systemFolder, systemDestination};

  auto home = homeDirectory();
  auto homeURL = home ? Path::fileURLWithPath(*home) : std::nullopt;
  if (homeURL) {
    Path userFolder = homeURL->appending("Applications");
    Path userDestination = userFolder.appending(applicationName);
    // Rule 2: an earlier copy in the user's folder is updated where it is.
    if (lstatItem(userDestination, &st) == 0) return DestinationChoice{userFolder, userDestination};
    // Rule 3, then rule 4.
    if (isWritableFileAtPath(systemFolder)) return DestinationChoice{systemFolder, systemDestination};
    return DestinationChoice{userFolder, userDestination};
  }
  if (isWritableFileAtPath(systemFolder)) return DestinationChoice{systemFolder, systemDestination};
  // The user folder is the one to take, but there is no home folder to put it in.
  failed(posixError(ENOENT).description);
  return std::nullopt;
}

std::optional<DestinationRecord> inspectDestination(const Path& destination, const std::string& hostIdentifier) {
  ItemStatus st;
  HeldItem item;
  int error = lstatAndHoldItem(destination, &st, &item);
  if (error == ENOENT) return DestinationRecord{};
  if (error != 0) {
    failed(kMessageCannotExamineDestination);
    return std::nullopt;
  }
  // A link is an item of its own here, wherever it points.
  if ((st.mode & kFileTypeMask) != kFileTypeDirectory) {
    failed(kMessageDestinationOccupied);
    return std::nullopt;
  }
  auto bundle = Bundle::bundleWithURL(destination);
  auto identifier = bundle ? bundle->bundleIdentifier() : std::nullopt;
  if (!identifier || *identifier != hostIdentifier) {
    failed(kMessageDestinationOccupied);
    return std::nullopt;
  }
  return DestinationRecord{true, st.device, st.inode, std::move(item)};
}

}  // namespace qv::install
