/*
 * Empties a held folder, then unlinks it from its parent only while the name still names it.
 */
#include "platform/removal.h"

#include <cerrno>

#include "base/item.h"
#include "base/tree.h"

namespace qv {

Result<void> removeHeldFolder(const HeldFolder& parent, const std::string& name, const HeldFolder& folder) {
  if (!parent.held() || !folder.held()) return posixError(EBADF);
  // A failure here is kept, not returned: the folder's own removal is still tried, and this
  // failure is reported only afterwards.
  auto emptied = base::removeContents(folder.descriptor());
  // The held folder's own numbers, taken through its descriptor, let removeIfStill leave alone any
  // other item now given `name`.
  auto held = base::statItemIn(folder.descriptor(), "");
  if (!held) return posixError(held.error().code);
  if (auto removed = base::removeIfStill(parent.descriptor(), name, *held, true); !removed)
    return posixError(removed.error().code);
  if (!emptied) return posixError(emptied.error().code);
  return {};
}

}  // namespace qv
