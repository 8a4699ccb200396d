// The run's temporary folder, and what happens to it when the run is cut short.
//
// Archives are unpacked under one private folder per run, made on first use inside $TMPDIR (or
// /tmp); $TMPDIR then names that folder for the rest of the run, so whatever the archive reader
// makes lands inside it. SIGINT, SIGTERM and SIGHUP are taken by a thread of their own (the
// signals are blocked everywhere else), which removes the folder and then ends the process by the
// same signal, as the caller expects to see it. Signals the caller had ignored stay ignored.
//
// A closed standard output with SIGPIPE at its default would end the process before the folder
// could go; SIGPIPE is therefore ignored during the run and, once the folder is gone, the process
// ends by SIGPIPE all the same (endBySigpipe). When the caller had SIGPIPE ignored, a closed pipe
// is an ordinary write error.
#pragma once

#include <string>

namespace qv::tool {

// Call first in main, before any thread exists.
void startSignalHandling();

// The folder archives are unpacked in, made on the first call; throws std::runtime_error naming
// the system's reason when it cannot be made.
std::string runTemporaryFolder();

// Removes the run's folder (if any). Called at the end of every run.
void removeRunTemporaryFolder();

// Whether SIGPIPE was at its default when the run started.
bool sigpipeWasDefault();
// Removes the run's folder and ends the process by SIGPIPE.
[[noreturn]] void endBySigpipe();

}  // namespace qv::tool
