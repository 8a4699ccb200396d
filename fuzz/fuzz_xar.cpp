// Flat installer packages: the xar reader (header, TOC, its checksum, every file's data through its
// decoder and checksums), the package signature over whatever TOC it accepts, and the chunked
// payload decoder. Each input is read from a memory file, as the tool reads a package from disk.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "codesign/xarsig.h"
#include "containers/payload.h"
#include "containers/xar.h"

namespace {

int memoryFile(const uint8_t* data, size_t size) {
  const int fd = memfd_create("fuzz", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  for (size_t at = 0; at < size;) {
    const ssize_t n = ::write(fd, data + at, size - at);
    if (n <= 0) std::abort();
    at += size_t(n);
  }
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::containers;
  const int fd = memoryFile(data, size);
  XarLimits limits;
  limits.maxBytes = uint64_t(64) << 20;
  limits.maxEntries = 10000;
  limits.maxTocBytes = uint64_t(16) << 20;
  try {
    const XarToc toc = readXarToc(fd, limits);
    if (toc.heapStart > size || toc.heapEnd > size) std::abort();
    uint64_t decoded = 0;
    for (const XarEntry& e : toc.entries) {
      if (e.path.empty() || e.path.front() == '/') std::abort();
      try {
        uint64_t made = 0;
        readXarData(fd, toc, e, [&](const uint8_t*, size_t n) { made += n; });
        if (e.data && made != e.data->size) std::abort();
        decoded += made;
      } catch (const XarError&) {
      }
    }
    if (decoded > limits.maxBytes) std::abort();
    qv::cs::PackageSignatureCheck check;
    check.checksumAlgorithm = toc.checksumAlgorithm;
    check.tocChecksum = toc.tocChecksum;
    if (toc.rsa) {
      check.rsa = readXarHeap(fd, toc, toc.rsa->offset, toc.rsa->size);
      check.rsaCertificates = toc.rsa->certificates;
    }
    if (toc.cms) {
      check.cms = readXarHeap(fd, toc, toc.cms->offset, toc.cms->size);
      check.cmsCertificates = toc.cms->certificates;
    }
    const qv::cs::PackageSignature s = qv::cs::checkPackageSignature(check);
    if (s.state == qv::cs::PackageSignatureState::trusted) std::abort();  // nothing here chains to Apple
  } catch (const XarError&) {
  }
  // The same bytes as a chunked payload.
  if (::lseek(fd, 0, SEEK_SET) == 0) {
    const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    try {
      decodePbzx(fd, sink, uint64_t(64) << 20);
    } catch (const XarError&) {
    }
    ::close(sink);
  }
  ::close(fd);
  return 0;
}
