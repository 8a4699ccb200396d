// The static code check the installer makes on its staged copy, in the shape of the framework
// calls it stands in for: create a static code object for the path (default flags), then check
// its validity strictly, with nested code and all architectures, and no requirement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/error.h"

namespace qv {

// kSecCSCheckAllArchitectures | kSecCSCheckNestedCode | kSecCSStrictValidate.
inline constexpr uint32_t kBundleVerificationFlags = 0x19;

// None when the code at `path` is validly signed; otherwise an OSStatus-domain error (creation
// and validation failures alike) whose description is the status's Chinese sentence.
std::optional<Error> checkCodeSignature(const std::string& path, uint32_t flags = kBundleVerificationFlags);

}  // namespace qv
