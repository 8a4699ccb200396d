#include "platform/process.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace qv {

int lastErrno() { return errno; }

int parentProcessIdentifier() { return static_cast<int>(::getppid()); }

void writeLine(const char* bytes) {
  std::puts(bytes);
  std::fflush(stdout);
}

}  // namespace qv
