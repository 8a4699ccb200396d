/*
 * Reads a xar package in place. readXarToc checks the 28-byte big-endian header, inflates the zlib
 * table of contents while hashing its stored bytes, parses the XML with libxml2, compares the TOC
 * checksum stored in the heap, and walks the file elements into a XarToc, bounding every heap
 * range, the entry count and the declared unpacked total by the caller's limits. readXarData then
 * streams one entry's stored bytes from the heap through a decoder picked by its encoding, hashing
 * both stored and decoded bytes and handing decoded bytes to a sink. readXarHeap reads raw heap
 * bytes such as signature blobs. Every failure is an XarError.
 */
#include "containers/xar.h"

#include <bzlib.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <lzma.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace qv::containers {

namespace {

// Size of the stack buffers used both for reading stored bytes and for each decoder's output pass:
// 64 KiB.
constexpr size_t kChunk = size_t(1) << 16;
// Caps the header, and so the hash name that a header of checksum kind 3 carries after its first
// 28 bytes.
constexpr size_t kMaxHeaderSize = 4096;
// Real packages nest a few levels; anything this deep is built to exhaust the walk.
constexpr int kMaxDepth = 128;
// Per signature, at most this many certificates, each at most kMaxCertificateBytes once decoded.
constexpr size_t kMaxCertificates = 16;
constexpr size_t kMaxCertificateBytes = size_t(64) << 10;

// refuse marks the package itself as malformed or changed; unreadable marks an I/O error or a kind
// of data not read here. readXarData tells the two apart by the flag.
[[noreturn]] void refuse(const std::string& why) { throw XarError(why, false); }
[[noreturn]] void unreadable(const std::string& why) { throw XarError(why, true); }

// Big-endian value of n bytes, n at most 8: bytes 00 1C with n = 2 give 28.
uint64_t be(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// pread may return fewer bytes than asked, so this loops until size is done. EINTR is retried, and
// a zero read means the file ended early, which is refused rather than reported as an I/O error.
void readExactly(int fd, uint64_t offset, uint8_t* to, size_t size) {
  while (size) {
    const ssize_t n = ::pread(fd, to, size, off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) unreadable(std::strerror(errno));
    if (n == 0) refuse("the package ends before the data it declares");
    to += n;
    offset += uint64_t(n);
    size -= size_t(n);
  }
}

// The unsigned char cast keeps tolower defined for bytes above 0x7f.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// Names compare exactly, so callers lowercase first; any other name gives nullptr.
const EVP_MD* mdNamed(const std::string& algorithm) {
  if (algorithm == "sha1") return EVP_sha1();
  if (algorithm == "sha256") return EVP_sha256();
  if (algorithm == "sha512") return EVP_sha512();
  if (algorithm == "md5") return EVP_md5();
  return nullptr;
}

struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// A running digest of one checksum, or nothing when the TOC gives none.
class Hasher {
 public:
  // An empty algorithm means the TOC gives no checksum: ctx_ stays null, update does nothing and
  // matches is true. A named but unknown algorithm is unreadable, not refused. want is held by
  // reference, so it must outlive the Hasher.
  Hasher(const XarChecksum& want, const std::string& path, const char* which) : want_(want) {
    if (want.algorithm.empty()) return;
    const EVP_MD* md = mdNamed(want.algorithm);
    if (!md) unreadable(path + ": " + which + " checksum of a kind not read here (" + want.algorithm + ")");
    ctx_.reset(EVP_MD_CTX_new());
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), md, nullptr) != 1) throw std::bad_alloc();
  }
  void update(const uint8_t* p, size_t n) {
    if (ctx_) EVP_DigestUpdate(ctx_.get(), p, n);
  }
  // Finalizes the digest, so it is called once. The length is compared too, so a value of the
  // wrong length never matches.
  bool matches() {
    if (!ctx_) return true;
    uint8_t md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &len);
    return want_.value.size() == len && std::memcmp(md, want_.value.data(), len) == 0;
  }

 private:
  const XarChecksum& want_;
  std::unique_ptr<EVP_MD_CTX, MdFree> ctx_;
};

