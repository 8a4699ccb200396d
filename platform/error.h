// Error values: a domain, a signed code and a one-line Simplified Chinese description.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

enum class ErrorDomain { posix, osStatus };

struct Error {
  ErrorDomain domain = ErrorDomain::posix;
  int64_t code = 0;
  std::string description;  // the line a failed install prints
};

// An errno value in the POSIX domain, with its Chinese sentence and "（POSIX 错误 N）".
Error posixError(int code);
// A Security status in the OSStatus domain, with its Chinese sentence and "（OSStatus N）".
Error osStatusError(int32_t status);

}  // namespace qv
