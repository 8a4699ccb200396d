/*
 * Every status gets the same fixed sentence, with only its numeric code added.
 */
#include "platform/codesign/status.h"

namespace qv::cs {
std::string describeStatus(OSStatus code) {
  return "代码签名检查失败。（OSStatus " + std::to_string(code) + "）";
}
}  // namespace qv::cs
