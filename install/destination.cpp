/*
 * Picks the Applications folder the bundle goes into, then checks what already stands at the
 * destination. applyDestinationRules asks the probe its questions in rule order, and
 * chooseDestination turns no choice into a failure. inspectDestination holds the chosen folder and
 * item, accepts only a directory carrying the expected identifier, and records its device and
 * inode.
 */
#include "install/destination.h"

#include <cerrno>
#include <utility>

#include "install/report.h"
#include "platform/bundle.h"
#include "platform/error.h"
#include "platform/items.h"

namespace qv::install {

DestinationProbe fileSystemProbe() {
  return DestinationProbe{
      [](const Path& path) {
        ItemStatus st;
        // Only the returned code is used; the status it fills in is dropped.
        return lstatItem(path, &st);
      },
      [] { return homeDirectory(); },
      [](const Path& folder) { return isWritableFileAtPath(folder); },
  };
}

std::optional<DestinationChoice> applyDestinationRules(const std::string& applicationName,
                                                       const std::string& systemApplicationsFolder,
                                                       const DestinationProbe& probe) {
  Path systemFolder = *Path::fileURLWithPath(systemApplicationsFolder);
  Path systemDestination = systemFolder.appending(applicationName);
  // Any code but ENOENT, a permission error included, keeps the system folder rather than falling
  // through to the user folder.
  if (probe.examine(systemDestination) != ENOENT) return DestinationChoice{systemFolder, systemDestination};

  auto home = probe.homeFolder();
  // A home folder that cannot be made a file URL counts as no home folder, leaving only the last
  // rule.
  auto homeURL = home ? Path::fileURLWithPath(*home) : std::nullopt;
  if (homeURL) {
    Path userFolder = homeURL->appending("Applications");
    Path userDestination = userFolder.appending(applicationName);
    // Here only 0 counts: an error examining the user destination does not pin the choice, unlike
    // at the system one.
    if (probe.examine(userDestination) == 0) return DestinationChoice{userFolder, userDestination};
    if (probe.isWritable(systemFolder)) return DestinationChoice{systemFolder, systemDestination};
    // The user folder may not exist yet; inspection then sees ENOENT and staging makes it.
    return DestinationChoice{userFolder, userDestination};
  }
  if (probe.isWritable(systemFolder)) return DestinationChoice{systemFolder, systemDestination};
  return std::nullopt;
}

Result<DestinationChoice, Failure> chooseDestination(const std::string& applicationName,
                                                     const std::string& systemApplicationsFolder,
                                                     const DestinationProbe& probe) {
  auto choice = applyDestinationRules(applicationName, systemApplicationsFolder, probe);
  // The user folder is the one to take, but there is no home folder to put it in.
  if (!choice) return failure(posixError(ENOENT).description);
  return std::move(*choice);
}

Result<DestinationRecord, Failure> inspectDestination(const DestinationChoice& choice, const std::string& applicationName,
                                                      const std::string& identifier) {
  DestinationRecord record;
  Result<HeldFolder> folder = openFolder(choice.folder);
  // No folder yet, so nothing in it: staging makes the folder.
  if (!folder && folder.error().code == ENOENT) return record;
  if (!folder) return failure(kMessageCannotExamineDestination);
  record.folder = folder.releaseValue();
  Result<ExaminedItem> examined = lstatAndHoldItemIn(record.folder, applicationName);
  // An absent item leaves existed false, but the folder stays held for staging.
  if (!examined && examined.error().code == ENOENT) return record;
  if (!examined) return failure(kMessageCannotExamineDestination);
  const ItemStatus st = examined->status;
  record.item = std::move(examined->item);
  // A link is an item of its own here, wherever it points.
  if ((st.mode & kFileTypeMask) != kFileTypeDirectory) return failure(kMessageDestinationOccupied);
  // Read through the hold, so that the identifier is the very item's whose numbers were taken.
  auto bundle = Bundle::bundleWithURL(record.item.path());
  if (!bundle || bundle->bundleIdentifier() != identifier) return failure(kMessageDestinationOccupied);
  record.existed = true;
  // These numbers, together with the held item, let the swap confirm the same item is still there.
  record.device = st.device;
  record.inode = st.inode;
  return record;
}

}  // namespace qv::install
