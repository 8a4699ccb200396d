/*
 * Wraps a path in a StaticCode object and has the code-signature library check it. Creation only
 * records the path once it can be stat'ed, and each check rereads the code at that path.
 */
#include "platform/security.h"

#include <sys/stat.h>

#include <cerrno>
#include <new>
#include <string>

#include "codesign/staticcode.h"
#include "codesign/status.h"

namespace qv {

struct StaticCode {
  std::string path;
};

// The caller's flags are passed unchanged to checkStaticValidity, so each bit must mean the same
// on both sides.
static_assert(kSecCSCheckAllArchitectures == cs::kSecCSCheckAllArchitectures &&
              kSecCSCheckNestedCode == cs::kSecCSCheckNestedCode && kSecCSStrictValidate == cs::kSecCSStrictValidate);

int32_t secStaticCodeCreateWithPath(const Path& path, uint32_t flags, StaticCode** out) {
  if (flags != kSecCSDefaultFlags) return cs::err::invalidFlags;
  struct stat st;
  if (::stat(path.fileSystemRepresentation(), &st) != 0) {
    // A missing item gets its own status; any other failure becomes errnoBase plus errno, e.g.
    // errnoBase + EACCES.
    return errno == ENOENT ? cs::err::staticCodeNotFound : cs::err::errnoBase + errno;
  }
  auto* code = new (std::nothrow) StaticCode;
  if (!code) return cs::err::allocate;
  code->path = path.path();
  *out = code;
  return 0;
}

int32_t secStaticCodeCheckValidityWithErrors(StaticCode* code, uint32_t flags, const void* requirement,
                                             std::optional<Error>* error) {
  int32_t status;
  // Checked in this order: a null object first, then any requirement, then unknown flag bits, so
  // each gives its own status.
  if (!code) {
    status = cs::err::internalError;
  } else if (requirement) {
    status = cs::err::unimplemented;
  } else if (flags & ~(kSecCSCheckAllArchitectures | kSecCSCheckNestedCode | kSecCSStrictValidate)) {
    status = cs::err::invalidFlags;
  } else {
    status = cs::checkStaticValidity(code->path, flags);
  }
  if (status != 0 && error) *error = osStatusError(status);
  return status;
}

void cfRelease(StaticCode* code) { delete code; }

}  // namespace qv
