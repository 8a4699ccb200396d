// What the benchmarks' generated bundles are made of: the Info.plist of a bundle and the start of
// its executables.
#pragma once

#include <string>

namespace qv::bench {

// The smallest Info.plist a signed bundle needs: its executable and its identifier.
inline std::string infoPlist(const std::string& executable, const std::string& identifier) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "\t<key>CFBundleExecutable</key>\n\t<string>" +
         executable +
         "</string>\n"
         "\t<key>CFBundleIdentifier</key>\n\t<string>" +
         identifier + "</string>\n</dict>\n</plist>\n";
}

// An ELF identification, so that an executable is signed as a plain file, not as Mach-O.
inline const std::string kElfHeader = std::string(
                                          "\x7f"
                                          "ELF\x02\x01\x01",
                                          7) +
                                      std::string(9, '\0');

}  // namespace qv::bench
