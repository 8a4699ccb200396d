/*
 * Builds the platform's error values, pairing an errno code or Security status with its domain and
 * a Chinese sentence.
 */
#include "platform/error.h"

#include "base/errno_text.h"
#include "codesign/status.h"

namespace qv {

Error posixError(int code) {
  const char* sentence = base::errnoSentence(code);
  // An unknown errno code still gets a generic failure sentence, followed by its number.
  std::string text = sentence ? sentence : "系统操作失败。";
  text += "（POSIX 错误 " + std::to_string(code) + "）";
  return Error{ErrorDomain::posix, code, std::move(text)};
}

Error osStatusError(int32_t status) { return Error{ErrorDomain::osStatus, status, cs::describeStatus(status)}; }

}  // namespace qv