// ---- the TOC ------------------------------------------------------------------------------------

std::string text(xmlNode* n) {
  // Joins only the direct text and CDATA children, not text inside nested elements. A null node
  // gives an empty string, which is how a missing element reaches number's refusal.
  std::string out;
  for (xmlNode* c = n ? n->children : nullptr; c; c = c->next)
    if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE)
      out += reinterpret_cast<const char*>(c->content ? c->content : reinterpret_cast<const xmlChar*>(""));
  return out;
}

bool named(xmlNode* n, const char* name) {
  return n->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(n->name), name) == 0;
}

// First element child with that name. A null parent gives null, so chains such as child(child(n,
// "KeyInfo"), "X509Data") need no checks between steps.
xmlNode* child(xmlNode* n, const char* name) {
  for (xmlNode* c = n ? n->children : nullptr; c; c = c->next)
    if (named(c, name)) return c;
  return nullptr;
}

// A missing attribute and an empty one both come back empty.
std::string attribute(xmlNode* n, const char* name) {
  xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
  if (!v) return {};
  std::string out(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return out;
}

// " 42\n" gives "42"; a string of only whitespace gives an empty one.
std::string trimmed(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// At most 19 decimal digits, so stoull cannot overflow: the largest, 9999999999999999999, is below
// 2^64. Signs, spaces inside and hex are refused.
uint64_t number(xmlNode* n, const std::string& what) {
  const std::string t = trimmed(text(n));
  if (t.empty() || t.size() > 19 || t.find_first_not_of("0123456789") != std::string::npos)
    refuse("the table of contents gives no usable " + what);
  return std::stoull(t);
}

// Odd length, or more hex digits than the largest digest has, is refused. "0aFf" gives {0x0a,
// 0xff}; an empty string gives no bytes.
Bytes fromHex(const std::string& t, const std::string& what) {
  const std::string h = trimmed(t);
  if (h.size() % 2 || h.size() > size_t(2) * EVP_MAX_MD_SIZE) refuse(what + " is not a checksum");
  Bytes out;
  for (size_t i = 0; i < h.size(); i += 2) {
    auto digit = [&](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      c = char(std::tolower(static_cast<unsigned char>(c)));
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      refuse(what + " is not a checksum");
    };
    out.push_back(uint8_t(digit(h[i]) << 4 | digit(h[i + 1])));
  }
  return out;
}

// Whitespace is dropped first, since certificates are line-wrapped in XML. EVP_DecodeBlock counts
// padding as zero bytes, so one byte is taken off per trailing '=': 8 characters ending in "=="
// decode to 6 bytes, kept as 4.
Bytes fromBase64(const std::string& t) {
  std::string clean;
  for (char c : t)
    if (!std::isspace(static_cast<unsigned char>(c))) clean.push_back(c);
  if (clean.empty() || clean.size() % 4 || clean.size() / 4 * 3 > kMaxCertificateBytes)
    refuse("a certificate in the table of contents is not base64");
  Bytes out(clean.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()), int(clean.size()));
  if (n < 0) refuse("a certificate in the table of contents is not base64");
  size_t len = size_t(n);
  for (size_t i = clean.size(); i > 0 && clean[i - 1] == '='; --i) --len;
  out.resize(len);
  return out;
}

// An absent element gives an empty XarChecksum, which Hasher treats as nothing to check. A present
// element needs both a hex value and a style attribute.
XarChecksum checksumOf(xmlNode* n, const std::string& path, const char* which) {
  XarChecksum c;
  if (!n) return c;
  c.algorithm = lower(attribute(n, "style"));
  c.value = fromHex(text(n), path + ": its " + which + " checksum");
  if (c.algorithm.empty()) refuse(path + ": its " + which + " checksum names no algorithm");
  return c;
}

// Collects entries and signature references into toc. declared is the running total of the
// entries' declared unpacked sizes, checked against limits.maxBytes.
struct TocReader {
  XarToc& toc;
  const XarLimits& limits;
  uint64_t declared = 0;

  // The test uses subtraction so offset + length cannot overflow. It relies on heapStart <=
  // fileSize, which readXarToc checks first. With fileSize 1000 and heapStart 200, room is 800:
  // offset 700, length 100 passes and raises heapEnd to 1000, while length 101 is refused.
  void heapRange(uint64_t offset, uint64_t length, const std::string& what) {
    const uint64_t room = toc.fileSize - toc.heapStart;
    if (offset > room || length > room - offset) refuse(what + " lies beyond the end of the package");
    toc.heapEnd = std::max(toc.heapEnd, toc.heapStart + offset + length);
  }

  // The signature's own bytes must lie in the heap; its certificates are decoded now and capped in
  // number and size.
  XarSignatureRef signature(xmlNode* n, const char* what) {
    XarSignatureRef s;
    s.style = attribute(n, "style");
    s.offset = number(child(n, "offset"), std::string(what) + " offset");
    s.size = number(child(n, "size"), std::string(what) + " size");
    heapRange(s.offset, s.size, std::string("the ") + what);
    xmlNode* data = child(child(n, "KeyInfo"), "X509Data");
    for (xmlNode* c = data ? data->children : nullptr; c; c = c->next) {
      if (!named(c, "X509Certificate")) continue;
      if (s.certificates.size() == kMaxCertificates)
        refuse(std::string("the ") + what + " lists too many certificates");
      s.certificates.push_back(fromBase64(text(c)));
    }
    return s;
  }

  // Depth and entry count are checked before any work. A name may not be empty, "." or "..", nor
  // hold '/' or NUL, so each path is exactly the TOC's nesting joined with '/'. An unknown type
  // keeps its name in typeName while type keeps its default. A mode that is not 1 to 7 octal
  // digits is ignored; "100755" becomes 0755 after the mask.
  void entry(xmlNode* n, const std::string& parent, int depth) {
    if (depth > kMaxDepth) refuse("the table of contents nests files too deeply");
    if (toc.entries.size() >= limits.maxEntries) refuse("the package holds more files than the limit allows");
    XarEntry e;
    const std::string name = text(child(n, "name"));
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
      refuse("a file in the package has the name \"" + name + "\", which is not a name inside it");
    e.path = parent.empty() ? name : parent + "/" + name;
    xmlNode* type = child(n, "type");
    e.typeName = trimmed(text(type));
    if (e.typeName == "file")
      e.type = XarEntry::file;
    else if (e.typeName == "directory")
      e.type = XarEntry::directory;
    else if (e.typeName == "symlink")
      e.type = XarEntry::symlink;
    if (e.type == XarEntry::symlink) e.linkTarget = attribute(type, "link");
    if (xmlNode* link = child(n, "link"); link && e.type == XarEntry::symlink && e.linkTarget.empty())
      e.linkTarget = text(link);
    if (xmlNode* mode = child(n, "mode")) {
      const std::string m = trimmed(text(mode));
      if (!m.empty() && m.size() <= 7 && m.find_first_not_of("01234567") == std::string::npos)
        e.mode = uint32_t(std::stoul(m, nullptr, 8)) & 07777;
    }
    if (xmlNode* data = child(n, "data")) {
      XarData d;
      d.offset = number(child(data, "offset"), e.path + " data offset");
      d.length = number(child(data, "length"), e.path + " data length");
      d.size = number(child(data, "size"), e.path + " data size");
      d.encoding = attribute(child(data, "encoding"), "style");
      d.archived = checksumOf(child(data, "archived-checksum"), e.path, "archived");
      d.extracted = checksumOf(child(data, "extracted-checksum"), e.path, "extracted");
      heapRange(d.offset, d.length, e.path + ": its data");
      // Subtraction again avoids overflow; declared never exceeds maxBytes, since every addition
      // passed this test.
      if (d.size > limits.maxBytes - declared) refuse("the package unpacks to more than the limit allows");
      declared += d.size;
      e.data = std::move(d);
    }
    // The path is copied before e is moved, because the children need it. Each parent is pushed
    // before its children, so entries come out in preorder.
    const std::string path = e.path;
    toc.entries.push_back(std::move(e));
    for (xmlNode* c = n->children; c; c = c->next)
      if (named(c, "file")) entry(c, path, depth + 1);
  }
};

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

// The declared length is bounded before anything is allocated. The digest runs over the stored
// compressed bytes as read, not over the XML. out holds exactly the declared bytes, so a stream
// that inflates past it stops with an error code and is refused. When the TOC names no known hash,
// no digest is made and checksum is left alone.
Bytes inflateToc(int fd, uint64_t offset, uint64_t compressed, uint64_t declared, const XarLimits& limits,
                 const std::string& algorithm, Bytes& checksum) {
  if (declared > limits.maxTocBytes) refuse("the table of contents is larger than the limit allows");
  Bytes out(declared);
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw std::bad_alloc();
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, inflateEnd);
  std::unique_ptr<EVP_MD_CTX, MdFree> md;
  if (const EVP_MD* kind = mdNamed(algorithm)) {
    md.reset(EVP_MD_CTX_new());
    if (!md || EVP_DigestInit_ex(md.get(), kind, nullptr) != 1) throw std::bad_alloc();
  }
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  uint8_t buf[kChunk];
  int rc = Z_OK;
  for (uint64_t at = 0; at < compressed;) {
    const size_t n = size_t(std::min<uint64_t>(sizeof buf, compressed - at));
    readExactly(fd, offset + at, buf, n);
    at += n;
    if (md) EVP_DigestUpdate(md.get(), buf, n);
    z.next_in = buf;
    z.avail_in = uInt(n);
    while (z.avail_in && rc == Z_OK) rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) refuse("the table of contents does not inflate");
  }
  // Stored bytes that follow the stream's end inside the compressed length are hashed but not
  // inflated. The stream must still end, and at exactly the declared length.
  if (rc != Z_STREAM_END || z.total_out != declared)
    refuse("the table of contents does not inflate to its declared length");
  // checksum takes the digest's real length, for example 20 bytes for sha1.
  if (md) {
    checksum.resize(EVP_MAX_MD_SIZE);
    unsigned len = 0;
    EVP_DigestFinal_ex(md.get(), checksum.data(), &len);
    checksum.resize(len);
  }
  return out;
}

