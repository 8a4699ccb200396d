#include "codesign/source.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file.h"
#include "codesign/status.h"

namespace qv::cs {

namespace {

// Big buffers (CodeDirectories of big executables, megabytes) are filled in by the kernel in one
// call before they are written: a fault for each fresh page costs more than the read that follows,
// several times more on a virtual machine. Small ones are not worth the call.
constexpr uint64_t kPopulateFrom = 256 << 10;

void populate(Bytes& out, size_t len) {
#ifdef MADV_POPULATE_WRITE
  out.reserve(len);
  const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
  const uintptr_t first = (reinterpret_cast<uintptr_t>(out.data()) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(out.data()) + len) & ~(page - 1);
  // Before Linux 5.14 this fails (EINVAL) and the pages fault in as they are written.
  if (end > first) (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
#else
  (void)out;
  (void)len;
#endif
}

}  // namespace

bool ByteSource::readBytes(uint64_t off, uint64_t len, Bytes& out) const {
  if (!contains(off, len)) return false;
  if (len >= kPopulateFrom && out.capacity() < len) populate(out, size_t(len));
  out.resize(size_t(len));
  return read(off, out.data(), size_t(len));
}

FileSource::FileSource(const std::string& path) {
  auto opened = base::openRegularFile(path);
  if (!opened) {
    // Our choice: devices, FIFOs and sockets are not code; reading them could block or never end.
    if (opened.error().is(base::SysErrorKind::notRegularFile))
      fail(err::badObjectFormat, path + " is not a regular file");
    failReachingCode(opened.error().code, "cannot open " + path);
  }
  fd_ = std::move(opened->fd);
  size_ = uint64_t(opened->status.st_size);
}

bool FileSource::read(uint64_t off, void* buf, size_t len) const {
  if (!contains(off, len)) return false;
  auto* p = static_cast<uint8_t*>(buf);
  while (len > 0) {
    ssize_t n = base::retryOnEintr([&] { return ::pread(fd_.get(), p, len, off_t(off)); });
    if (n < 0) failErrno(errno, "read failed");
    // The file shrank under us: the signed range is no longer there. (base::readFully would
    // report this as EIO, which a failing disk reports too.)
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
