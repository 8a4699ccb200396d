// Static validation as a release pipeline asks for it: the strict verdict of checkStaticValidity,
// optionally bound to a code requirement the caller names (ValidationOptions::requirement, checked
// against every slice once its signature is verified: code that is otherwise valid but does not
// satisfy it gives errSecCSReqFailed), with a report of every nested code object on the way
// (ValidationOptions::nestedVerdict) and, when asked, of every difference and the failed clause of a
// requirement (ValidationOptions::diagnostics). Nested code is still bound only by its own seals.
#pragma once

#include <string>

#include "codesign/codeobject.h"
#include "codesign/status.h"

namespace qv::cs {

// errSecSuccess (0) when the code at path is valid (and satisfies the requirement); otherwise the
// status, with an English detail in *detail.
OSStatus verifyCode(const std::string& path, const ValidationOptions& options, std::string* detail = nullptr);

}  // namespace qv::cs
