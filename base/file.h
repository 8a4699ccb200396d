// Opening and reading files whose contents come from outside: a bundle being verified, a signature,
// an Info.plist. Whatever stands at the path, nothing here can block the caller or make it hold more
// memory than it asked for.
//
// Guarantees:
//  * Every open is non-blocking (O_NONBLOCK): a FIFO without a writer, a socket or a device never
//    makes a call wait. Only regular files are read; anything else is refused as notRegularFile
//    and closed unread.
//  * A whole-file read never holds more than `maxSize` bytes, even when the file grows while it is
//    read or claims a size it does not have (sparse files are refused by their size, unread).
//  * Descriptors are close-on-exec and never become a controlling terminal.
// Not guaranteed: that the file is not changed by someone else while it is read. Callers that need
// one consistent view hash or parse exactly the bytes they were given.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/sys_error.h"

namespace qv::base {

struct OpenOptions {
  bool followLinks = true;  // false: a symbolic link at the last component is refused (ELOOP)
  int directory = -1;       // a folder descriptor the path is relative to (openat); -1: AT_FDCWD
};

struct OpenedFile {
  ScopedFd fd;
  struct stat status {};  // fstat of what was opened
};

// Opens the regular file at the path for reading. Anything else there is a notRegularFile error.
SysResult<OpenedFile> openRegularFile(const std::string& path, const OpenOptions& options = {});

// Reads the whole regular file at the path, at most `maxSize` bytes (a larger one is a tooLarge
// error), into a std::string or a std::vector<uint8_t>.
template <typename Buffer = std::string>
SysResult<Buffer> readFileWithMaxSize(const std::string& path, size_t maxSize, const OpenOptions& options = {});

// Reads exactly `size` bytes at `offset` of an open file; a file that ends before is EIO.
SysResult<void> readFully(int fd, uint64_t offset, void* buffer, size_t size);

// Writes all of the bytes at the file's current position, retrying short writes.
SysResult<void> writeFully(int fd, const void* data, size_t size);

}  // namespace qv::base
