// The run's temporary folder, and what happens to it when the run is cut short.
//
// Archives are unpacked under one private folder per run, made on first use inside $TMPDIR (or
// /tmp) and handed to the unpacker by name. It goes at the end of every run, and also when the run
// ends otherwise:
//  - SIGINT, SIGTERM and SIGHUP are taken by a thread of their own (the signals are blocked
//    everywhere else), which closes the write gate (write_gate.h), so that no thread makes or
//    grows anything in the folder from then on, removes the folder and ends the process by the
//    same signal, as the caller expects to see it. Signals the caller had ignored stay ignored.
//  - A run ended by a signal that cannot be taken (SIGKILL, the out-of-memory killer) leaves the
//    folder to its guardian: a small process made with the folder, in a session of its own and
//    deaf to signals, which waits for the run's end (the close of a pipe only the run holds, which
//    the kernel closes however the run ends) and then removes the folder if it is still there. The
//    guardian holds the run's standard error open until then, so a caller that reads standard
//    error to its end has seen the folder go. Where no process can be made, the run goes on
//    without one.
//
// A closed standard output with SIGPIPE at its default would end the process before the folder
// could go; SIGPIPE is therefore ignored during the run and, once the folder is gone, the process
// ends by SIGPIPE all the same (endBySigpipe). When the caller had SIGPIPE ignored, a closed pipe
// is an ordinary write error.
#pragma once

#include <string>

#include "base/sys_error.h"

namespace qv::tool {

// Call first in main, before any thread exists.
void startSignalHandling();

// The folder archives are unpacked in, made (with its guardian) on the first call; throws
// std::runtime_error naming the system's reason when it cannot be made.
std::string runTemporaryFolder();

// A new private folder (0700) inside `parent`, the run's folder or one below it, made under the
// write gate so that it cannot appear once the run's removal began. Its path is resolved, so that
// an item's path can be told to lie inside it. The one maker of the folders a run unpacks into.
base::SysResult<std::string> makePrivateFolderIn(const std::string& parent);

// Removes the run's folder (if any) and lets its guardian go. Called at the end of every run.
void removeRunTemporaryFolder();

// Whether SIGPIPE was at its default when the run started.
bool sigpipeWasDefault();
// Removes the run's folder and ends the process by SIGPIPE.
[[noreturn]] void endBySigpipe();

}  // namespace qv::tool
