// The error values of the platform's services: errno values and Security statuses, each with its
// one-line Simplified Chinese description. The value itself is base's, so that every layer can
// return it.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/result.h"

namespace qv {

using base::Error;
using base::ErrorDomain;
using base::Result;

// An errno value in the POSIX domain, with its Chinese sentence and "（POSIX 错误 N）".
Error posixError(int code);
// A Security status in the OSStatus domain, with its Chinese sentence and "（OSStatus N）".
Error osStatusError(int32_t status);

}  // namespace qv
