#include "containers/udif.h"

#include <bzlib.h>
#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include <cctype>
#include <cstdio>
#include <optional>

#include "base/base64.h"

namespace qv::containers {

namespace {

constexpr size_t kTrailerSize = 512;
constexpr size_t kTableHeader = 204, kChunkEntry = 40;
// LZMA's decoder needs memory for its dictionary; Apple's chunks use small ones.
constexpr uint64_t kLzmaMemoryLimit = uint64_t(128) << 20;

uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
uint64_t be64(const uint8_t* p) { return (uint64_t(be32(p)) << 32) | be32(p + 4); }

[[noreturn]] void refuse(const std::string& why) { throw ContainerError(why); }

void readExactly(int fd, uint64_t offset, void* buffer, size_t length, const char* what) {
  auto* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, out + done, length - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) refuse(std::string("cannot read the image's ") + what + ": " + std::string(std::strerror(errno)));
    if (n == 0) refuse(std::string("the image ends inside its ") + what);
    done += size_t(n);
  }
}

std::vector<uint8_t> base64(std::string_view text) {
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=' || c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    const int v = base::base64DigitValue(c);
    if (v < 0) refuse("the image's partition table data is not base64");
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t(acc >> bits));
    }
  }
  return out;
}

std::string xmlText(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    static const std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool known = false;
    for (const auto& [name, ch] : kEntities)
      if (s.substr(i, name.size()) == name) {
        out += ch;
        i += name.size() - 1;
        known = true;
        break;
      }
    if (!known) out += '&';
  }
  return out;
}

// The text between <tag> and </tag> that follows <key>KEY</key> inside [from, to); nothing when the
// key is absent there.
std::optional<std::string_view> valueAfterKey(std::string_view xml, size_t from, size_t to, std::string_view key,
                                              std::string_view tag) {
  const std::string keyText = "<key>" + std::string(key) + "</key>";
  const size_t k = xml.substr(0, to).find(keyText, from);
  if (k == std::string_view::npos) return std::nullopt;
  size_t at = k + keyText.size();
  while (at < to && std::isspace(static_cast<unsigned char>(xml[at]))) ++at;
  const std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  if (xml.substr(at, open.size()) != open) return std::nullopt;
  at += open.size();
  const size_t end = xml.substr(0, to).find(close, at);
  if (end == std::string_view::npos) return std::nullopt;
  return xml.substr(at, end - at);
}

// The "blkx" tables of the resource fork, each its name and its decoded data. Apple's tools write
// the fork as a plain XML property list in one fixed shape; only that shape is read, by looking
// for its keys, never by a general parser over outside text.
std::vector<std::pair<std::string, std::vector<uint8_t>>> blkxTables(std::string_view xml) {
  const size_t key = xml.find("<key>blkx</key>");
  if (key == std::string_view::npos) refuse("the image has no partition tables (no \"blkx\" in its resource fork)");
  size_t at = xml.find("<array>", key);
  const size_t end = xml.find("</array>", key);
  if (at == std::string_view::npos || end == std::string_view::npos || end < at)
    refuse("the image's partition tables are not a list");
  std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
  for (;;) {
    const size_t open = xml.find("<dict>", at);
    if (open == std::string_view::npos || open > end) break;
    const size_t close = xml.find("</dict>", open);
    if (close == std::string_view::npos || close > end) refuse("a partition table entry of the image is not closed");
    auto data = valueAfterKey(xml, open, close, "Data", "data");
    if (!data) refuse("a partition table entry of the image has no data");
    auto name = valueAfterKey(xml, open, close, "Name", "string");
    if (!name) name = valueAfterKey(xml, open, close, "CFName", "string");
    out.emplace_back(name ? xmlText(*name) : std::string("partition ") + std::to_string(out.size()), base64(*data));
    at = close;
  }
  return out;
}

void inflateZlib(const std::vector<uint8_t>& in, std::vector<uint8_t>& out, const std::string& name) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) refuse(name + ": zlib cannot start");
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = uInt(in.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  const int r = inflate(&z, Z_FINISH);
  const uLong produced = z.total_out;
  inflateEnd(&z);
  if (r != Z_STREAM_END || produced != out.size()) refuse(name + ": its zlib data is corrupt or of the wrong length");
}

void inflateBzip2(std::vector<uint8_t>& in, std::vector<uint8_t>& out, const std::string& name) {
  unsigned produced = unsigned(out.size());
  const int r = BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.data()), &produced,
                                           reinterpret_cast<char*>(in.data()), unsigned(in.size()), 0, 0);
  if (r != BZ_OK || produced != out.size()) refuse(name + ": its bzip2 data is corrupt or of the wrong length");
}

