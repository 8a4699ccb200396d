// Flat installer packages: the xar reader (header, TOC, its checksum, every file's data through its
// decoder and checksums), the package signature over whatever TOC it accepts, and the chunked
// payload decoder. Each input is read from a memory file, as the tool reads a package from disk.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <zlib.h>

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

// Mutated packages rarely keep their TOC checksum, so most never get past it. An input starting
// with "TOC" is instead a TOC's XML text up to the first NUL and a heap after it: the package is
// assembled around them with a TOC checksum that holds, so the TOC reader, the decoders and the
// file checksums see every mutation.
std::vector<uint8_t> assembled(const uint8_t* data, size_t size) {
  const uint8_t* end = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  if (size < 3 || std::memcmp(data, "TOC", 3) != 0 || !end) return {};
  const size_t xml = size_t(end - data) - 3;
  uLongf n = compressBound(uLong(xml));
  std::vector<uint8_t> toc(n);
  if (compress2(toc.data(), &n, data + 3, uLong(xml), 1) != Z_OK) return {};
  toc.resize(n);
  std::vector<uint8_t> out = {'x', 'a', 'r', '!', 0, 28, 0, 1};
  for (int s = 56; s >= 0; s -= 8) out.push_back(uint8_t(uint64_t(toc.size()) >> s));
  for (int s = 56; s >= 0; s -= 8) out.push_back(uint8_t(uint64_t(xml) >> s));
  out.insert(out.end(), {0, 0, 0, 1});
  out.insert(out.end(), toc.begin(), toc.end());
  uint8_t md[20];
  EVP_Digest(toc.data(), toc.size(), md, nullptr, EVP_sha1(), nullptr);
  out.insert(out.end(), md, md + sizeof md);
  out.insert(out.end(), end + 1, data + size);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t rawSize) {
  using namespace qv::containers;
  const std::vector<uint8_t> built = assembled(raw, rawSize);
  const uint8_t* data = built.empty() ? raw : built.data();
  const size_t size = built.empty() ? rawSize : built.size();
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
