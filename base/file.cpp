/*
 * Opens regular files for reading through openForInspectionAt, checks what was opened, and reads a
 * file whole under a byte cap. It also reads exact ranges at an offset and writes a buffer out
 * completely. readFileWithMaxSize builds on openRegularFile, while readFully and writeFully work
 * on descriptors the caller already holds and loop until every byte is moved.
 */
#include "base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qv::base {

SysResult<OpenedFile> openRegularFile(const std::string& path, const OpenOptions& options) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (!options.followLinks) flags |= O_NOFOLLOW;
  int dir = options.directory >= 0 ? options.directory : AT_FDCWD;
  OpenedFile opened;
  opened.fd = QV_TRY(openForInspectionAt(dir, path.c_str(), flags));
  if (::fstat(opened.fd.get(), &opened.status) != 0) return SysError::fromErrno("fstat");
  // The type is taken from the descriptor, not the path, so it is the type of the item actually
  // opened. On refusal the ScopedFd closes the item unread.
  if (!S_ISREG(opened.status.st_mode)) return SysError::notRegularFile("openat");
  return opened;
}

template <typename Buffer>
SysResult<Buffer> readFileWithMaxSize(const std::string& path, size_t maxSize, const OpenOptions& options) {
  OpenedFile file = QV_TRY(openRegularFile(path, options));
  // The size is only a hint: the file may grow or shrink while it is read. The cap is what counts.
  const off_t claimed = file.status.st_size;
  if (claimed < 0 || static_cast<uint64_t>(claimed) > maxSize) return SysError::tooLarge("fstat");
  Buffer data;
  data.resize(static_cast<size_t>(claimed));
  size_t done = 0;
  for (;;) {
    // With maxSize 10000 and a claimed size of 0, the buffer grows 0, 4096, 8192, then 10001.
    // Filling those 10001 bytes trips this check on the next pass.
    if (done == data.size()) {
      if (data.size() > maxSize) return SysError::tooLarge("read");
      // One byte more than the cap tells a file that grew past it from one that ends at it.
      data.resize(std::min(maxSize + 1, std::max<size_t>(data.size() * 2, 4096)));
    }
    ssize_t n = retryOnEintr([&] { return ::read(file.fd.get(), data.data() + done, data.size() - done); });
    if (n < 0) return SysError::fromErrno("read");
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  if (done > maxSize) return SysError::tooLarge("read");
  data.resize(done);
  return data;
}

// The template body lives only in this file, so only these two buffer types can be linked against.
template SysResult<std::string> readFileWithMaxSize(const std::string&, size_t, const OpenOptions&);
template SysResult<std::vector<uint8_t>> readFileWithMaxSize(const std::string&, size_t, const OpenOptions&);

SysResult<void> readFully(int fd, uint64_t offset, void* buffer, size_t size) {
  auto* p = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < size) {
    // pread takes the position from offset + done and leaves the descriptor's own file offset
    // unchanged.
    ssize_t n = retryOnEintr([&] { return ::pread(fd, p + done, size - done, static_cast<off_t>(offset + done)); });
    if (n < 0) return SysError::fromErrno("pread");
    // A zero return means the file ended before `size` bytes were read.
    if (n == 0) return SysError::fromErrno("pread", EIO);
    done += static_cast<size_t>(n);
  }
  return {};
}

SysResult<void> writeFully(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = retryOnEintr([&] { return ::write(fd, p + done, size - done); });
    if (n < 0) return SysError::fromErrno("write");
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace qv::base
