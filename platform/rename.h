// Atomic rename: exchange two items, or rename without replacing, in one step.
#pragma once

#include <cstdint>
#include <string>

#include "platform/items.h"
#include "platform/path.h"

namespace qv {

// The rename flags of the install's swap, spelled and numbered as on macOS. They are mapped to
// Linux by name (RENAME_EXCHANGE and RENAME_NOREPLACE), never by number.
inline constexpr uint32_t kRenameSwap = 0x2;  // RENAME_SWAP: the two names exchange their items
inline constexpr uint32_t kRenameExcl = 0x4;  // RENAME_EXCL: fail when the target name exists

// renamex_np(2) between two held folders: `fromName` in one becomes `toName` in the other, with
// exactly one of the flags above, in one atomic step, in the very folders held, whatever their
// names are by now. The error's code is the errno value. A file system that cannot exchange or
// refuse in one step fails (EINVAL); there is no non-atomic fallback.
Result<void> renamexNp(const HeldFolder& fromFolder, const std::string& fromName, const HeldFolder& toFolder,
                       const std::string& toName, uint32_t flags);

}  // namespace qv
