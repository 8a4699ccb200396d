// Listing extended attributes.
#pragma once

#include <string>
#include <vector>

namespace qv::base {

// The names of the extended attributes of the item at `path` (of a symbolic link itself, never of
// what it leads to), in the order the file system gives them. 0 with *names filled, or the errno
// value; a file system without extended attributes (ENOTSUP) has none, which is 0 and no names.
int listExtendedAttributes(const std::string& path, std::vector<std::string>* names);
// The same for an open file.
int listExtendedAttributesOf(int fd, std::vector<std::string>* names);

}  // namespace qv::base
