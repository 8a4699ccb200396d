/*
 * Builds test packages in memory. buildXar arranges the listed files into a tree, and Writer walks
 * it, emitting the table-of-contents XML and appending each file's stored bytes to a heap.
 * buildXar then writes the binary header, the zlib-compressed TOC, the TOC checksum, optional RSA
 * and CMS signatures over that checksum, and finally the heap. Offsets in the TOC count from the
 * end of the compressed TOC, so the file data starts at filesAt, past the checksum and signature
 * slots. stapleTicket appends a trailer to finished bytes, and cpioPayload archives a directory as
 * cpio, optionally filtered or cut into pbzx chunks.
 */
#include "pkgfix.h"

#include <archive.h>
#include <archive_entry.h>
#include <bzlib.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <openssl/cms.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>

#include "qvtest.h"

namespace qvtest {

namespace {

namespace fs = std::filesystem;

// Appends the low n bytes of v, most significant first. put(b, 28, 2) appends 0x00 0x1c.
void put(Bytes& b, uint64_t v, int n) {
  for (int s = (n - 1) * 8; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}

std::string hex(const Bytes& b) { return qv::cs::toHex(b); }

std::string base64(const Bytes& der) {
  // Allows four characters per three input bytes, rounded up, plus one for the NUL EVP_EncodeBlock
  // writes. The string is then cut to the returned length: 100 bytes give 136 characters.
  std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), der.data(), int(der.size()));
  out.resize(size_t(n));
  return out;
}

Bytes digest(const std::string& name, const void* p, size_t n) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  // Any name other than "sha256" selects SHA-1.
  EVP_Digest(p, n, out.data(), &len, name == "sha256" ? EVP_sha256() : EVP_sha1(), nullptr);
  out.resize(len);
  return out;
}

Bytes zlibCompress(const std::string& data) {
  // compressBound sizes the buffer for the worst case. compress2 lowers n to the real length, and
  // the buffer is trimmed to match.
  uLongf n = compressBound(uLong(data.size()));
  Bytes out(n);
  if (compress2(out.data(), &n, reinterpret_cast<const Bytef*>(data.data()), uLong(data.size()), 9) != Z_OK)
    throw std::runtime_error("compress2");
  out.resize(n);
  return out;
}

Bytes bzip2Compress(const std::string& data) {
  // Leaves room for the input plus 1% and 600 bytes. The arguments request block size 9, no
  // verbosity and the default work factor.
  unsigned n = unsigned(data.size() + data.size() / 100 + 600);
  Bytes out(n);
  if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &n, const_cast<char*>(data.data()),
                               unsigned(data.size()), 9, 0, 0) != BZ_OK)
    throw std::runtime_error("bzip2");
  out.resize(n);
  return out;
}

// std::map keeps children in name order, so ids, TOC order and heap order all follow sorted names.
// A non-empty storedName replaces the key in the <name> element.
struct Node {
  std::map<std::string, Node> children;
  const XarFile* file = nullptr;
  std::string storedName;
};

struct Writer {
  const XarLayout& layout;
  Bytes heap;  // the files' part of the heap
  // The heap offset of the first file byte. buildXar sets it past the checksum and signature slots
  // before any node is written.
  uint64_t filesAt = 0;
  int id = 0;
  std::string xml;
  std::vector<std::pair<std::string, std::pair<uint64_t, uint64_t>>> dataAt;  // heap-relative

