// Embedded SuperBlob and CodeDirectory reader with the integrity checks: the input is a SuperBlob
// followed by nothing; its components are validated against the input itself as "code".
#include <cstddef>
#include <cstdint>
#include <memory>

#include "codesign/blobs.h"
#include "codesign/staticcode.h"

namespace {

using namespace qv::cs;

// A code representation built from the input alone. Components come from the parsed SuperBlob, and
// the code is the whole input from offset 0, so validateCore hashes the SuperBlob's own bytes as
// the code.
class SuperBlobRep : public CodeRep {
 public:
  SuperBlobRep(std::span<const uint8_t> data, SuperBlob sb) : CodeRep({}), src_(data), sb_(std::move(sb)) {}
  std::optional<Bytes> component(uint32_t slotType) override { return sb_.component(slotType); }
  const ByteSource& source() const override { return src_; }
  uint64_t codeBase() const override { return 0; }
  uint64_t codeLength() const override { return src_.size(); }
  uint64_t expectedCodeLimit() const override { return src_.size(); }

 private:
  MemorySource src_;
  SuperBlob sb_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  try {
    MemorySource src(bytes);
    SuperBlob sb = SuperBlob::read(src, 0, size);
    for (const auto& e : sb.entries()) {
      try {
        auto c = sb.component(e.type);
        // Components in slot 0 or 0x1000 to 0x1004 are read as a CodeDirectory. Errors are caught
        // per entry, so one bad component does not stop the rest.
        if (c && (e.type == 0 || (e.type >= 0x1000 && e.type <= 0x1004))) {
          CodeDirectory cd(*c);
          cd.checkIntegrity();
          (void)cd.identifier();
          (void)cd.teamID();
          // Probes slots 1 to 11 of each CodeDirectory.
          for (uint32_t k = 1; k <= 11; ++k) (void)cd.slotIsPresent(k);
          // cdhash20 is only asked for when the hash type is supported.
          if (hashTypeSupported(cd.hashType())) (void)cd.cdhash20();
        }
      } catch (const CSError&) {
      }
    }
    // sb is moved into the representation and not used after this line.
    SuperBlobRep rep(bytes, std::move(sb));
    (void)validateCore(rep);
  } catch (const CSError&) {
  }
  return 0;
}