void inflateLzma(const std::vector<uint8_t>& in, std::vector<uint8_t>& out, const std::string& name) {
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_auto_decoder(&s, kLzmaMemoryLimit, 0) != LZMA_OK) refuse(name + ": the LZMA decoder cannot start");
  s.next_in = in.data();
  s.avail_in = in.size();
  s.next_out = out.data();
  s.avail_out = out.size();
  lzma_ret r = lzma_code(&s, LZMA_FINISH);
  // Output full before the stream said it ended: one more step tells a longer stream apart.
  if (r == LZMA_OK && s.avail_out == 0) {
    uint8_t extra;
    s.next_out = &extra;
    s.avail_out = 1;
    r = lzma_code(&s, LZMA_FINISH);
    if (s.avail_out == 0) r = LZMA_DATA_ERROR;
  }
  const uint64_t produced = s.total_out;
  lzma_end(&s);
  if (r != LZMA_STREAM_END || produced != out.size())
    refuse(name + ": its LZMA data is corrupt or of the wrong length");
}

// Apple Data Compression: literal runs, and copies from up to 64 KiB back in what was produced.
void inflateAdc(const std::vector<uint8_t>& in, std::vector<uint8_t>& out, const std::string& name) {
  size_t i = 0, o = 0;
  auto bad = [&] { refuse(name + ": its ADC data is corrupt or of the wrong length"); };
  while (i < in.size()) {
    const uint8_t b = in[i++];
    if (b & 0x80) {
      const size_t n = (b & 0x7f) + 1;
      if (i + n > in.size() || o + n > out.size()) bad();
      std::memcpy(out.data() + o, in.data() + i, n);
      i += n;
      o += n;
      continue;
    }
    size_t n, distance;
    if (b & 0x40) {
      if (i + 2 > in.size()) bad();
      n = (b & 0x3f) + 4;
      distance = (size_t(in[i]) << 8 | in[i + 1]) + 1;
      i += 2;
    } else {
      if (i + 1 > in.size()) bad();
      n = ((b >> 2) & 0x0f) + 3;
      distance = (size_t(b & 0x03) << 8 | in[i]) + 1;
      i += 1;
    }
    if (distance > o || o + n > out.size()) bad();
    for (size_t k = 0; k < n; ++k, ++o) out[o] = out[o - distance];  // may overlap what it writes
  }
  if (o != out.size()) bad();
}

const char* typeName(uint32_t type) {
  switch (type) {
    case chunk::kAdc:
      return "ADC";
    case chunk::kZlib:
      return "zlib";
    case chunk::kBzip2:
      return "bzip2";
    case chunk::kLzfse:
      return "LZFSE";
    case chunk::kLzma:
      return "LZMA";
    case chunk::kRaw:
      return "raw";
    default:
      return "zero";
  }
}

// The sectors a partition table covers on the disk, and where its chunks' data begins in the
// image's data.
struct TableSpan {
  uint64_t first = 0, count = 0, base = 0;
};

// One chunk of a table, checked against the table's sectors and the image's data, and made
// absolute: its sector on the disk and its offset in the file.
void checkChunk(UdifChunk& c, const std::string& where, const TableSpan& span, uint64_t dataOffset,
                uint64_t dataLength) {
  if (c.type != chunk::kZero && c.type != chunk::kRaw && c.type != chunk::kIgnore && c.type != chunk::kAdc &&
      c.type != chunk::kZlib && c.type != chunk::kBzip2 && c.type != chunk::kLzfse && c.type != chunk::kLzma) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", c.type);
    refuse(where + " is of an unknown kind (" + hex + ")");
  }
  if (c.sector > span.count || c.sectorCount > span.count - c.sector) refuse(where + " lies outside its table's sectors");
  if (c.sectorCount * kSectorSize > kMaxChunkBytes) refuse(where + " is larger than any image writes");
  c.sector += span.first;
  if (c.type == chunk::kZero || c.type == chunk::kIgnore) return;
  if (span.base > dataLength || c.offset > dataLength - span.base || c.length > dataLength - span.base - c.offset)
    refuse(where + " lies outside the image's data");
  c.offset += dataOffset + span.base;
  if (c.length > kMaxChunkBytes) refuse(where + " is larger than any image writes");
  if (c.type == chunk::kRaw && c.length != c.sectorCount * kSectorSize)
    refuse(where + " is stored raw but not as long as its sectors");
}

}  // namespace

