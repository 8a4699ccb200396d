/*
 * Thin wrappers over strdup, free, mkdtemp and rmdir; removal returns the errno value instead of
 * leaving it in errno.
 */
#include "platform/tempfolder.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qv {

char* duplicateString(const char* text) { return ::strdup(text); }

void releaseBuffer(char* buffer) { std::free(buffer); }

char* makeTemporaryDirectory(char* buffer) { return ::mkdtemp(buffer); }

int removeEmptyDirectory(const char* path) { return ::rmdir(path) == 0 ? 0 : errno; }

}  // namespace qv
