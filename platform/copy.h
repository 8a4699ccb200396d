// Making folders and copying a folder tree. Never follows a symbolic link inside a tree.
#pragma once

#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/items.h"
#include "platform/path.h"

namespace qv {

// Creates the folder and any missing folders above it, with default permissions. A folder that is
// already there is success. Otherwise the error of the first step that failed.
Result<void> createDirectory(const Path& path);

// Copies the folder at `from` to `name` in `into`, which must not exist yet, recursively: folders, regular files
// (cloned where the file system can, else copied in the kernel, else read and written), symbolic
// links as links with the same target text. The top item must be a real folder, never reached
// through a link at its own name (ENOTDIR otherwise). Access and modification times and `user.*`
// extended attributes are kept wherever Linux can hold them, and mode bits with two exceptions: the
// copy belongs to the user who runs it, so set-user-ID and set-group-ID bits go unless the copy's
// owner and group are the source's, and no item of the copy is writable by group or others.
// Folder modes and times are applied after their contents. Any other kind of item (FIFO, socket,
// device) is an error. There is no limit on depth, and a low descriptor limit slows the copy down
// instead of failing it. The copy lands in the held folder, under `name`, in that very folder,
// whatever its name in its parent has become meanwhile. On failure nothing is left at `name`.
Result<void> copyItem(const Path& from, const HeldFolder& into, const std::string& name);

}  // namespace qv
