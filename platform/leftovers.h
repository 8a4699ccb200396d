// Staging folders and the proof of their origin.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/items.h"
#include "platform/locks.h"

namespace qv {

// A folder a run makes for its own use (with mkdtemp) is taken into use by adoptNewFolder, which
// locks it and writes into it, first of all, a mark of origin: a file of the run's user that names
// the folder's own device and inode numbers. Nobody but that user (or root) can write into such a
// folder, and a copy of the folder is another inode, so a folder that carries a matching mark was
// made by a run of this user in this very place. Only such a folder is ever removed as a leftover.

// Takes the folder just made under `name` in `parent` as this run's own: opens it (never through a
// link, never onto another mount), accepts it only as an empty folder of this process's effective
// user, locks it and marks it. The lock held, else the error (its code the errno value); then the
// folder made is gone again when it can be told apart (an empty folder still at the name), and
// anything else found at the name is left alone.
Result<FolderLock> adoptNewFolder(const HeldFolder& parent, const std::string& name);

// Takes back the mark adoptNewFolder wrote into the folder the lock holds, for a run that finds in
// its own folder something it did not put there: a folder without the mark is never taken for a
// leftover, so nothing in it is removed by a later run. Success also when there was no mark.
Result<void> unmarkFolder(const FolderLock& lock);

// A folder left behind by a run that ended without cleaning up, claimed by this process: its lock
// is held, so no other run claims it too and no run can be using it.
struct ClaimedFolder {
  std::string name;  // in the folder searched
  FolderLock lock;
};

// The folders inside the folder `folderLock` holds that runs of this user ended without removing:
// named `prefix` followed by `suffixLength` letters or digits, real folders (not links) on the
// folder's own mount, owned by this process's effective user, marked by adoptNewFolder, and locked
// by nobody. `folderLock` must hold the folder, so that no run is between making its own such
// folder and marking it. Each comes back locked. At most a few per call, so that many leftovers
// cost descriptors over several runs rather than at once. An unmarked folder that is otherwise
// such a leftover (a run killed between making and marking it) is removed at once when it is
// empty, and never when it is not: that is all anybody who could rename a folder into the folder
// searched could do to it themselves.
std::vector<ClaimedFolder> claimAbandonedFolders(const FolderLock& folderLock, std::string_view prefix,
                                                 size_t suffixLength);

// Removes a claimed folder with everything in it, as removeHeldFolder does. Best effort.
Result<void> removeClaimedFolder(const HeldFolder& folder, const ClaimedFolder& claimed);

}  // namespace qv
