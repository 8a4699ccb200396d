#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include "base/fd.h"
#include "base/path.h"
#include "unpack.h"

namespace qv::tool {

using namespace std::string_view_literals;

namespace {

bool hasSuffix(const std::string& lower, const char* ext) {
  const size_t n = std::strlen(ext);
  return lower.size() > n && lower.compare(lower.size() - n, n, ext) == 0;
}

// Names under which archives are published: content recognised as nothing at all under such a
// name is an archive not read here, never code. A ".dmg" without its trailer is a bare volume and
// is checked as the file it is.
bool archiveName(const std::string& path) {
  std::string lower(base::lastComponent(path));
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* ext :
       {".zip", ".ipa", ".tar", ".tgz",  ".tbz", ".tbz2", ".txz", ".tzst", ".gz",          ".bz2", ".xz",
        ".zst", ".pkg", ".mpkg", ".xip", ".7z",   ".rar", ".iso",  ".sparseimage", ".cpio"})
    if (hasSuffix(lower, ext)) return true;
  return false;
}

// A tar header without the POSIX magic (the oldest tar): its checksum holds.
bool oldTarHeader(const unsigned char* h) {
  unsigned long stored = 0;
  int digits = 0;
  for (int i = 148; i < 156; ++i) {
    if (h[i] >= '0' && h[i] <= '7') {
      stored = stored * 8 + (h[i] - '0');
      ++digits;
    } else if (h[i] != ' ' && h[i] != '\0') {
      return false;
    } else if (digits) {
      break;
    }
  }
  if (!digits || h[0] == 0) return false;
  unsigned long sum = 0;
  for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
  return sum == stored;
}

bool readAt(int fd, uint64_t off, unsigned char* buf, size_t len) {
  return ::pread(fd, buf, len, off_t(off)) == ssize_t(len);
}

}  // namespace

FileFormat fileFormat(const std::string& path, std::string* what) {
  auto unsupported = [&](const char* name) {
    if (what) *what = name;
    return FileFormat::unsupported;
  };
  base::ScopedFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return FileFormat::other;
  const uint64_t size = uint64_t(st.st_size);
  unsigned char h[512] = {};
  const bool full = readAt(fd.get(), 0, h, sizeof h);
  if (!full && !readAt(fd.get(), 0, h, std::min<uint64_t>(size, sizeof h)))
    return FileFormat::other;  // unreadable: the check of the file itself reports why
  // Each magic number is a string_view, so that one holding NUL bytes keeps its full length.
  auto at = [&](size_t off, std::string_view magic) {
    return size >= off + magic.size() && std::memcmp(h + off, magic.data(), magic.size()) == 0;
  };
  unsigned char tail[512];
  const bool haveTail = size >= 512 && readAt(fd.get(), size - 512, tail, 512);
  // Disk images first: a compressed image starts like a compressed stream and is told apart only
  // by its trailer.
  if (haveTail && std::memcmp(tail, "koly", 4) == 0) {
    if (tail[4] == 0 && tail[5] == 0 && tail[6] == 0 && tail[7] == 4) return FileFormat::diskImage;
    return unsupported("disk image of a version other than 4");
  }
  if (at(0, "encrcdsa\0\0\0\x02"sv) || (haveTail && std::memcmp(tail + 504, "cdsaencr", 8) == 0))
    return unsupported("encrypted disk image: neither its contents nor its signature can be read without its password");
  // A bare volume (HFS+, APFS) is no disk image whatever its name: its bytes are checked as they are.
  unsigned char deep[8];
  if (size >= 32774 && readAt(fd.get(), 32769, deep, 5) && std::memcmp(deep, "CD001", 5) == 0)
    return unsupported("disk image");
  if (at(0, "xar!"sv)) return FileFormat::package;
  if (at(0, "7z\xbc\xaf\x27\x1c"sv)) return unsupported("7-Zip archive");
  if (at(0, "Rar!\x1a\x07"sv)) return unsupported("RAR archive");
  if (at(0, "MSCF"sv)) return unsupported("cabinet archive");
  if (at(0, "!<arch>\n"sv)) return unsupported("ar archive");
  if (at(0, "070707"sv) || at(0, "070701"sv) || at(0, "070702"sv) || at(0, "\xc7\x71"sv) || at(0, "\x71\xc7"sv))
    return unsupported("cpio archive");
  if (at(0, "\xed\xab\xee\xdb"sv)) return unsupported("RPM package");
  if (at(0, "LZIP"sv) || at(0, "\x04\x22\x4d\x18"sv) || at(0, "\x1f\x9d"sv) || at(0, "\x5d\x00\x00"sv))
    return unsupported("compressed data other than gzip, bzip2, xz or zstd");
  if (at(0, "PK\x03\x04"sv) || at(0, "PK\x05\x06"sv) || at(0, "PK\x07\x08"sv)) return FileFormat::archive;
  if (at(0, "\x1f\x8b"sv) || at(0, "BZh"sv) ||
      at(0,
         "\xfd"
         "7zXZ\x00"sv) ||
      at(0, "\x28\xb5\x2f\xfd"sv))
    return FileFormat::archive;
  if (full && (std::memcmp(h + 257, "ustar", 5) == 0 || oldTarHeader(h))) return FileFormat::archive;
  // A tar archive of no member is its end-of-archive blocks alone: zeros.
  if (full && archiveName(path) && size % 512 == 0 && std::all_of(h, h + sizeof h, [](unsigned char c) { return c == 0; }))
    return FileFormat::archive;
  if (archiveName(path)) return unsupported("neither a zip nor a tar archive");
  return FileFormat::other;
}

std::optional<std::pair<std::string, std::string>> splitArchiveItem(const std::string& argument) {
  struct stat st {};
  if (::lstat(argument.c_str(), &st) == 0) return std::nullopt;
  std::optional<std::pair<std::string, std::string>> found;
  for (size_t bang = argument.find('!'); bang != std::string::npos; bang = argument.find('!', bang + 1)) {
    std::string archive = argument.substr(0, bang), inner = argument.substr(bang + 1);
    if (archive.empty() || inner.empty()) continue;
    if (::stat(archive.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (const FileFormat f = fileFormat(archive);
        f != FileFormat::archive && f != FileFormat::package && f != FileFormat::diskImage)
      continue;
    // Two archives whose names differ only past a "!" ("a" and "a!b.zip"): either could be meant,
    // and picking one would give the other's verdict under this very name.
    if (found)
      throw ArchiveError("",
                         "ambiguous: both \"" + found->first + "\" and \"" + archive +
                             "\" are archives; name the one meant through a link whose name has no \"!\"",
                         true);
    found.emplace(std::move(archive), std::move(inner));
  }
  return found;
}

}  // namespace qv::tool
