// Recursive removal: never follows a symbolic link, never enters another mount.
#pragma once

#include <string>

#include "platform/items.h"
#include "platform/path.h"

namespace qv {

// Removes a folder held open: everything in it, never following a symbolic link and never
// entering another mount, folders that deny their owner reading, searching or writing opened up
// first; then the folder itself from `parent` when `name` still names it there. Another item given that name meanwhile
// is left alone, and so is an empty folder that was renamed away (EBUSY). Success when the folder
// held is empty and gone from `name`; otherwise the first failure met.
Result<void> removeHeldFolder(const HeldFolder& parent, const std::string& name, const HeldFolder& folder);

}  // namespace qv