// ---- decoders -----------------------------------------------------------------------------------

using Sink = std::function<void(const uint8_t*, size_t)>;

// One stream decoder: fed stored bytes, hands decoded bytes on. `done` once its stream has ended.
struct Decoder {
  // feed may call out any number of times, including with zero bytes. done tells whether the
  // stream's end was seen.
  virtual ~Decoder() = default;
  virtual void feed(const uint8_t* p, size_t n, const Sink& out) = 0;
  virtual bool done() const = 0;
};

// Stored data has no end marker, so it is always done; readXarData's byte count holds it to the
// declared size.
struct Copy : Decoder {
  void feed(const uint8_t* p, size_t n, const Sink& out) override { out(p, n); }
  bool done() const override { return true; }
};

// Each decoder runs until its input is used up and its output buffer was not filled, so nothing
// decoded is left waiting inside it; bytes past a stream's end are refused.
struct Zlib : Decoder {
  z_stream z{};
  bool ended = false;
  Zlib() {
    // xar writes zlib streams under the gzip name; a real gzip stream is taken as well.
    if (inflateInit2(&z, 15 + 32) != Z_OK) throw std::bad_alloc();
  }
  ~Zlib() override { inflateEnd(&z); }
  // Z_BUF_ERROR is let through because inflate returns it when input runs out mid-stream; the next
  // feed carries on. Errors are thrown with an empty message, which readXarData replaces with one
  // naming the path and encoding.
  void feed(const uint8_t* p, size_t n, const Sink& out) override {
    uint8_t buf[kChunk];
    z.next_in = const_cast<uint8_t*>(p);
    z.avail_in = uInt(n);
    do {
      z.next_out = buf;
      z.avail_out = sizeof buf;
      const int rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) throw XarError("", false);
      out(buf, sizeof buf - z.avail_out);
      ended = rc == Z_STREAM_END;
    } while (!ended && (z.avail_in || z.avail_out == 0));
    if (ended && z.avail_in) throw XarError("", false);
  }
  bool done() const override { return ended; }
};

