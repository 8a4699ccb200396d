// The file operations the install phases need: write access, folder creation, recursive copy and
// recursive removal. None of them ever follows a symbolic link inside a tree.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/path.h"
#include "platform/system.h"

namespace qv {

// Whether this process may write into the item at the path (access(2) with W_OK).
bool isWritableFileAtPath(const Path& path);

// Creates the folder and any missing folders above it, with default permissions. A folder that is
// already there is success. Otherwise the error of the first step that failed.
Result<void> createDirectory(const Path& path);

// Copies the folder at `from` to `to`, which must not exist yet, recursively: folders, regular files
// (cloned where the file system can, else copied in the kernel, else read and written), symbolic
// links as links with the same target text. The top item must be a real folder, never reached
// through a link at its own name (ENOTDIR otherwise). Access and modification times and `user.*`
// extended attributes are kept wherever Linux can hold them, and mode bits with two exceptions: the
// copy belongs to the user who runs it, so set-user-ID and set-group-ID bits go unless the copy's
// owner and group are the source's, and no item of the copy is writable by group or others.
// Folder modes and times are applied after their contents. Any other kind of item (FIFO, socket,
// device) is an error. There is no limit on depth, and a low descriptor limit slows the copy down
// instead of failing it. On failure nothing is left at `to`.
std::optional<Error> copyItem(const Path& from, const Path& to);
// The same into the held folder, under `name`: the copy lands in that very folder, whatever its
// name in its parent has become meanwhile.
std::optional<Error> copyItem(const Path& from, const HeldFolder& into, const std::string& name);

// Removes the item at the path and everything below it, never following a symbolic link and never
// entering another mount. Folders that deny their owner reading, searching or writing are opened up
// first. Best effort: it goes on past failures and returns whether the item is gone.
bool removeItem(const Path& path);

// Removes a folder held open: everything in it (on the same terms as removeItem), then the folder
// itself from `parent` when `name` still names it there. Another item given that name meanwhile
// is left alone, and so is an empty folder that was renamed away. Returns whether the folder held
// is empty and gone from `name`.
bool removeHeldFolder(const HeldFolder& parent, const std::string& name, const HeldFolder& folder);

// ---- staging folders and the proof of their origin ----
//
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
bool removeClaimedFolder(const HeldFolder& folder, const ClaimedFolder& claimed);

}  // namespace qv
