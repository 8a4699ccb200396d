// Mach-O and universal reader plus full validation (core of every slice, strict checks) over
// bytes held in memory.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "codesign/staticcode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::cs;
  auto src = std::make_shared<MemorySource>(std::span<const uint8_t>(data, size));
  try {
    auto code = CodeFile::openMemory(src);
    auto infos = code->validateSlices(true);
    CodeFile::validateNoResourceBase(infos.front());
    code->validateStrict(infos.front());
  } catch (const CSError&) {
  }
  return 0;
}