// Verbosity 0, and small set to 0 so the faster, larger-memory decoder is used.
struct Bzip2 : Decoder {
  bz_stream z{};
  bool ended = false;
  Bzip2() {
    if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK) throw std::bad_alloc();
  }
  ~Bzip2() override { BZ2_bzDecompressEnd(&z); }
  void feed(const uint8_t* p, size_t n, const Sink& out) override {
    char buf[kChunk];
    z.next_in = const_cast<char*>(reinterpret_cast<const char*>(p));
    z.avail_in = unsigned(n);
    do {
      z.next_out = buf;
      z.avail_out = sizeof buf;
      const int rc = BZ2_bzDecompress(&z);
      if (rc != BZ_OK && rc != BZ_STREAM_END) throw XarError("", false);
      out(reinterpret_cast<const uint8_t*>(buf), sizeof buf - z.avail_out);
      ended = rc == BZ_STREAM_END;
    } while (!ended && (z.avail_in || z.avail_out == 0));
    if (ended && z.avail_in) throw XarError("", false);
  }
  bool done() const override { return ended; }
};

// lzma_auto_decoder takes both .xz and legacy .lzma streams.
struct Xz : Decoder {
  lzma_stream z = LZMA_STREAM_INIT;
  bool ended = false;
  Xz() {
    // A header asking for more memory than this is refused rather than served.
    if (lzma_auto_decoder(&z, uint64_t(256) << 20, 0) != LZMA_OK) throw std::bad_alloc();
  }
  ~Xz() override { lzma_end(&z); }
  void feed(const uint8_t* p, size_t n, const Sink& out) override {
    uint8_t buf[kChunk];
    z.next_in = p;
    z.avail_in = n;
    do {
      z.next_out = buf;
      z.avail_out = sizeof buf;
      const lzma_ret rc = lzma_code(&z, LZMA_RUN);
      if (rc != LZMA_OK && rc != LZMA_STREAM_END && rc != LZMA_BUF_ERROR) throw XarError("", false);
      out(buf, sizeof buf - z.avail_out);
      ended = rc == LZMA_STREAM_END;
    } while (!ended && (z.avail_in || z.avail_out == 0));
    if (ended && z.avail_in) throw XarError("", false);
  }
  bool done() const override { return ended; }
};

