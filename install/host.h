// Entry checks: which bundle the tool lives in, whether it is the expected application, and the
// name it is installed under.
#pragma once

#include <optional>
#include <string>

#include "install/report.h"
#include "platform/bundle.h"
#include "platform/path.h"

namespace qv::install {

// What the host checks hand to the later phases.
struct Host {
  Path bundle;                  // the host bundle
  std::string identifier;       // its bundle identifier, equal to the expected one
  std::string applicationName;  // CFBundleName + ".app"
};

// The bundle three components above the tool's path (symbolic links in it resolved; a relative path
// taken against the current directory). None when the path is empty, not UTF-8, or relative while
// the current directory is unknown.
std::optional<Path> hostBundleFromArgument(const char* argument0);

// The application name for a CFBundleName value, or none when the value is unusable: not a string,
// empty, holding a "/" anywhere (a lone "/" included), or beginning with ".".
std::optional<std::string> applicationNameFromBundleName(const InfoValue& bundleName);

// Runs the host checks on the argument vector against the build's expected identifier. Returns the
// host, or how the run ends (status 20 and the check's line).
Result<Host, Failure> checkHost(int argc, const char* const* argv, const std::string& identifier);

}  // namespace qv::install
