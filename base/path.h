// Paths as text: components separated by "/". Nothing here looks at the file system, so a
// component is whatever lies between two slashes, "." and ".." included.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::base {

// The components in order, empty ones left out (a leading, trailing or doubled "/"):
// "/a//b/" gives {"a", "b"}; "/" and "" give none.
std::vector<std::string_view> splitPath(std::string_view path);

// `name` below `dir`: `name` alone when `dir` is empty, and no second "/" when `dir` ends in one.
std::string joinPath(std::string_view dir, std::string_view name);

// The last component, trailing slashes ignored: "a/b/" gives "b"; "/" (or "//") gives "/"; ""
// gives "".
std::string_view lastComponent(std::string_view path);

}  // namespace qv::base
