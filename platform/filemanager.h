// The file operations the install phases need: write access, folder creation, recursive copy and
// recursive removal. None of them ever follows a symbolic link inside a tree.
#pragma once

#include <optional>

#include "platform/error.h"
#include "platform/path.h"

namespace qv {

// Whether this process may write into the item at the path (access(2) with W_OK).
bool isWritableFileAtPath(const Path& path);

// Creates the folder and any missing folders above it, with default permissions. A folder that is
// already there is success. Returns the error of the first step that failed.
std::optional<Error> createDirectory(const Path& path);

// Copies the item at `from` to `to`, which must not exist yet, recursively: folders, regular files
// (cloned where the file system can, else copied in the kernel, else read and written), symbolic
// links as links with the same target text. Mode bits, access and modification times and `user.*`
// extended attributes are kept wherever Linux can hold them; folder modes and times are applied
// after their contents. Any other kind of item (FIFO, socket, device) is an error. On failure
// nothing is left at `to`.
std::optional<Error> copyItem(const Path& from, const Path& to);

// Removes the item at the path and everything below it, never following a symbolic link. Folders
// that deny their owner reading, searching or writing are opened up first. Best effort: it goes on
// past failures and returns whether the item is gone.
bool removeItem(const Path& path);

}  // namespace qv
