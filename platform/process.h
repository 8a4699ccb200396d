// Facts about this process and its one line of output.
#pragma once

namespace qv {

// getppid(2), asked afresh on every call.
int parentProcessIdentifier();

// puts(3) of the bytes, then stdout is flushed. Nothing is reported back.
void writeLine(const char* bytes);

}  // namespace qv
