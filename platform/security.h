// Static code validation as the install phases call it: a code object made for a path, checked
// with flags and an optional code requirement, released when done. The checking itself is the
// code-signature library's (codesign/).
#pragma once

#include <cstdint>
#include <optional>

#include "platform/error.h"
#include "platform/path.h"

namespace qv {

// The flag values the install phases pass, as the platform spells them.
inline constexpr uint32_t kSecCSDefaultFlags = 0;
inline constexpr uint32_t kSecCSCheckAllArchitectures = 0x1;
inline constexpr uint32_t kSecCSCheckNestedCode = 0x8;
inline constexpr uint32_t kSecCSStrictValidate = 0x10;

struct StaticCode;  // opaque

// Makes a static code object for the code at the path. 0, or the status of a creation error (the
// path names nothing, cannot be examined, or the flags are not understood); *out is set only on 0.
int32_t secStaticCodeCreateWithPath(const Path& path, uint32_t flags, StaticCode** out);

// Validates the code with the flags. 0 when valid; otherwise the status, and when `error` is given
// it receives the error value (OSStatus domain, that status, its description). Only a null
// requirement is supported: any other is refused with errSecCSUnimplemented.
int32_t secStaticCodeCheckValidityWithErrors(StaticCode* code, uint32_t flags, const void* requirement,
                                             std::optional<Error>* error);

// Releases a static code object; null is ignored.
void cfRelease(StaticCode* code);

}  // namespace qv
