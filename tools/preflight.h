// verify --notarization: what Apple's notary service refuses, checked before an upload. Every
// Mach-O file anywhere in the code (nested code, helpers, files sealed as data in Resources and
// archives inside it) must be signed with a Developer ID Application certificate, carry a secure
// timestamp, link the macOS 10.9 SDK or later and not ask for get-task-allow; every executable
// must have the hardened runtime. Each problem names the file, the architectures, the notary's own
// sentence for it and the value found.
#pragma once

#include <string>
#include <vector>

#include "policy.h"

namespace qv::tool {

// The rule name problems are reported under.
inline constexpr const char* kNotarizationRule = "notarization";

// Every problem of every Mach-O file under `top` (a bundle or a single file), in path order; the
// item of each is the file, an archive member as ARCHIVE_FILE!MEMBER.
std::vector<PolicyFailure> notarizationPreflight(const std::string& top);

}  // namespace qv::tool
