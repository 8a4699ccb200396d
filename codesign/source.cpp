#include "codesign/source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "codesign/status.h"

namespace qv::cs {

bool ByteSource::readBytes(uint64_t off, uint64_t len, Bytes& out) const {
  if (!contains(off, len)) return false;
  out.resize(size_t(len));
  return read(off, out.data(), size_t(len));
}

[[noreturn]] static void failErrno(int e, const std::string& what) {
  if (e == ENOENT) fail(err::staticCodeNotFound, what + ": " + std::strerror(e));
  fail(err::errnoBase + e, what + ": " + std::strerror(e));
}

FileSource::FileSource(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) failErrno(errno, "cannot open " + path);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    int e = errno;
    ::close(fd_);
    failErrno(e, "cannot stat " + path);
  }
  // Our choice: devices, FIFOs and sockets are not code; reading them could block or never end.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd_);
    fail(err::badObjectFormat, path + " is not a regular file");
  }
  size_ = uint64_t(st.st_size);
}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileSource::read(uint64_t off, void* buf, size_t len) const {
  if (!contains(off, len)) return false;
  auto* p = static_cast<uint8_t*>(buf);
  while (len > 0) {
    ssize_t n = ::pread(fd_, p, len, off_t(off));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(err::errnoBase + errno, std::string("read failed: ") + std::strerror(errno));
    }
    // The file shrank under us: the signed range is no longer there.
    if (n == 0) return false;
    p += n;
    off += uint64_t(n);
    len -= size_t(n);
  }
  return true;
}

bool MemorySource::read(uint64_t off, void* buf, size_t len) const {
  if (!contains(off, len)) return false;
  if (len) std::memcpy(buf, data_.data() + off, len);
  return true;
}

}  // namespace qv::cs
