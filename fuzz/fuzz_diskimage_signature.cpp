// A disk image's own signature: the input is the image. The trailer and the SuperBlob's place are
// checked, then the core validation runs as for a real image (CodeDirectory, slot 6, the one code
// hash, CMS), and the stapled ticket is judged.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "codesign/diskimage.h"
#include "codesign/ticket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::cs;
  try {
    DiskImageRep rep(std::make_shared<MemorySource>(std::span<const uint8_t>(data, size)));
    if (auto ticket = rep.stapledTicket()) (void)checkTicketBytes(*ticket, {});
    (void)validateCore(rep);
  } catch (const CSError&) {
  }
  return 0;
}
