#include "base/xattr.h"

#include <sys/xattr.h>

#include <cerrno>

namespace qv::base {

namespace {

// One call when the names fit the first buffer, as they do for nearly every file (copies call this
// per file); otherwise the size is asked for, and asked again when the list grew in between.
template <class List>
int listNames(List&& list, std::vector<std::string>* names) {
  names->clear();
  std::string buffer(1024, '\0');
  for (;;) {
    const ssize_t got = list(buffer.data(), buffer.size());
    if (got >= 0) {
      buffer.resize(static_cast<size_t>(got));
      break;
    }
    if (errno == ENOTSUP) return 0;
    if (errno != ERANGE) return errno;
    const ssize_t need = list(nullptr, 0);
    if (need < 0) return errno == ENOTSUP ? 0 : errno;
    buffer.resize(static_cast<size_t>(need) + 256);
  }
  for (size_t at = 0; at < buffer.size();) {
    const size_t end = buffer.find('\0', at);
    const size_t stop = end == std::string::npos ? buffer.size() : end;
    if (stop > at) names->emplace_back(buffer, at, stop - at);
    at = stop + 1;
  }
  return 0;
}

}  // namespace

int listExtendedAttributes(const std::string& path, std::vector<std::string>* names) {
  return listNames([&](char* out, size_t size) { return ::llistxattr(path.c_str(), out, size); }, names);
}

int listExtendedAttributesOf(int fd, std::vector<std::string>* names) {
  return listNames([&](char* out, size_t size) { return ::flistxattr(fd, out, size); }, names);
}

}  // namespace qv::base
