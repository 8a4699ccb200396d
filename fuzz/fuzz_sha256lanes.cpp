// SHA-256 several messages at a time against OpenSSL one message at a time. The input's first bytes
// say how many messages there are and how each is cut into updates; the rest is cut among them.
// Any difference in any digest is a crash.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "codesign/sha256_lanes.h"

using namespace qv::cs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!sha256LanesAvailable() || size < 2) return 0;
  const size_t count = 1 + data[0] % 9;  // up to nine messages: more than one group of lanes
  const size_t piece = 1 + data[1] * 7;  // bytes per update, 1 to 1786
  data += 2;
  size -= 2;
  // Message i takes every count-th run of 61 bytes, so lengths differ and blocks straddle updates.
  std::vector<std::vector<uint8_t>> messages(count);
  for (size_t at = 0, i = 0; at < size; at += 61, i = (i + 1) % count)
    messages[i].insert(messages[i].end(), data + at, data + std::min(size, at + 61));

  std::vector<Sha256State> states(count);
  std::vector<Sha256State*> pointers;
  for (auto& s : states) pointers.push_back(&s);
  for (size_t at = 0;; at += piece) {
    std::vector<std::span<const uint8_t>> parts;
    bool any = false;
    for (const auto& m : messages) {
      const size_t from = std::min(at, m.size());
      const size_t take = std::min(piece, m.size() - from);
      parts.emplace_back(m.data() + from, take);
      any = any || take > 0;
    }
    if (!any) break;
    sha256Update(pointers, parts);
  }
  for (size_t i = 0; i < count; ++i) {
    uint8_t lanes[32], reference[32];
    sha256Finish(states[i], lanes);
    unsigned int n = 0;
    EVP_Digest(messages[i].data(), messages[i].size(), reference, &n, EVP_sha256(), nullptr);
    if (std::memcmp(lanes, reference, 32) != 0) std::abort();
  }
  return 0;
}
