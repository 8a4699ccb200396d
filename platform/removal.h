// Recursive removal: never follows a symbolic link, never enters another mount.
#pragma once

#include <string>

#include "platform/items.h"
#include "platform/path.h"

namespace qv {

// Removes the item at the path and everything below it, never following a symbolic link and never
// entering another mount. Folders that deny their owner reading, searching or writing are opened up
// first. Best effort: it goes on past failures and returns whether the item is gone.
bool removeItem(const Path& path);

// Removes a folder held open: everything in it (on the same terms as removeItem), then the folder
// itself from `parent` when `name` still names it there. Another item given that name meanwhile
// is left alone, and so is an empty folder that was renamed away. Returns whether the folder held
// is empty and gone from `name`.
bool removeHeldFolder(const HeldFolder& parent, const std::string& name, const HeldFolder& folder);

}  // namespace qv
