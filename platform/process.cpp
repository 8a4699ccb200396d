/*
 * Reports the parent process id and writes one line to stdout, flushed at once.
 */
#include "platform/process.h"

#include <unistd.h>

#include <cstdio>

namespace qv {

int parentProcessIdentifier() { return static_cast<int>(::getppid()); }

void writeLine(const char* bytes) {
  std::puts(bytes);
  std::fflush(stdout);
}

}  // namespace qv
