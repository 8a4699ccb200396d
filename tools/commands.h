// One function per command; each returns the exit status. Results go to standard output through
// output.h (a failed write throws OutputError), messages to standard error.
#pragma once

#include "options.h"

namespace qv::tool {

int runVerify(const VerifyArgs& args);
int runDisplay(const DisplayArgs& args);
int runSign(const SignArgs& args);
int runUniversal(const UniversalArgs& args);

}  // namespace qv::tool