UdifDisk::UdifDisk(const std::string& path, uint64_t maxDiskBytes) {
  fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd_) refuse("cannot open the image: " + std::string(std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) refuse("cannot read the image: " + std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode) || uint64_t(st.st_size) < kTrailerSize) refuse("not a disk image");
  fileSize_ = uint64_t(st.st_size);
  uint8_t t[kTrailerSize];
  readExactly(fd_.get(), fileSize_ - kTrailerSize, t, kTrailerSize, "trailer");
  if (std::memcmp(t, "koly", 4) != 0 || be32(t + 4) != 4) refuse("not a disk image of version 4");
  const uint64_t body = fileSize_ - kTrailerSize;
  const uint64_t dataOffset = be64(t + 24), dataLength = be64(t + 32);
  const uint64_t xmlOffset = be64(t + 216), xmlLength = be64(t + 224);
  if (dataOffset > body || dataLength > body - dataOffset) refuse("the image's data lies outside the file");
  if (xmlLength == 0) refuse("the image has no resource fork to list its partitions");
  if (xmlLength > kMaxResourceForkXml) refuse("the image's resource fork is larger than any image writes");
  if (xmlOffset > body || xmlLength > body - xmlOffset) refuse("the image's resource fork lies outside the file");

  std::string xml(size_t(xmlLength), '\0');
  readExactly(fd_.get(), xmlOffset, xml.data(), xml.size(), "resource fork");
  uint64_t diskSectors = be64(t + 492);
  for (auto& [name, data] : blkxTables(xml)) {
    const auto table = uint32_t(tables_.size());
    if (data.size() < kTableHeader || std::memcmp(data.data(), "mish", 4) != 0)
      refuse("partition table \"" + name + "\" of the image is malformed");
    const uint64_t first = be64(data.data() + 8), count = be64(data.data() + 16), base = be64(data.data() + 24);
    const uint32_t n = be32(data.data() + 200);
    if (n > (data.size() - kTableHeader) / kChunkEntry) refuse("partition table \"" + name + "\" is cut short");
    if (count > UINT64_MAX / kSectorSize - first) refuse("partition table \"" + name + "\" is larger than any disk");
    tables_.push_back({name, first, count});
    diskSectors = std::max(diskSectors, first + count);
    const TableSpan span{first, count, base};
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t* e = data.data() + kTableHeader + size_t(kChunkEntry) * i;
      UdifChunk c{be32(e), be64(e + 8), be64(e + 16), be64(e + 24), be64(e + 32), table};
      if (c.type == chunk::kEnd) break;
      if (c.type == chunk::kComment) continue;
      checkChunk(c, "chunk " + std::to_string(i) + " of \"" + name + "\"", span, dataOffset, dataLength);
      if (c.sectorCount) chunks_.push_back(c);
    }
  }
  std::sort(chunks_.begin(), chunks_.end(), [](const UdifChunk& a, const UdifChunk& b) { return a.sector < b.sector; });
  for (size_t i = 1; i < chunks_.size(); ++i)
    if (chunks_[i].sector < chunks_[i - 1].sector + chunks_[i - 1].sectorCount)
      refuse("two chunks of the image cover the same sectors");
  if (diskSectors > maxDiskBytes / kSectorSize)
    refuse("the image's disk (" + std::to_string(diskSectors * kSectorSize) + " bytes) is over the limit of " +
           std::to_string(maxDiskBytes) + " bytes");
  size_ = diskSectors * kSectorSize;
}


std::string UdifDisk::chunkName(const UdifChunk& c) const {
  const UdifTable& t = tables_[c.table];
  return std::string(typeName(c.type)) + " chunk at sectors " + std::to_string(c.sector) + "-" +
         std::to_string(c.sector + c.sectorCount - 1) + " of \"" + t.name + "\"";
}

namespace {

// Decodes one chunk into `out`, sized to its sectors; `compressed` is scratch for its bytes.
// Only reads the image (pread), so a chunk can be decoded on any thread.
void decodeChunk(int fd, const UdifChunk& c, const std::string& name, std::vector<uint8_t>& compressed,
                 std::vector<uint8_t>& out) {
  out.assign(size_t(c.sectorCount * kSectorSize), 0);
  if (c.type == chunk::kLzfse) refuse(name + " is compressed with LZFSE, which is not read");
  if (c.type == chunk::kRaw) {
    readExactly(fd, c.offset, out.data(), out.size(), "data");
    return;
  }
  if (c.type == chunk::kZero || c.type == chunk::kIgnore) return;
  compressed.resize(size_t(c.length));
  readExactly(fd, c.offset, compressed.data(), compressed.size(), "data");
  switch (c.type) {
    case chunk::kZlib:
      inflateZlib(compressed, out, name);
      break;
    case chunk::kBzip2:
      inflateBzip2(compressed, out, name);
      break;
    case chunk::kLzma:
      inflateLzma(compressed, out, name);
      break;
    default:
      inflateAdc(compressed, out, name);
      break;
  }
}

bool isCompressed(uint32_t type) {
  return type == chunk::kZlib || type == chunk::kBzip2 || type == chunk::kLzma || type == chunk::kAdc;
}

}  // namespace

