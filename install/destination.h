// Where the application goes, and whether what stands there may be replaced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/path.h"
#include "platform/system.h"

namespace qv::install {

struct DestinationChoice {
  Path folder;       // the Applications folder chosen
  Path destination;  // folder + application name
};

// Whether the destination existed when inspected and, if so, which item it was. The item is held
// from the inspection on, so that its inode number cannot pass to an item made in its place
// meanwhile (a file system may hand a freed number out again at once): the numbers still matching
// before the swap then means the very item inspected is still there.
struct DestinationRecord {
  bool existed = false;
  uint64_t device = 0;  // st_dev, full width
  uint64_t inode = 0;   // st_ino, full width
  HeldItem item;
};

// Applies the four rules between the system folder (an absolute path, the build's choice) and the
// user's own Applications folder. None only when the user folder is the one to take and no home
// folder can be found (reported through `failed`; the run ends with status 20).
std::optional<DestinationChoice> chooseDestination(const std::string& applicationName,
                                                  const std::string& systemApplicationsFolder);

// Examines the destination. None when it cannot be examined or holds anything but an earlier copy of
// this application (reported through `failed`; the run ends with status 20).
std::optional<DestinationRecord> inspectDestination(const Path& destination, const std::string& hostIdentifier);

}  // namespace qv::install
