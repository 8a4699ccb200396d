// The running-instance guard.
#pragma once

#include <string>

namespace qv::install {

// Whether an instance of the application with this identifier is alive, other than the tool's own
// parent (the copy that started it). Asked right after the host checks and again before the swap.
bool otherInstanceIsRunning(const std::string& identifier);

}  // namespace qv::install
