// Placeholder until the CMS implementation lands: certificate signatures cannot be checked or made.
#include "platform/codesign/cms.h"
#include "platform/codesign/status.h"

namespace qv::cs {
CMSResult verifyCMS(const CMSCheck&) { fail(err::unimplemented, "CMS verification is not built in"); }
SigningIdentity loadSigningIdentity(const std::string&, const std::string&) {
  fail(err::unimplemented, "signing identities are not built in");
}
Bytes makeCMS(const SigningIdentity&, std::span<const uint8_t>, const std::vector<CDRef>&, const CMSSignOptions&) {
  fail(err::unimplemented, "CMS signing is not built in");
}
}  // namespace qv::cs