  void node(const std::string& name, const Node& n, const std::string& path) {
    // Ids count from 1 in pre-order: a directory gets its id before its children do.
    xml += "<file id=\"" + std::to_string(++id) + "\">";
    if (n.file) {
      const XarFile& f = *n.file;
      Bytes stored = f.encoding == "gzip"    ? zlibCompress(f.data)
                     : f.encoding == "bzip2" ? bzip2Compress(f.data)
                                             : Bytes(f.data.begin(), f.data.end());
      const std::string mime = f.encoding == "gzip"    ? "application/x-gzip"
                               : f.encoding == "bzip2" ? "application/x-bzip2"
                                                       : "application/octet-stream";
      // Example with SHA-1 and no signer: filesAt is 20, so the first file sits at offset 20 and
      // the next at 20 plus the first file's stored length.
      const uint64_t offset = filesAt + heap.size();
      // <length> is the stored (possibly compressed) size and <size> the original size. The
      // archived checksum covers the stored bytes, and the extracted checksum covers the original
      // bytes.
      xml += "<data><length>" + std::to_string(stored.size()) + "</length><offset>" + std::to_string(offset) +
             "</offset><size>" + std::to_string(f.data.size()) + "</size><encoding style=\"" + mime +
             "\"/><archived-checksum style=\"" + layout.checksum + "\">" +
             hex(digest(layout.checksum, stored.data(), stored.size())) +
             "</archived-checksum><extracted-checksum style=\"" + layout.checksum + "\">" +
             hex(digest(layout.checksum, f.data.data(), f.data.size())) +
             "</extracted-checksum></data><type>file</type><mode>0644</mode>";
      // These offsets are heap-relative; buildXar adds heapStart to make them absolute file
      // offsets.
      dataAt.push_back({path, {offset, stored.size()}});
      heap.insert(heap.end(), stored.begin(), stored.end());
    } else {
      xml += "<type>directory</type><mode>0755</mode>";
    }
    xml += "<name>" + (n.storedName.empty() ? name : n.storedName) + "</name>";
    for (const auto& [childName, child] : n.children) node(childName, child, path + "/" + childName);
    xml += "</file>\n";
  }
};

}  // namespace

Bytes rsaSignChecksum(EVP_PKEY* key, const Bytes& checksum) {
  // The first EVP_PKEY_sign call, with no output buffer, only reports the maximum signature size
  // in n; the second call signs. checksum is signed as an already computed digest, and its length
  // picks the algorithm: 32 bytes means SHA-256, anything else SHA-1.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
  size_t n = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), checksum.size() == 32 ? EVP_sha256() : EVP_sha1()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &n, checksum.data(), checksum.size()) != 1)
    throw std::runtime_error("rsa sign");
  Bytes out(n);
  if (EVP_PKEY_sign(ctx.get(), out.data(), &n, checksum.data(), checksum.size()) != 1)
    throw std::runtime_error("rsa sign");
  out.resize(n);
  return out;
}

Bytes cmsSignChecksum(EVP_PKEY* key, const std::vector<Bytes>& certificates, const Bytes& checksum, bool ber) {
  std::vector<X509*> certs;
  for (const Bytes& der : certificates) {
    const unsigned char* p = der.data();
    certs.push_back(d2i_X509(nullptr, &p, long(der.size())));
  }
  STACK_OF(X509)* extra = sk_X509_new_null();
  // certs[0] is the signer; every later certificate is added as an extra certificate in the signed
  // data.
  for (size_t i = 1; i < certs.size(); ++i) sk_X509_push(extra, certs[i]);
  BIO* data = BIO_new_mem_buf(checksum.data(), int(checksum.size()));
  const int flags = CMS_DETACHED | CMS_BINARY | (ber ? CMS_STREAM : 0);
  CMS_ContentInfo* cms = CMS_sign(certs[0], key, extra, data, flags);
  if (!cms) throw std::runtime_error("CMS_sign");
  BIO* out = BIO_new(BIO_s_mem());
  // With ber, CMS_STREAM defers the encoding to i2d_CMS_bio_stream, which reads the content again
  // through a second BIO.
  if (ber) {
    BIO* again = BIO_new_mem_buf(checksum.data(), int(checksum.size()));
    i2d_CMS_bio_stream(out, cms, again, flags);
    BIO_free(again);
  } else {
    i2d_CMS_bio(out, cms);
  }
  char* p = nullptr;
  const long n = BIO_get_mem_data(out, &p);
  // The bytes are copied out of the memory BIO before it is freed.
  Bytes result(p, p + n);
  BIO_free(out);
  BIO_free(data);
  CMS_ContentInfo_free(cms);
  sk_X509_free(extra);
  for (X509* c : certs) X509_free(c);
  return result;
}

