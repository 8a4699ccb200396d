// The two build-time constants of the tool. Nothing at run time can change them.
#pragma once

#ifndef QUORVEL_BUNDLE_ID
#error "QUORVEL_BUNDLE_ID must be defined by the build"
#endif
#ifndef QUORVEL_SYSTEM_APPLICATIONS
#error "QUORVEL_SYSTEM_APPLICATIONS must be defined by the build"
#endif

namespace qv::install {

// The only bundle identifier the host application may carry.
inline constexpr const char* kExpectedIdentifier = QUORVEL_BUNDLE_ID;
// The system-wide Applications folder.
inline constexpr const char* kSystemApplicationsFolder = QUORVEL_SYSTEM_APPLICATIONS;

}  // namespace qv::install
