// The HFS+ reader: the input is a volume. Every item is listed, and each file's data and extended
// attributes read; B-tree walks must end however the nodes point at each other.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "containers/hfsplus.h"
#include "containers/udif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::containers;
  auto read = [&](uint64_t o, void* b, size_t n) {
    if (o > size || n > size - o) throw ContainerError("past the end");
    std::memcpy(b, data + o, n);
  };
  try {
    HfsVolume volume(read, 0, size);
    uint64_t budget = uint64_t(16) << 20;
    for (const HfsItem& item : volume.list(10000)) {
      if (item.kind != HfsItem::folder && item.size < budget) {
        budget -= item.size;
        volume.readData(item, [](const uint8_t*, size_t) {});
      }
      (void)volume.attributes(item, 1 << 20);
    }
  } catch (const ContainerError&) {
  }
  return 0;
}
