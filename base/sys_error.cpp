/*
 * Maps errno values to the kinds callers branch on, and renders a failure as the call's name
 * followed by the system's message.
 */
#include "base/sys_error.h"

#include <cstring>

namespace qv::base {

SysErrorKind classifyErrno(int code) {
  switch (code) {
    case ENOENT:
    case ENOTDIR:
      return SysErrorKind::missing;
    case ENXIO:
      return SysErrorKind::notRegularFile;
    case EFBIG:
      return SysErrorKind::tooLarge;
    // Every other errno, EACCES for instance, counts as the call itself failing.
    default:
      return SysErrorKind::system;
  }
}

std::string SysError::text() const { return std::string(call) + ": " + std::strerror(code); }

}  // namespace qv::base
