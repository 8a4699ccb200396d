// The command line of quorvel-codesign: commands, their options, help texts and usage errors.
// Nothing here touches the files named; commands get plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "policy.h"
#include "unpack.h"

namespace qv::tool {

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct VerifyArgs {
  std::vector<std::string> paths;
  std::optional<std::string> requirement;  // -R: "=TEXT", a file, or text
  std::optional<std::string> previous;     // --previous OLD
  bool requireNewer = false;               // with --previous: CFBundleVersion newer than OLD's
  bool json = false, verbose = false;
  PolicyOptions policy;
  ArchiveLimits limits;
};

struct DisplayArgs {
  std::vector<std::string> paths;
  bool json = false, entitlements = false, requirements = false, verbose = false;
  ArchiveLimits limits;
};

struct SignArgs {
  std::string path;
  std::vector<std::string> identity, tsa;
  std::string identifier, team, hashes, pageSize, flags, cdVersion, infoPlist, resources, requirements, entitlements,
      entitlementsDer, signatureDir, timestampTime, signingTime;
  bool xattr = false, deep = false, noSigningTime = false;
};

struct UniversalArgs {
  std::string out;
  std::vector<std::string> inputs;
};

using Command = std::variant<VerifyArgs, DisplayArgs, SignArgs, UniversalArgs>;

// The command to run, or the exit status to end with at once (help and version printed: 0; a
// usage error reported on standard error: 2).
std::variant<Command, int> parseCommandLine(int argc, char** argv);

// "123", "0x10"; throws UsageError naming `what`.
uint64_t parseNumber(const std::string& s, const std::string& what);
// "100", "64K", "512M", "8G".
uint64_t parseSize(const std::string& s);

}  // namespace qv::tool
