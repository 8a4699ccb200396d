/*
 * Prints a failed run's one line to standard error and flushes it.
 */
#include "install/report.h"

#include <cstdio>
#include <string>

namespace qv::install {

void failed(std::string_view message) {
  std::string line(message);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace qv::install
