// SHA-256 of several independent messages side by side on one core.
//
// The processor's SHA-256 instructions each wait for the one before within a message, so one
// message at a time leaves most of the unit idle: OpenSSL's code reaches 1.6 GB/s per core here.
// Code pages and resource files are many independent messages, and interleaving up to kSha256Lanes
// of them fills the unit (2.5 GB/s measured with four). Where the instructions are missing, nothing
// here is used and digests stay on OpenSSL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qv::cs {

inline constexpr size_t kSha256Lanes = 4;

// One message in progress: the chaining value, the bytes of an unfinished block, the length so far.
struct Sha256State {
  uint32_t h[8];
  uint8_t tail[64];
  uint32_t tailLength;
  uint64_t length;

  Sha256State() { reset(); }
  void reset();
};

// True when this processor has the instructions and they are not switched off (see below).
bool sha256LanesAvailable();

// Feeds data[i] to *states[i] for every i, any count of states, any lengths; messages of the same
// length keep all lanes busy. Only when sha256LanesAvailable().
void sha256Update(std::span<Sha256State* const> states, std::span<const std::span<const uint8_t>> data);

// The 32-byte digest of the message; the state is reset for reuse.
void sha256Finish(Sha256State& state, uint8_t out[32]);

// For tests: digests made from now on use OpenSSL alone (false) or the lanes where they exist
// (true, the default), so that both ways are checked on a machine that has the instructions.
void setSha256LanesEnabled(bool enabled);

}  // namespace qv::cs
