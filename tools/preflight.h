// verify --notarization: what Apple's notary service refuses, checked before an upload. Every
// Mach-O file anywhere in the code (nested code, helpers, files sealed as data in Resources and
// archives inside it) must be signed with a Developer ID Application certificate, carry a secure
// timestamp, link the macOS 10.9 SDK or later and not ask for get-task-allow; every executable
// must have the hardened runtime. Each problem names the file, the architectures, the notary's own
// sentence for it and the value found.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "policy.h"

namespace qv::tool {

// What one Mach-O slice says of its build: the platform, minimum OS and SDK its LC_BUILD_VERSION
// (or LC_VERSION_MIN_MACOSX) command records, and whether it is an executable.
struct SliceFacts {
  uint32_t cputype = 0, cpusubtype = 0;
  bool executable = false;
  std::optional<uint32_t> platform, minOS, sdk;  // versions encoded xxxx.yy.zz as in the load commands
};

// Every slice of the Mach-O file at path, in the file's order; throws CSError for what is no Mach-O.
std::vector<SliceFacts> sliceFacts(const std::string& file);
// "10.9", "14.2.1".
std::string versionText(uint32_t encoded);
// "macOS", "iOS", ... for a platform number.
std::string platformName(uint32_t platform);

// The rule name problems are reported under.
inline constexpr const char* kNotarizationRule = "notarization";

// Every problem of every Mach-O file under `top` (a bundle or a single file), in path order; the
// item of each is the file, an archive member as ARCHIVE_FILE!MEMBER.
std::vector<PolicyFailure> notarizationPreflight(const std::string& top);

}  // namespace qv::tool
