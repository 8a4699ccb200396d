// Where an application bundle keeps its main executable: the one shape the bundle loader, the
// verifier and the running-instance scan all recognise.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::cs {

struct MainExecutablePath {
  std::string bundle;  // X
  std::string name;    // NAME
};

// Splits "X/Contents/MacOS/NAME" into X and NAME. None for any other shape, and when X or NAME
// would be empty ("/Contents/MacOS/NAME" has no X). Purely textual: whether X's Info.plist really
// names NAME as its executable is for the caller to ask.
inline std::optional<MainExecutablePath> splitMainExecutablePath(std::string_view path) {
  constexpr std::string_view kMiddle = "/Contents/MacOS/";
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash + 1 >= path.size()) return std::nullopt;
  const std::string_view head = path.substr(0, slash + 1);
  if (!head.ends_with(kMiddle) || head.size() == kMiddle.size()) return std::nullopt;
  return MainExecutablePath{std::string(head.substr(0, head.size() - kMiddle.size())),
                            std::string(path.substr(slash + 1))};
}

}  // namespace qv::cs
