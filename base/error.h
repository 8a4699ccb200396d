// The error value every layer hands upward: where the code comes from, the code, and the one line
// a failed run prints. base/ only carries it; the layers that know the sentences make it
// (platform/error.h for errno values and Security statuses).
#pragma once

#include <cstdint>
#include <string>

namespace qv::base {

enum class ErrorDomain { posix, osStatus };

struct Error {
  ErrorDomain domain = ErrorDomain::posix;
  int64_t code = 0;
  std::string description;  // the line a failed install prints
};

}  // namespace qv::base