// The encoding is lowercased first. Empty or octet-stream means stored as is. An unknown encoding
// is unreadable rather than refused, since the package itself may be sound.
std::unique_ptr<Decoder> decoderFor(const std::string& encoding, const std::string& path) {
  const std::string e = lower(encoding);
  if (e.empty() || e == "application/octet-stream") return std::make_unique<Copy>();
  if (e == "application/x-gzip" || e == "application/zlib") return std::make_unique<Zlib>();
  if (e == "application/x-bzip2") return std::make_unique<Bzip2>();
  if (e == "application/x-lzma" || e == "application/x-xz") return std::make_unique<Xz>();
  unreadable(path + ": its data is encoded as " + encoding + ", which is not read here");
}

}  // namespace

// Returns empty bytes for an algorithm mdNamed does not know.
Bytes xarDigest(const std::string& algorithm, const uint8_t* data, size_t size) {
  const EVP_MD* md = mdNamed(lower(algorithm));
  if (!md) return {};
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  if (EVP_Digest(data, size, out.data(), &len, md, nullptr) != 1) throw std::bad_alloc();
  out.resize(len);
  return out;
}

// Header layout: magic at 0, header size at 4 (2 bytes), version at 6 (2), compressed TOC length
// at 8 (8), inflated length at 16 (8), checksum kind at 24 (4). The heap starts right after the
// compressed TOC, so every later offset depends on these fields being checked first.
XarToc readXarToc(int fd, const XarLimits& limits) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) unreadable(std::strerror(errno));
  XarToc toc;
  toc.fileSize = uint64_t(st.st_size);
  uint8_t h[28];
  if (toc.fileSize < sizeof h) refuse("too short for a package header");
  readExactly(fd, 0, h, sizeof h);
  if (std::memcmp(h, "xar!", 4) != 0) refuse("not a xar archive");
  toc.headerSize = be(h + 4, 2);
  const uint64_t version = be(h + 6, 2), compressed = be(h + 8, 8), inflated = be(h + 16, 8), algorithm = be(h + 24, 4);
  if (version != 1) unreadable("xar version " + std::to_string(version) + " is not read here");
  if (toc.headerSize < sizeof h || toc.headerSize > kMaxHeaderSize || toc.headerSize > toc.fileSize)
    refuse("the package header gives a size it cannot have");
  switch (algorithm) {
    case 0:
      break;
    case 1:
      toc.checksumAlgorithm = "sha1";
      break;
    case 2:
      toc.checksumAlgorithm = "md5";
      break;
    case 3: {
      // Kind 3 names its hash in the header bytes past the first 28, cut at the first NUL.
      std::string name(toc.headerSize - sizeof h, '\0');
      readExactly(fd, sizeof h, reinterpret_cast<uint8_t*>(name.data()), name.size());
      name.resize(std::strlen(name.c_str()));
      toc.checksumAlgorithm = lower(name);
      if (!mdNamed(toc.checksumAlgorithm))
        unreadable("the table of contents is checked with " + (name.empty() ? std::string("no named hash") : name) +
                   ", which is not read here");
      break;
    }
    default:
      unreadable("the table of contents is checked with hash kind " + std::to_string(algorithm) +
                 ", which is not read here");
  }
  // headerSize <= fileSize was checked above, so this subtraction cannot wrap.
  if (compressed > toc.fileSize - toc.headerSize) refuse("the table of contents lies beyond the end of the package");
  toc.heapStart = toc.headerSize + compressed;
  toc.heapEnd = toc.heapStart;
  Bytes computed;
  const Bytes xml = inflateToc(fd, toc.headerSize, compressed, inflated, limits, toc.checksumAlgorithm, computed);

  // XML_PARSE_NONET keeps the parser from fetching anything over the network, and
  // XML_PARSE_NOCDATA merges CDATA into plain text nodes.
  std::unique_ptr<xmlDoc, DocFree> doc(
      xmlReadMemory(reinterpret_cast<const char*>(xml.data()), int(xml.size()), nullptr, nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA));
  xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  if (!root || !named(root, "xar")) refuse("the table of contents is not a xar TOC");
  xmlNode* t = child(root, "toc");
  if (!t) refuse("the table of contents is not a xar TOC");

  TocReader reader{toc, limits};
  xmlNode* sum = child(t, "checksum");
  // The style must match the header's algorithm, and the size must equal the digest length just
  // computed. The stored bytes are then read from the heap and compared whole. With checksum kind
  // 0 none of this runs and tocChecksum stays empty.
  if (!toc.checksumAlgorithm.empty()) {
    if (!sum || lower(attribute(sum, "style")) != toc.checksumAlgorithm)
      refuse("the table of contents does not say where its checksum lies");
    const uint64_t offset = number(child(sum, "offset"), "checksum offset"),
                   size = number(child(sum, "size"), "checksum size");
    if (size != computed.size()) refuse("the table of contents' checksum has the wrong size");
    reader.heapRange(offset, size, "the checksum of the table of contents");
    toc.tocChecksum.resize(size);
    readExactly(fd, toc.heapStart + offset, toc.tocChecksum.data(), size);
    if (toc.tocChecksum != computed) refuse("the table of contents does not match its checksum");
  }
  // Only the first signature and the first x-signature are kept; later ones are skipped. Top-level
  // files start at depth 0 with an empty parent path.
  for (xmlNode* c = t->children; c; c = c->next) {
    if (named(c, "signature") && !toc.rsa)
      toc.rsa = reader.signature(c, "signature");
    else if (named(c, "x-signature") && !toc.cms)
      toc.cms = reader.signature(c, "x-signature");
    else if (named(c, "file"))
      reader.entry(c, "", 0);
  }
  return toc;
}

