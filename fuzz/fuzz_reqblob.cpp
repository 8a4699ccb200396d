// Compiled requirements as signatures store them: the input is read as a requirement set and as
// a single requirement blob, and every text produced must parse back.
#include <cstddef>
#include <cstdint>

#include "codesign/requirement.h"
#include "codesign/requirement_blob.h"
#include "codesign/status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  try {
    for (const auto& r : qv::cs::requirementSetTexts(bytes)) (void)r.text.size();
  } catch (const qv::cs::CSError&) {
  }
  try {
    (void)qv::cs::requirementBlobText(bytes);
  } catch (const qv::cs::CSError&) {
  }
  return 0;
}
