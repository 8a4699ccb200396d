#include "codesign/verify.h"

#include "codesign/requirement.h"

namespace qv::cs {

OSStatus verifyCode(const std::string& path, const ValidationOptions& options, std::string* detail) {
  try {
    try {
      validateCodeAt(path, options);
    } catch (const CSError& e) {
      // The requirement hook speaks of seals; at the top the requirement is the caller's own.
      if (e.code() == err::reqFailed && options.requirement) {
        const std::string& d = e.detail();
        const size_t clause = d.find("; failed clause: ");
        fail(err::reqFailed, "the code does not satisfy the requirement: " + options.requirement->text() +
                                 (clause == std::string::npos ? std::string() : d.substr(clause)));
      }
      throw;
    }
    if (detail) detail->clear();
    return err::ok;
  } catch (const std::exception& e) {
    return statusOf(e, detail);
  } catch (...) {
    if (detail) *detail = "unexpected failure";
    return err::internalError;
  }
}

// Declared with the other public entry points in staticcode.h; defined here because the path may
// name a bundle, which this layer knows and the single-file layer below it does not.
OSStatus checkStaticValidity(const std::string& path, uint32_t flags, std::string* detail) {
  ValidationOptions options;
  options.flags = flags;
  return verifyCode(path, options, detail);
}

}  // namespace qv::cs