// Same bounds rule as heapRange, but heapEnd is left unchanged.
Bytes readXarHeap(int fd, const XarToc& toc, uint64_t offset, uint64_t size) {
  const uint64_t room = toc.fileSize - toc.heapStart;
  if (offset > room || size > room - offset) refuse("the package ends before the data it declares");
  Bytes out(size);
  readExactly(fd, toc.heapStart + offset, out.data(), out.size());
  return out;
}

void readXarData(int fd, const XarToc& toc, const XarEntry& entry, const Sink& sink) {
  if (!entry.data) return;
  const XarData& d = *entry.data;
  if (d.offset > toc.fileSize - toc.heapStart || d.length > toc.fileSize - toc.heapStart - d.offset)
    refuse(entry.path + ": its data lies beyond the end of the package");
  Hasher archived(d.archived, entry.path, "archived"), extracted(d.extracted, entry.path, "extracted");
  std::unique_ptr<Decoder> decoder = decoderFor(d.encoding, entry.path);
  uint64_t made = 0;
  const Sink counted = [&](const uint8_t* p, size_t n) {
    if (n > d.size - made) refuse(entry.path + ": its data decodes to more than its declared size");
    made += n;
    extracted.update(p, n);
    if (n) sink(p, n);
  };
  // Stored bytes that do not decode are hashed to the end all the same: a file changed in the
  // package is named as such, not as a fault of its compression.
  std::string decodeFault;
  uint8_t buf[kChunk];
  for (uint64_t at = 0; at < d.length;) {
    const size_t n = size_t(std::min<uint64_t>(sizeof buf, d.length - at));
    readExactly(fd, toc.heapStart + d.offset + at, buf, n);
    at += n;
    archived.update(buf, n);
    // After a decode fault the remaining stored bytes are only hashed.
    if (!decodeFault.empty()) continue;
    try {
      decoder->feed(buf, n, counted);
    } catch (const XarError& e) {
      // I/O errors and unknown kinds leave at once. A refusal from counted keeps its own message,
      // and a decoder's empty one is replaced.
      if (e.unreadable) throw;
      decodeFault = *e.what() ? e.what() : entry.path + ": its data does not decode as " + d.encoding;
    }
  }
  if (!archived.matches()) refuse(entry.path + ": its stored data does not match its archived checksum");
  if (!decodeFault.empty()) refuse(decodeFault);
  if (!decoder->done() || made != d.size)
    refuse(entry.path + ": its data decodes to " + std::to_string(made) + " bytes, not the " + std::to_string(d.size) +
           " declared");
  if (!extracted.matches()) refuse(entry.path + ": its data does not match its extracted checksum");
}

}  // namespace qv::containers
