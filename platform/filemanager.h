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
// already there is success. Returns the error of the first step that failed.
std::optional<Error> createDirectory(const Path& path);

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

// Removes the item at the path and everything below it, never following a symbolic link. Folders
// that deny their owner reading, searching or writing are opened up first. Best effort: it goes on
// past failures and returns whether the item is gone.
bool removeItem(const Path& path);

// A folder left behind by a run that ended without cleaning up, claimed by this process: its lock
// is held, so no other run claims it too and no run can be using it.
struct ClaimedFolder {
  Path path;
  FolderLock lock;
};

// The folders inside `folder` that runs ended without removing: named `prefix` followed by
// `suffixLength` letters or digits, real folders (not links), owned by this process's effective
// user, and locked by nobody. `folderLock` must hold `folder`, so that no run is between making its
// own such folder and locking it. Each comes back locked. At most a few per call, so that many
// leftovers cost descriptors over several runs rather than at once.
std::vector<ClaimedFolder> claimAbandonedFolders(const FolderLock& folderLock, const Path& folder,
                                                 std::string_view prefix, size_t suffixLength);

// Removes a claimed folder with everything in it, provided its name still names the folder that
// was claimed. Best effort, like removeItem.
bool removeClaimedFolder(const ClaimedFolder& claimed);

}  // namespace qv
