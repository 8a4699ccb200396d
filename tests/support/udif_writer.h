// Small UDIF disk images written by the tests, laid out as Apple's tools lay one out: the chunks'
// data, the XML resource fork with one "blkx" table, the 512-byte trailer.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace qvtest {

struct Chunk {
  uint32_t type;
  uint64_t sector, count;
  std::vector<uint8_t> stored;
  std::optional<uint64_t> offset = std::nullopt;  // in the data fork; default: where its bytes are written
};

// One table of `tableSectors` sectors holding the chunks in order; claimedChunks, when not 0, is
// the count the table states instead of the real one.
std::vector<uint8_t> makeImage(const std::vector<Chunk>& chunks, uint64_t tableSectors, uint32_t claimedChunks = 0);

// A whole disk stored raw, in chunks of 2048 sectors.
std::vector<uint8_t> rawImageOf(const std::vector<uint8_t>& disk);

}  // namespace qvtest
