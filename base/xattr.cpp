#include "base/xattr.h"

#include <sys/xattr.h>

#include <cerrno>

namespace qv::base {

namespace {

// One call when the names fit the first buffer, as they do for nearly every file (copies call this
// per file); otherwise the size is asked for, and asked again when the list grew in between.
template <class List>
SysResult<std::vector<std::string>> listNames(List&& list, const char* call) {
  std::vector<std::string> names;
  std::string buffer(1024, '\0');
  for (;;) {
    const ssize_t got = list(buffer.data(), buffer.size());
    if (got >= 0) {
      buffer.resize(static_cast<size_t>(got));
      break;
    }
    if (errno == ENOTSUP) return names;
    if (errno != ERANGE) return SysError::fromErrno(call);
    const ssize_t need = list(nullptr, 0);
    if (need < 0) {
      if (errno == ENOTSUP) return names;
      return SysError::fromErrno(call);
    }
    buffer.resize(static_cast<size_t>(need) + 256);
  }
  for (size_t at = 0; at < buffer.size();) {
    const size_t end = buffer.find('\0', at);
    const size_t stop = end == std::string::npos ? buffer.size() : end;
    if (stop > at) names.emplace_back(buffer, at, stop - at);
    at = stop + 1;
  }
  return names;
}

}  // namespace

SysResult<std::vector<std::string>> listExtendedAttributes(const std::string& path) {
  return listNames([&](char* out, size_t size) { return ::llistxattr(path.c_str(), out, size); }, "llistxattr");
}

SysResult<std::vector<std::string>> listExtendedAttributesOf(int fd) {
  return listNames([&](char* out, size_t size) { return ::flistxattr(fd, out, size); }, "flistxattr");
}

}  // namespace qv::base
