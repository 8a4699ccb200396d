// Flat installer packages written at test time: the xar form (header, zlib TOC, heap) with the
// TOC checksum, the RSA and CMS package signatures of a test identity, a stapled ticket trailer,
// and payloads (cpio of a folder, compressed as a whole or in the chunked pbzx form).
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codesign/digest.h"

namespace qvtest {

using qv::cs::Bytes;

struct XarFile {
  std::string path;  // "a/b/c": the folders above are made as directory entries
  std::string data{};
  std::string encoding{"gzip"};  // gzip, bzip2, none
  std::string name{};            // the stored name; empty: the last component of path
};

struct XarSigner {
  EVP_PKEY* key{};                    // RSA
  std::vector<Bytes> certificates{};  // leaf first
  bool rsa{true}, cms{true};
  bool berCms{true};        // indefinite lengths, as real packages store it
  size_t cmsReserve{8192};  // the heap space of the CMS, zero-padded
};

struct XarLayout {
  std::string checksum = "sha1";  // sha1 or sha256
  std::vector<XarFile> files;
  std::optional<XarSigner> signer;
};

struct BuiltXar {
  Bytes bytes;
  Bytes tocChecksum;
  uint64_t heapStart = 0;
  // Where each file's stored bytes lie in `bytes`, by path.
  std::vector<std::pair<std::string, std::pair<uint64_t, uint64_t>>> dataAt;
};

BuiltXar buildXar(const XarLayout& layout);

// The RSA signature of a checksum taken as the digest (PKCS#1 v1.5), and the detached CMS over the
// checksum bytes, as package signers make them.
Bytes rsaSignChecksum(EVP_PKEY* key, const Bytes& checksum);
Bytes cmsSignChecksum(EVP_PKEY* key, const std::vector<Bytes>& certificates, const Bytes& checksum, bool ber);

// The package with a ticket stapled after its end: the ticket, then its "t8lr" trailer.
Bytes stapleTicket(Bytes package, const Bytes& ticket);

// A payload of the folder `root`: cpio "odc" or "newc", filtered "none", "gzip", "bzip2", "xz" or
// "pbzx" (xz chunks of `chunk` bytes).
std::string cpioPayload(const std::string& root, const std::string& format, const std::string& filter,
                        size_t chunk = size_t(1) << 20);

}  // namespace qvtest
