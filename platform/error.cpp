#include "platform/error.h"

#include "platform/codesign/status.h"

namespace qv {

Error posixError(int code) {
  return Error{ErrorDomain::posix, code, "系统操作失败。（POSIX 错误 " + std::to_string(code) + "）"};
}

Error osStatusError(int32_t status) {
  return Error{ErrorDomain::osStatus, status, cs::describeStatus(status)};
}

}  // namespace qv
