/*
 * Maps the static-validity status to the installer's error shape: ok gives none, anything else an
 * OSStatus-domain error.
 */
#include "platform/codesignature.h"

#include "platform/codesign/staticcode.h"

namespace qv {

std::optional<Error> checkCodeSignature(const std::string& path, uint32_t flags) {
  cs::OSStatus status = cs::checkStaticValidity(path, flags);
  if (status == cs::err::ok) return std::nullopt;
  return osStatusError(status);
}

}  // namespace qv
