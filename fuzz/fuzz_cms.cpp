// CMS signature payloads: decoding, attribute checks, timestamp tokens and chain evaluation must
// hold up against any bytes. The input is the CMS payload, checked against a fixed
// CodeDirectory; an input that starts with a CodeDirectory blob (magic 0xfade0c02) carries its
// own, followed by the payload, so that genuine signatures get past the digest check and the
// mutations reach the certificate and timestamp code.
#include <cstddef>
#include <cstdint>
#include <span>

#include "codesign/cms.h"
#include "codesign/digest.h"

using namespace qv::cs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Bytes kFixedCD = {0xfa, 0xde, 0x0c, 0x02, 0, 0, 0, 40, 0, 2, 4, 0, 0, 0, 0, 0, 0,  0, 0, 0,
                                 0,    0,    0,    0,    0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0, 32, 2, 0, 12};
  std::span<const uint8_t> input(data, size);
  std::span<const uint8_t> cd = kFixedCD;
  if (size >= 8 && data[0] == 0xfa && data[1] == 0xde && data[2] == 0x0c && data[3] == 0x02) {
    size_t len = size_t(data[4]) << 24 | size_t(data[5]) << 16 | size_t(data[6]) << 8 | data[7];
    if (len < 40 || len > size) return 0;
    cd = input.subspan(0, len);
    input = input.subspan(len);
  }
  uint8_t type = hashTypeSupported(cd[37]) ? cd[37] : 2;
  CMSCheck check;
  check.cms = input;
  check.primaryCD = cd;
  check.cds = {{type, Digest::fullOf(type, cd)}};
  check.bestHashType = type;
  check.now = 1767225600;  // 2026-01-01
  try {
    CMSResult r = verifyCMS(check);
    if (r.chain.empty()) __builtin_trap();  // an accepted signature always has its chain
  } catch (const CSError&) {
  }
  return 0;
}
