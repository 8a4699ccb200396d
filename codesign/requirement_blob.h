// The compiled form of code requirements as signatures store them: a requirement blob
// (0xfade0c00) holds one expression as 32-bit opcodes in prefix order, and the requirement set
// (0xfade0c01, special slot 2) indexes one blob per kind (designated, library, ...).
//
// Validation never reads these (a parent's seal carries its requirement as text); they are only
// shown to people, so they are turned into the text of the requirement language here. Blobs come
// from untrusted files: every read is bounded and nesting is limited.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qv::cs {

// Requirement kinds of a requirement set.
namespace reqtype {
inline constexpr uint32_t kHost = 1, kGuest = 2, kDesignated = 3, kLibrary = 4, kPlugin = 5;
}

// "host", "guest", "designated", "library", "plugin", or "type N".
std::string requirementTypeName(uint32_t type);

// Text of one requirement blob, in the canonical form Requirement::text() writes when the text
// parses back (it always should). Throws CSError(reqInvalid) for a malformed blob,
// CSError(reqUnsupported) for a kind other than an expression.
std::string requirementBlobText(std::span<const uint8_t> blob);

struct InternalRequirement {
  uint32_t type = 0;
  std::string text;
};

// Every entry of a requirement set, in index order. Throws CSError(reqInvalid) when the set or one
// of its blobs is malformed.
std::vector<InternalRequirement> requirementSetTexts(std::span<const uint8_t> set);

}  // namespace qv::cs
