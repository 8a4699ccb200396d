/*
 * Pure string handling on string_view: the parts from splitPath and the result of lastComponent
 * point into the caller's text and are valid only as long as it is.
 */
#include "base/path.h"

namespace qv::base {

std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    // end equals start at a leading, trailing or doubled slash, which is how empty parts are
    // dropped.
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out += dir;
  if (!dir.empty() && dir.back() != '/') out += '/';
  out += name;
  return out;
}

std::string_view lastComponent(std::string_view path) {
  const size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return path.empty() ? std::string_view() : std::string_view("/");
  const size_t slash = path.rfind('/', end);
  // For "a/b/", end is 2 and slash is 1, so start is 2 and the result is "b".
  const size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  return path.substr(start, end + 1 - start);
}

}  // namespace qv::base
