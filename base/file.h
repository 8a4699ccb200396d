// Opening and reading files whose contents come from outside: a bundle being verified, a signature,
// an Info.plist. Whatever stands at the path, nothing here can block the caller or make it hold more
// memory than it asked for.
//
// Guarantees:
//  * Every open is non-blocking (O_NONBLOCK): a FIFO without a writer, a socket or a device never
//    makes a call wait. Only regular files are read; anything else is refused with kNotRegularFile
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

namespace qv::base {

// Returned instead of an errno value when the item is something other than a regular file.
inline constexpr int kNotRegularFile = -1;
// Returned instead of an errno value when a regular file is larger than the caller's cap.
inline constexpr int kFileTooLarge = -2;

struct OpenOptions {
  bool followLinks = true;  // false: a symbolic link at the last component is refused (ELOOP)
  int directory = -1;       // a folder descriptor the path is relative to (openat); -1: AT_FDCWD
};

// Opens the regular file at the path for reading. 0 with *out holding it (and *status its fstat,
// when given), or an errno value, or kNotRegularFile.
int openRegularFile(const std::string& path, ScopedFd* out, struct stat* status = nullptr,
                    const OpenOptions& options = {});

// Reads the whole regular file at the path, at most `maxSize` bytes. 0 with the contents in *out;
// otherwise an errno value, kNotRegularFile or kFileTooLarge, and *out is left empty.
int readFileWithMaxSize(const std::string& path, size_t maxSize, std::string* out, const OpenOptions& options = {});
int readFileWithMaxSize(const std::string& path, size_t maxSize, std::vector<uint8_t>* out,
                        const OpenOptions& options = {});

// Reads exactly `size` bytes at `offset` of an open file. 0, an errno value, or EIO when the file
// ends before `size` bytes were read.
int readFully(int fd, uint64_t offset, void* buffer, size_t size);

// Writes all of the bytes at the file's current position, retrying short writes. 0 or an errno value.
int writeFully(int fd, const void* data, size_t size);

}  // namespace qv::base
