// Static validation as a release pipeline asks for it: the strict verdict of checkStaticValidity,
// optionally bound to a code requirement the caller names, with a report of every nested code
// object on the way.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "codesign/staticcode.h"
#include "codesign/status.h"

namespace qv::cs {

class Requirement;

struct VerifyOptions {
  uint32_t flags = kSecCSCheckAllArchitectures | kSecCSCheckNestedCode | kSecCSStrictValidate;
  // Checked against every slice once its signature is verified, as the platform checks a requirement
  // handed to static validation: code that is otherwise valid but does not satisfy it gives
  // errSecCSReqFailed (-67050). Nested code is still bound only by its own seals.
  const Requirement* requirement = nullptr;
  // Each nested code object's full path and verdict; may be called from several threads at once.
  std::function<void(const std::string& path, OSStatus status, const std::string& detail)> nestedVerdict;
};

// errSecSuccess (0) when the code at path is valid (and satisfies the requirement); otherwise the
// status, with an English detail in *detail.
OSStatus verifyCode(const std::string& path, const VerifyOptions& options, std::string* detail = nullptr);

}  // namespace qv::cs
