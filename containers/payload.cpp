/*
 * Turns the chunked xz form back into a plain stream between two descriptors. The 12-byte header
 * gives the chunk size; each chunk then has a 16-byte header whose second half is its stored
 * length. A chunk stored exactly as long as the chunk size is copied as it is; any other gets its
 * own xz decoder, freed when the chunk ends. Both paths use 64 KiB buffers and check the output
 * against maxBytes before each write.
 */
#include "containers/payload.h"

#include <lzma.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "containers/xar.h"

namespace qv::containers {

namespace {

// Apple writes 16 MiB chunks; a header asking for more is not a payload written by its tools.
constexpr uint64_t kMaxChunk = uint64_t(64) << 20;
constexpr size_t kBuffer = size_t(1) << 16;

[[noreturn]] void refuse(const std::string& why) { throw XarError(why, false); }

// Reads exactly n bytes; false at a clean end of the stream before the first byte.
bool readAll(int fd, uint8_t* to, size_t n, bool endAllowed) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, to + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw XarError(std::strerror(errno), true);
    if (r == 0) {
      if (got == 0 && endAllowed) return false;
      refuse("the chunked payload ends inside a chunk");
    }
    got += size_t(r);
  }
  return true;
}

void writeAll(int fd, const uint8_t* p, size_t n) {
  while (n) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) throw XarError(std::string("cannot write the unpacked payload: ") + std::strerror(errno), true);
    p += w;
    n -= size_t(w);
  }
}

uint64_t be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

struct LzmaEnd {
  void operator()(lzma_stream* s) const { lzma_end(s); }
};

}  // namespace

bool isPbzx(int fd) {
  uint8_t magic[4];
  return ::pread(fd, magic, 4, 0) == 4 && std::memcmp(magic, "pbzx", 4) == 0;
}

void decodePbzx(int in, int out, uint64_t maxBytes) {
  uint8_t head[16];
  // The 16-byte header buffer holds the 12-byte file header here and each chunk's header later.
  readAll(in, head, 12, false);
  if (std::memcmp(head, "pbzx", 4) != 0) refuse("not a chunked payload");
  const uint64_t chunkSize = be64(head + 4);
  if (chunkSize == 0 || chunkSize > kMaxChunk) refuse("the chunked payload declares a chunk size it cannot have");
  uint64_t written = 0;
  std::vector<uint8_t> buf(kBuffer), made(kBuffer);
  while (readAll(in, head, 16, true)) {
    const uint64_t length = be64(head + 8);
    if (length > chunkSize) refuse("a chunk is longer than the chunk size");
    if (length == chunkSize) {
      // Stored as it is.
      for (uint64_t left = length; left;) {
        const size_t n = size_t(std::min<uint64_t>(left, buf.size()));
        readAll(in, buf.data(), n, false);
        // Written as a subtraction because written never exceeds maxBytes, so nothing can wrap.
        if (n > maxBytes - written) refuse("the chunked payload unpacks to more than the limit allows");
        writeAll(out, buf.data(), n);
        written += n;
        left -= n;
      }
      continue;
    }
    lzma_stream z = LZMA_STREAM_INIT;
    // The decoder gets 256 MiB of memory at most; a failure to start it is reported as an
    // allocation failure.
    if (lzma_stream_decoder(&z, uint64_t(256) << 20, 0) != LZMA_OK) throw std::bad_alloc();
    std::unique_ptr<lzma_stream, LzmaEnd> guard(&z);
    uint64_t chunkOut = 0;
    lzma_ret rc = LZMA_OK;
    // The loop keeps going after all input is consumed while the decoder still answers OK, so
    // output it holds back is drained with LZMA_FINISH.
    for (uint64_t left = length; left || rc == LZMA_OK;) {
      if (!z.avail_in && left) {
        const size_t n = size_t(std::min<uint64_t>(left, buf.size()));
        readAll(in, buf.data(), n, false);
        left -= n;
        z.next_in = buf.data();
        z.avail_in = n;
      }
      z.next_out = made.data();
      z.avail_out = made.size();
      rc = lzma_code(&z, left ? LZMA_RUN : LZMA_FINISH);
      if (rc != LZMA_OK && rc != LZMA_STREAM_END) refuse("a chunk is not an xz stream");
      const size_t n = made.size() - z.avail_out;
      chunkOut += n;
      // Caps each chunk's decoded size at the declared chunk size.
      if (chunkOut > chunkSize) refuse("a chunk decodes to more than the chunk size");
      if (n > maxBytes - written) refuse("the chunked payload unpacks to more than the limit allows");
      writeAll(out, made.data(), n);
      written += n;
      if (rc == LZMA_STREAM_END) {
        // A chunk whose xz stream ends with input still unread is refused.
        if (z.avail_in || left) refuse("a chunk holds bytes past its xz stream");
        break;
      }
    }
  }
}

}  // namespace qv::containers
