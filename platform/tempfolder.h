// The staging folder's template buffer: mkdtemp(3) writes into a buffer of the caller's own.
#pragma once

namespace qv {

// strdup(3): a buffer of the caller's own holding a copy of the text, or null when there is no
// memory. Released with releaseBuffer.
char* duplicateString(const char* text);
// free(3); null is ignored.
void releaseBuffer(char* buffer);
// mkdtemp(3): replaces the six trailing X characters of the buffer and creates that directory with
// access for its owner only (0700). The buffer on success, else null with errno set.
char* makeTemporaryDirectory(char* buffer);
// rmdir(2) of an empty directory named by file-system bytes: 0 or the errno value.
int removeEmptyDirectory(const char* path);

}  // namespace qv
