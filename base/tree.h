// Removal of a whole tree, relative to a folder the caller holds open.
//
// Guarantees, for both routines:
//  - No symbolic link is ever followed: a link is removed as a link, wherever it points.
//  - Nothing of another mount is touched. Everything removed lies on the mount of the folder the
//    caller passes in; a folder below it that is the root of another mount (a bind mount, a mounted
//    volume) is neither entered nor removed and counts as left behind.
//  - No recursion and no depth limit: the walk keeps a small window of folder descriptors open,
//    sized by descriptorBudget(), and reaches the folders above the window again through ".." of
//    their child, accepted only when it is the folder that was left there.
//  - Folders that deny their owner reading, searching or writing are opened up first (where the
//    caller may change their mode), so a tree of the caller's own always goes whatever its modes.
//  - Best effort: the walk goes on past an item it cannot remove and reports the first failure it
//    met, so a caller can say why something stayed behind. A folder moved away from the walk while it is being emptied stops the walk
//    there rather than letting it continue in another place.
#pragma once

#include <string>

#include "base/fd.h"
#include "base/sys_error.h"

namespace qv::base {

// Removes the item `name` inside the open folder `folder` (a descriptor, never closed here) and,
// when it is a folder, everything below it. Success when nothing is left at the name, nothing
// having been there included; otherwise the first failure met.
SysResult<void> removeTree(int folder, const std::string& name);

// The same for a path: the item its last component names, in the folder the rest of it names
// (links on the way there are followed, as any path's are). For trees a caller made itself, such
// as a temporary folder; folders another user may rename are removed through a held descriptor.
SysResult<void> removeTreeByPath(const std::string& path);

// Removes everything inside the open folder `folder`; the folder itself stays, and so does the
// caller's descriptor. Success when the folder is empty afterwards.
SysResult<void> removeContents(int folder);

// Opens the folder `name` inside the open folder `folder` for reading, on the same terms as the
// removal walks it: never through a link (ELOOP or ENOTDIR), never onto another mount (EXDEV).
SysResult<ScopedFd> openFolderOnSameMount(int folder, const std::string& name);

}  // namespace qv::base