BuiltXar buildXar(const XarLayout& layout) {
  // The checksum slot is 32 bytes for sha256 and 20 otherwise. The RSA slot is the key's signature
  // size (256 for a 2048-bit key), and the CMS slot is a fixed reserve.
  const size_t sumSize = layout.checksum == "sha256" ? 32 : 20;
  const XarSigner* signer = layout.signer ? &*layout.signer : nullptr;
  const size_t rsaSize = signer && signer->rsa ? size_t(EVP_PKEY_get_size(signer->key)) : 0;
  const size_t cmsSize = signer && signer->cms ? signer->cmsReserve : 0;
  Node root;
  for (const XarFile& f : layout.files) {
    Node* n = &root;
    std::string rest = f.path;
    // For "a/b/c", nodes a and a/b become directories and c gets the file. When two files share a
    // path, the later one wins.
    for (size_t slash; (slash = rest.find('/')) != std::string::npos; rest.erase(0, slash + 1))
      n = &n->children[rest.substr(0, slash)];
    n = &n->children[rest];
    n->file = &f;
    n->storedName = f.name;
  }
  Writer w{layout, {}, 0, 0, {}, {}};
  w.filesAt = sumSize + rsaSize + cmsSize;
  for (const auto& [name, n] : root.children) w.node(name, n, name);

  std::string keyInfo;
  if (signer) {
    keyInfo = "<KeyInfo xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><X509Data>";
    for (const Bytes& c : signer->certificates) keyInfo += "<X509Certificate>" + base64(c) + "</X509Certificate>";
    keyInfo += "</X509Data></KeyInfo>";
  }
  std::string toc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xar><toc><checksum style=\"" + layout.checksum +
                    "\"><offset>0</offset><size>" + std::to_string(sumSize) + "</size></checksum>";
  // Slot offsets: the RSA slot follows the checksum at sumSize, and the CMS slot follows both at
  // sumSize + rsaSize.
  if (rsaSize)
    toc += "<signature style=\"RSA\"><offset>" + std::to_string(sumSize) + "</offset><size>" + std::to_string(rsaSize) +
           "</size>" + keyInfo + "</signature>";
  if (cmsSize)
    toc += "<x-signature style=\"CMS\"><offset>" + std::to_string(sumSize + rsaSize) + "</offset><size>" +
           std::to_string(cmsSize) + "</size>" + keyInfo + "</x-signature>";
  toc += w.xml + "</toc></xar>\n";
  const Bytes compressed = zlibCompress(toc);

  BuiltXar out;
  Bytes& b = out.bytes;
  b.insert(b.end(), {'x', 'a', 'r', '!'});
  // With sha256, the header carries the name padded to 8 bytes; with sha1 it carries no name.
  const std::string named = layout.checksum == "sha256" ? std::string("sha256\0\0", 8) : std::string();
  // The header length is 4+2+2+8+8+4 = 28 bytes, plus the name: 36 for sha256. After it come the
  // version, the compressed and plain TOC lengths, and 1 or 3 depending on whether the name
  // follows.
  put(b, 28 + named.size(), 2);
  put(b, 1, 2);
  put(b, compressed.size(), 8);
  put(b, toc.size(), 8);
  put(b, named.empty() ? 1 : 3, 4);
  b.insert(b.end(), named.begin(), named.end());
  b.insert(b.end(), compressed.begin(), compressed.end());
  // The heap begins right after the compressed TOC. Its first bytes are the checksum of that
  // compressed TOC.
  out.heapStart = b.size();
  out.tocChecksum = digest(layout.checksum, compressed.data(), compressed.size());
  b.insert(b.end(), out.tocChecksum.begin(), out.tocChecksum.end());
  if (rsaSize) {
    const Bytes sig = rsaSignChecksum(signer->key, out.tocChecksum);
    b.insert(b.end(), sig.begin(), sig.end());
  }
  if (cmsSize) {
    Bytes sig = cmsSignChecksum(signer->key, signer->certificates, out.tocChecksum, signer->berCms);
    if (sig.size() > cmsSize) throw std::runtime_error("CMS larger than its reserve");
    // The TOC was written before signing, so the CMS slot must keep exactly cmsSize bytes: a
    // shorter signature is zero-padded, and a longer one throws above.
    sig.resize(cmsSize, 0);
    b.insert(b.end(), sig.begin(), sig.end());
  }
  b.insert(b.end(), w.heap.begin(), w.heap.end());
  for (auto& [path, at] : w.dataAt) out.dataAt.push_back({path, {out.heapStart + at.first, at.second}});
  return out;
}

