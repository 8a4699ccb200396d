/*
 * Builds small UDIF images in memory. makeImage writes one big-endian block table with a 204-byte
 * header, a 40-byte entry per chunk and a closing entry, and appends each chunk's stored bytes to
 * the data area. It then base64-encodes the table into the XML plist and ends the image with a
 * 512-byte trailer recording the data and XML sizes. rawImageOf cuts a flat disk into 2048-sector
 * chunks of type 1 and passes them to makeImage.
 */
#include "udif_writer.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace qvtest {

namespace {

// Writes the low `bytes` bytes of v most significant first; the caller must have sized b to hold
// at + bytes.
void putBe(std::vector<uint8_t>& b, size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * (bytes - 1 - i)));
}

}  // namespace

std::vector<uint8_t> makeImage(const std::vector<Chunk>& chunks, uint64_t tableSectors, uint32_t claimedChunks) {
  // One entry more than there are chunks, for the closing entry: two chunks give 204 + 3 * 40 =
  // 324 bytes.
  std::vector<uint8_t> data, mish(204 + 40 * (chunks.size() + 1), 0);
  std::memcpy(mish.data(), "mish", 4);
  putBe(mish, 4, 1, 4);
  putBe(mish, 16, tableSectors, 8);
  // With claimedChunks 0, the stated count is the real one including the closing entry, for
  // example 3 for two chunks.
  putBe(mish, 200, claimedChunks ? claimedChunks : chunks.size() + 1, 4);
  for (size_t i = 0; i < chunks.size(); ++i) {
    const Chunk& c = chunks[i];
    const size_t e = 204 + 40 * i;
    putBe(mish, e, c.type, 4);
    putBe(mish, e + 8, c.sector, 8);
    putBe(mish, e + 16, c.count, 8);
    // By default the offset is the data area's size before this chunk's bytes are appended, which
    // is where those bytes land.
    putBe(mish, e + 24, c.offset.value_or(data.size()), 8);
    putBe(mish, e + 32, c.stored.size(), 8);
    data.insert(data.end(), c.stored.begin(), c.stored.end());
  }
  putBe(mish, 204 + 40 * chunks.size(), 0xffffffff, 4);
  // Room for the base64 text plus the NUL EVP_EncodeBlock writes; for 324 bytes that is 433,
  // trimmed to the 432 characters actually written.
  std::string b64(4 * ((mish.size() + 2) / 3) + 1, '\0');
  b64.resize(size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), mish.data(), int(mish.size()))));
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n\t<key>resource-fork</key>\n"
      "\t<dict>\n\t\t<key>blkx</key>\n\t\t<array>\n\t\t\t<dict>\n\t\t\t\t<key>Attributes</key>\n"
      "\t\t\t\t<string>0x0050</string>\n\t\t\t\t<key>Data</key>\n\t\t\t\t<data>\n" +
      b64 +
      "\n\t\t\t\t</data>\n\t\t\t\t<key>Name</key>\n\t\t\t\t<string>whole disk &amp; more</string>\n"
      "\t\t\t</dict>\n\t\t</array>\n\t</dict>\n</dict>\n</plist>\n";
  std::vector<uint8_t> image = data;
  image.insert(image.end(), xml.begin(), xml.end());
  std::vector<uint8_t> t(512, 0);
  std::memcpy(t.data(), "koly", 4);
  putBe(t, 4, 4, 4);
  putBe(t, 8, 512, 4);
  // The XML is appended right after the data, so data.size() is also where it starts; xml.size()
  // is stored at 224.
  putBe(t, 32, data.size(), 8);
  putBe(t, 216, data.size(), 8);
  putBe(t, 224, xml.size(), 8);
  putBe(t, 492, tableSectors, 8);
  image.insert(image.end(), t.begin(), t.end());
  return image;
}

std::vector<uint8_t> rawImageOf(const std::vector<uint8_t>& disk) {
  // The size is floored to whole sectors, so a trailing partial sector is not stored.
  const uint64_t sectors = disk.size() / 512;
  std::vector<Chunk> chunks;
  for (uint64_t s = 0; s < sectors; s += 2048) {
    // The last chunk takes what is left: 5000 sectors give chunks of 2048, 2048 and 904 starting
    // at 0, 2048 and 4096.
    const uint64_t n = std::min<uint64_t>(2048, sectors - s);
    chunks.push_back({1, s, n, std::vector<uint8_t>(disk.begin() + std::ptrdiff_t(s * 512),
                                                     disk.begin() + std::ptrdiff_t((s + n) * 512))});
  }
  return makeImage(chunks, sectors);
}

}  // namespace qvtest
