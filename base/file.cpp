#include "base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qv::base {

int openRegularFile(const std::string& path, ScopedFd* out, struct stat* status, const OpenOptions& options) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (!options.followLinks) flags |= O_NOFOLLOW;
  int dir = options.directory >= 0 ? options.directory : AT_FDCWD;
  ScopedFd fd(openForInspectionAt(dir, path.c_str(), flags));
  if (!fd) return errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return kNotRegularFile;
  if (status) *status = st;
  *out = std::move(fd);
  return 0;
}

namespace {

template <typename Buffer>
int readBounded(const std::string& path, size_t maxSize, Buffer* out, const OpenOptions& options) {
  out->clear();
  ScopedFd fd;
  struct stat st {};
  if (int e = openRegularFile(path, &fd, &st, options)) return e;
  // The size is only a hint: the file may grow or shrink while it is read. The cap is what counts.
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > maxSize) return kFileTooLarge;
  Buffer data;
  data.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  for (;;) {
    if (done == data.size()) {
      if (data.size() > maxSize) return kFileTooLarge;
      // One byte more than the cap tells a file that grew past it from one that ends at it.
      data.resize(std::min(maxSize + 1, std::max<size_t>(data.size() * 2, 4096)));
    }
    ssize_t n = retryOnEintr([&] { return ::read(fd.get(), data.data() + done, data.size() - done); });
    if (n < 0) return errno;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  if (done > maxSize) return kFileTooLarge;
  data.resize(done);
  *out = std::move(data);
  return 0;
}

}  // namespace

int readFileWithMaxSize(const std::string& path, size_t maxSize, std::string* out, const OpenOptions& options) {
  return readBounded(path, maxSize, out, options);
}

int readFileWithMaxSize(const std::string& path, size_t maxSize, std::vector<uint8_t>* out,
                        const OpenOptions& options) {
  return readBounded(path, maxSize, out, options);
}

int readFully(int fd, uint64_t offset, void* buffer, size_t size) {
  auto* p = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < size) {
    ssize_t n = retryOnEintr([&] { return ::pread(fd, p + done, size - done, static_cast<off_t>(offset + done)); });
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

int writeFully(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = retryOnEintr([&] { return ::write(fd, p + done, size - done); });
    if (n < 0) return errno;
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace qv::base
