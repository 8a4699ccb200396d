// Where the application goes, and whether what stands there may be replaced.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "install/report.h"
#include "platform/items.h"
#include "platform/path.h"

namespace qv::install {

struct DestinationChoice {
  Path folder;       // the Applications folder chosen
  Path destination;  // folder + application name
};

// Whether the destination existed when inspected and, if so, which item it was. The item is held
// from the inspection on, so that its inode number cannot pass to an item made in its place
// meanwhile (a file system may hand a freed number out again at once): the numbers still matching
// before the swap then means the very item inspected is still there.
// The folder it stands in is held too, when it existed, so that the staging and the swap happen in
// the folder inspected, whatever its path names by then.
struct DestinationRecord {
  bool existed = false;
  uint64_t device = 0;  // st_dev, full width
  uint64_t inode = 0;   // st_ino, full width
  HeldItem item;
  HeldFolder folder;  // not held when the folder did not exist yet: staging makes it
};

// What the destination rules ask of the system, as plain operations. Each question is asked only
// when a rule needs its answer, in the order the rules stand. The installer's answers come from the
// file system (fileSystemProbe); tests answer themselves.
struct DestinationProbe {
  // lstat of the path: 0 when an item is there (a symbolic link counts, wherever it points), else
  // the errno value.
  std::function<int(const Path&)> examine;
  // The user's home folder, an absolute path; none when there is none.
  std::function<std::optional<std::string>()> homeFolder;
  // Whether this process may write into the folder.
  std::function<bool(const Path&)> isWritable;
};

// The probe that asks the file system through platform/.
DestinationProbe fileSystemProbe();

// Chooses between the system folder (an absolute path, the build's choice) and the user's own
// Applications folder (home + "/Applications"), first rule that holds:
//  1. Anything at the system destination, or an error that keeps us from knowing whether anything
//     is there: the system folder. An earlier copy there is updated where it is; anything else is
//     refused by the inspection that follows, never silently passed over for the user folder.
//  2. An item at the user destination: the user folder, so an earlier copy there is updated in place.
//  3. A system folder this process may write into: the system folder.
//  4. Otherwise the user folder, made when staging starts if it is missing.
// Without a home folder there is no user folder: none when the system folder is not writable.
std::optional<DestinationChoice> applyDestinationRules(const std::string& applicationName,
                                                       const std::string& systemApplicationsFolder,
                                                       const DestinationProbe& probe);

// The rules above, asked of the file system unless a test hands in its own probe. Fails only when
// the user folder is the one to take and no home folder can be found (status 20, ENOENT's line).
Result<DestinationChoice, Failure> chooseDestination(const std::string& applicationName,
                                                     const std::string& systemApplicationsFolder,
                                                     const DestinationProbe& probe = fileSystemProbe());

// Examines the destination chosen: the item `applicationName` names in the chosen folder. Fails
// (status 20) when it cannot be examined or holds anything but an earlier copy of this application.
Result<DestinationRecord, Failure> inspectDestination(const DestinationChoice& choice, const std::string& applicationName,
                                                      const std::string& identifier);

}  // namespace qv::install
