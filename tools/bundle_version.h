// A bundle's versions as updaters read them: CFBundleVersion, compared the way Sparkle-style
// updaters compare versions, and the short version shown to people.
#pragma once

#include <optional>
#include <string>

namespace qv::tool {

struct BundleVersions {
  std::optional<std::string> version;       // CFBundleVersion
  std::optional<std::string> shortVersion;  // CFBundleShortVersionString
};

// The versions in the Info.plist of the bundle at path (Contents/Info.plist, else Info.plist, else
// Resources/Info.plist); nothing for code that is no bundle or does not say.
BundleVersions bundleVersions(const std::string& path);

// Negative when a is older than b, 0 when the same, positive when newer. Versions are split into
// runs of digits, runs of other characters and single separators ('.', punctuation, spaces);
// numbers compare as numbers, text as text, a number is newer than text at the same place
// ("1.0" > "1.0b1"), and of two versions equal as far as the shorter goes, the longer is newer
// unless what follows is text ("1.0.1" > "1.0", "1.0b" < "1.0").
int compareVersions(const std::string& a, const std::string& b);

}  // namespace qv::tool