Bytes stapleTicket(Bytes package, const Bytes& ticket) {
  package.insert(package.end(), ticket.begin(), ticket.end());
  package.insert(package.end(), {'t', '8', 'l', 'r', 1, 0, 1, 0});
  // The ticket length follows as 4 bytes, least significant first: 300 gives 2c 01 00 00.
  for (int s = 0; s < 32; s += 8) package.push_back(uint8_t(ticket.size() >> s));
  return package;
}

std::string cpioPayload(const std::string& root, const std::string& format, const std::string& filter, size_t chunk) {
  struct archive* a = archive_write_new();
  // Any format other than "newc" gives the writer's other cpio format. Any filter not named below,
  // "pbzx" included, leaves the archive unfiltered.
  if (format == "newc")
    archive_write_set_format_cpio_newc(a);
  else
    archive_write_set_format_cpio(a);
  if (filter == "gzip") archive_write_add_filter_gzip(a);
  if (filter == "bzip2") archive_write_add_filter_bzip2(a);
  if (filter == "xz") archive_write_add_filter_xz(a);
  // A last block of 1 byte stops the archive from being padded out to a full block.
  archive_write_set_bytes_in_last_block(a, 1);
  std::string out;
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* to, const void* p, size_t n) -> la_ssize_t {
        static_cast<std::string*>(to)->append(static_cast<const char*>(p), n);
        return la_ssize_t(n);
      },
      nullptr);
  std::vector<fs::path> paths;
  // Paths are sorted so that parents come before children and the same tree always gives the same
  // archive. The root itself is not an entry, and entries are named "./relative/path".
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    paths.push_back(it->path());
  std::sort(paths.begin(), paths.end());
  for (const fs::path& p : paths) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, ("./" + p.lexically_relative(root).string()).c_str());
    archive_entry_set_mode(e, st.st_mode);
    // A fixed mtime keeps the output independent of when the files were written.
    archive_entry_set_mtime(e, 1700000000, 0);
    std::string data;
    // Directories and links keep size 0; regular files get their real length below.
    archive_entry_set_size(e, 0);  // the cpio writers refuse an entry of no stated size
    if (S_ISLNK(st.st_mode)) {
      archive_entry_set_symlink(e, fs::read_symlink(p).c_str());
    } else if (S_ISREG(st.st_mode)) {
      data = readFile(p.string());
      archive_entry_set_size(e, la_int64_t(data.size()));
    }
    if (archive_write_header(a, e) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    if (!data.empty()) archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  if (filter != "pbzx") return out;
  // pbzx output is the magic "pbzx", the chunk size as 8 bytes, and then for each slice of up to
  // chunk bytes: an 8-byte flag value, the 8-byte xz length, and the xz stream. A payload 2.5
  // chunks long gives three entries, the last covering half a chunk.
  std::string p = "pbzx";
  Bytes head;
  put(head, chunk, 8);
  p.append(head.begin(), head.end());
  for (size_t at = 0; at < out.size(); at += chunk) {
    const size_t n = std::min(chunk, out.size() - at);
    Bytes xz(lzma_stream_buffer_bound(n));
    size_t made = 0;
    if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(out.data() + at), n,
                                xz.data(), &made, xz.size()) != LZMA_OK)
      throw std::runtime_error("xz");
    xz.resize(made);
    Bytes h;
    put(h, 0x1000000, 8);
    put(h, made, 8);
    p.append(h.begin(), h.end());
    p.append(xz.begin(), xz.end());
  }
  return p;
}

}  // namespace qvtest