// Files lie on the disk in runs of chunks, read one after the other: while one chunk is copied out
// and written, the next is decoded on a thread of its own. Only a chunk that follows the one just
// decoded is guessed, and at most one is decoded ahead, so memory stays at two chunks. A chunk
// that fails to decode ahead is an error only when it is asked for.
class UdifDisk::ReadAhead {
 public:
  explicit ReadAhead(int fd) : fd_(fd), worker_([this] { run(); }) {}
  ~ReadAhead() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    worker_.join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Starts decoding chunk `index` unless a decode is under way.
  void start(size_t index, const UdifChunk& c, std::string name) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (busy_) return;
    index_ = index;
    chunk_ = c;
    name_ = std::move(name);
    error_ = nullptr;
    busy_ = true;
    changed_.notify_all();
  }

  // Takes chunk `index` into `out` when it is the one decoded ahead (waiting for it, rethrowing
  // its failure); false otherwise, once nothing is decoding, so the caller may decode it itself.
  bool take(size_t index, std::vector<uint8_t>& out) {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [&] { return !busy_; });
    if (index_ != index) return false;
    index_ = SIZE_MAX;
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    out.swap(decoded_);
    return true;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
      changed_.wait(hold, [&] { return busy_ || stopping_; });
      if (stopping_) return;
      const UdifChunk c = chunk_;
      const std::string name = name_;
      hold.unlock();
      std::exception_ptr error;
      try {
        decodeChunk(fd_, c, name, compressed_, decoded_);
      } catch (...) {
        error = std::current_exception();
      }
      hold.lock();
      error_ = error;
      busy_ = false;
      changed_.notify_all();
    }
  }

  const int fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool busy_ = false, stopping_ = false;
  size_t index_ = SIZE_MAX;  // the chunk decoded or being decoded ahead
  UdifChunk chunk_;
  std::string name_;
  std::exception_ptr error_;
  std::vector<uint8_t> compressed_, decoded_;  // the worker's own while busy_
  std::thread worker_;  // last: it starts once everything it uses is made
};

UdifDisk::~UdifDisk() = default;

const std::vector<uint8_t>& UdifDisk::decoded(size_t index) {
  if (index == currentIndex_) return current_;
  const size_t previous = currentIndex_;
  currentIndex_ = SIZE_MAX;
  if (!ahead_ || !ahead_->take(index, current_)) decodeChunk(fd_.get(), chunks_[index], chunkName(chunks_[index]), compressed_, current_);
  currentIndex_ = index;
  const size_t next = index + 1;
  if (previous + 1 == index && next < chunks_.size() && isCompressed(chunks_[next].type)) {
    if (!ahead_) ahead_ = std::make_unique<ReadAhead>(fd_.get());
    ahead_->start(next, chunks_[next], chunkName(chunks_[next]));
  }
  return current_;
}

void UdifDisk::read(uint64_t offset, void* buffer, size_t length) {
  if (offset > size_ || length > size_ - offset) refuse("a read past the end of the image's disk");
  auto* out = static_cast<uint8_t*>(buffer);
  while (length) {
    const uint64_t sector = offset / kSectorSize;
    auto it = std::upper_bound(chunks_.begin(), chunks_.end(), sector,
                               [](uint64_t s, const UdifChunk& c) { return s < c.sector; });
    size_t n;
    if (it != chunks_.begin() && sector < std::prev(it)->sector + std::prev(it)->sectorCount) {
      const size_t index = size_t(std::prev(it) - chunks_.begin());
      const std::vector<uint8_t>& d = decoded(index);
      const uint64_t at = offset - chunks_[index].sector * kSectorSize;
      n = size_t(std::min<uint64_t>(length, d.size() - at));
      std::memcpy(out, d.data() + at, n);
    } else {
      // Sectors no chunk covers: zeros up to the next chunk.
      const uint64_t next = it == chunks_.end() ? size_ : it->sector * kSectorSize;
      n = size_t(std::min<uint64_t>(length, next - offset));
      std::memset(out, 0, n);
    }
    out += n;
    offset += n;
    length -= n;
  }
}

}  // namespace qv::containers
