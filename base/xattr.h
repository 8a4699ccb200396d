// Listing extended attributes.
#pragma once

#include <string>
#include <vector>

#include "base/sys_error.h"

namespace qv::base {

// The names of the extended attributes of the item at `path` (of a symbolic link itself, never of
// what it leads to), in the order the file system gives them; a file system without extended
// attributes (ENOTSUP) has none.
SysResult<std::vector<std::string>> listExtendedAttributes(const std::string& path);
// The same for an open file.
SysResult<std::vector<std::string>> listExtendedAttributesOf(int fd);

}  // namespace qv::base
