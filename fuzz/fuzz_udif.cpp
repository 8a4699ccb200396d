// The disk image reader and the partition maps: the input is the image file. Its tables are read,
// the map found, and the first MiB of each partition decoded; nothing may read past what the input
// holds or decode more than the chunk cap.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/fd.h"
#include "containers/partitions.h"
#include "containers/udif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::base::ScopedFd fd(::memfd_create("image", MFD_CLOEXEC));
  if (!fd || ::write(fd.get(), data, size) != ssize_t(size)) return 0;
  try {
    qv::containers::UdifDisk disk("/proc/self/fd/" + std::to_string(fd.get()), uint64_t(64) << 20);
    std::vector<qv::containers::Partition> parts;
    qv::containers::readPartitions([&](uint64_t o, void* b, size_t n) { disk.read(o, b, n); }, disk.size(), &parts);
    std::vector<uint8_t> buffer(64 << 10);
    for (const auto& p : parts)
      for (uint64_t at = 0; at < p.length && at < (uint64_t(1) << 20); at += buffer.size())
        disk.read(p.offset + at, buffer.data(), size_t(std::min<uint64_t>(buffer.size(), p.length - at)));
  } catch (const qv::containers::ContainerError&) {
  }
  return 0;
}
