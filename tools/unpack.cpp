#include "unpack.h"

#include "archive_api.h"
#include "base/dir.h"
#include "base/fd.h"
#include "base/tree.h"
#include "codesign/macho.h"
#include "codesign/source.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <mutex>
#include <atomic>
#include <exception>
#include <unordered_map>
#include <utility>

namespace qv::tool {

namespace {

// AppleDouble data larger than this is not metadata anyone writes; such a "._NAME" file is kept
// as an ordinary file.
constexpr size_t kMaxAppleDouble = 16u << 20;

struct Xattr {
  std::string name, value;
};

uint32_t be32(const unsigned char* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
uint32_t be32(const std::string& d, size_t off) { return be32(reinterpret_cast<const unsigned char*>(d.data()) + off); }
uint16_t be16(const std::string& d, size_t off) {
  return uint16_t((uint32_t(static_cast<unsigned char>(d[off])) << 8) | static_cast<unsigned char>(d[off + 1]));
}

bool isAppleDouble(const std::string& d) { return d.size() >= 26 && be32(d, 0) == 0x00051607; }

// Where one attribute lies in an AppleDouble file.
struct AttributeSpan {
  std::string name;
  size_t offset, length;
};

// The extended attributes an AppleDouble file carries: the Finder info, the resource fork, and the
// attributes the platform's copy routine appends to the Finder info entry. Anything malformed is
// skipped; the file is metadata and never decides a verdict by its shape. Only where each lies is
// collected, so that attributes naming the whole file again and again cost nothing until the
// caller has weighed the total; an entry kind met again is ignored, so the work stays bounded by
// the file's size.
std::vector<AttributeSpan> appleDoubleSpans(const std::string& d) {
  std::vector<AttributeSpan> out;
  if (!isAppleDouble(d)) return out;
  const size_t n = be16(d, 24);
  bool fork = false, finder = false;
  for (size_t i = 0; i < n; ++i) {
    const size_t e = 26 + 12 * i;
    if (e + 12 > d.size()) break;
    const uint32_t id = be32(d, e), off = be32(d, e + 4), len = be32(d, e + 8);
    if (off > d.size() || len > d.size() - off) continue;
    if ((id == 2 && std::exchange(fork, true)) || (id == 9 && std::exchange(finder, true))) continue;
    if (id == 2 && len > 0) out.push_back({"com.apple.ResourceFork", off, len});
    if (id != 9 || len < 32) continue;
    if (d.find_first_not_of('\0', off) < size_t(off) + 32) out.push_back({"com.apple.FinderInfo", off, 32});
    const size_t h = size_t(off) + 34;  // after the Finder info and two bytes of padding
    if (h + 36 > d.size() || be32(d, h) != 0x41545452 /* ATTR */) continue;
    const uint16_t count = be16(d, h + 34);
    size_t p = h + 36;
    for (uint16_t k = 0; k < count; ++k) {
      if (p + 11 > d.size()) break;
      const uint32_t aoff = be32(d, p), alen = be32(d, p + 4);
      const uint8_t namelen = static_cast<uint8_t>(d[p + 10]);
      if (namelen == 0 || p + 11 + namelen > d.size()) break;
      std::string name = d.substr(p + 11, namelen);
      if (!name.empty() && name.back() == '\0') name.pop_back();
      if (aoff <= d.size() && alen <= d.size() - aoff && !name.empty() && name.find('\0') == std::string::npos)
        out.push_back({std::move(name), aoff, alen});
      p += (11 + namelen + 3) & ~size_t(3);
    }
  }
  return out;
}

// The name an attribute gets on Linux, or nothing when it must not be set from an archive.
std::optional<std::string> linuxAttributeName(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.rfind("user.", 0) == 0) return name;
  for (const char* ns : {"security.", "trusted.", "system."})
    if (name.rfind(ns, 0) == 0) return std::nullopt;
  return "user." + name;
}

// The components of a relative path, without "." and empty ones; ".." is kept.
std::vector<std::string> pathComponents(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string c = path.substr(start, end - start);
    if (!c.empty() && c != ".") parts.push_back(std::move(c));
    start = end + 1;
  }
  return parts;
}

// Components of a member path without "." and empty ones; nullopt when it may not be unpacked.
std::optional<std::vector<std::string>> memberComponents(const std::string& name, std::string& why) {
  if (name.empty()) {
    why = "has no name";
    return std::nullopt;
  }
  if (name[0] == '/') {
    why = "has an absolute path";
    return std::nullopt;
  }
  std::vector<std::string> parts = pathComponents(name);
  if (std::find(parts.begin(), parts.end(), "..") != parts.end()) {
    why = "has a \"..\" component";
    return std::nullopt;
  }
  return parts;
}

std::string join(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

struct ReadFree {
  const ArchiveApi* la;
  void operator()(struct archive* a) const { la->archive_read_free(a); }
};
struct WriteFree {
  const ArchiveApi* la;
  void operator()(struct archive* a) const { la->archive_write_free(a); }
};

// System failures that say the file system could not take what was written, as opposed to
// libarchive declining a member.
bool isSystemFailure(int e) {
  switch (e) {
    case ENOSPC: case EDQUOT: case EIO: case EROFS: case EFBIG: case ENOMEM: case EMFILE: case ENFILE:
    case ENAMETOOLONG: case EMLINK:
      return true;
    default:
      return false;
  }
}


// ---------------------------------------------------------------------------------------------
// Recognising formats

bool hasSuffix(const std::string& lower, const char* ext) {
  const size_t n = std::strlen(ext);
  return lower.size() > n && lower.compare(lower.size() - n, n, ext) == 0;
}

// Names under which archives and images are published: content recognised as nothing at all
// under such a name is an archive not read here, never code.
bool archiveName(const std::string& path) {
  std::string lower = path.substr(path.find_last_of('/') + 1);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* ext : {".zip", ".ipa", ".tar", ".tgz", ".tbz", ".tbz2", ".txz", ".tzst", ".gz", ".bz2", ".xz",
                          ".zst", ".dmg", ".pkg", ".mpkg", ".xip", ".7z", ".rar", ".iso", ".sparseimage", ".cpio"})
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

// Bundle folder extensions: each such folder is one code object, checked as a whole.
bool bundleExtension(const std::string& name) {
  const size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* e : {"app", "appex", "framework", "xpc", "bundle", "plugin", "kext", "dext", "systemextension",
                        "qlgenerator", "mdimporter", "prefpane", "saver", "component", "driver", "ideplugin",
                        "colorpicker", "spotlight", "wdgt", "action"})
    if (ext == e) return true;
  return false;
}

// The attributes of one item, set through the folder that holds it so that no link on the way is
// followed: the item must be a file or folder of this archive's own folder.
void setAttributesAt(int parent, const std::string& name, const std::vector<Xattr>& attrs) {
  struct stat st {};
  if (attrs.empty() || ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return;  // links take no user.* names
  const std::string path = "/proc/self/fd/" + std::to_string(parent) + "/" + name;
  bool opened = false;
  for (const Xattr& x : attrs) {
    auto linuxName = linuxAttributeName(x.name);
    if (!linuxName) continue;
    if (::lsetxattr(path.c_str(), linuxName->c_str(), x.value.data(), x.value.size(), 0) == 0) continue;
    if (errno == EACCES && !opened && ::fchmodat(parent, name.c_str(), (st.st_mode & 07777) | S_IWUSR, 0) == 0) {
      opened = true;
      (void)::lsetxattr(path.c_str(), linuxName->c_str(), x.value.data(), x.value.size(), 0);
    }
    // Refused by the file system (no support, no room, too large): the attribute is dropped.
  }
  if (opened) ::fchmodat(parent, name.c_str(), st.st_mode & 07777, 0);
}

// The folder holding the item at the relative path, opened component by component without
// following links; invalid when any of them is not a folder of its own.
base::ScopedFd openParentAt(int root, const std::vector<std::string>& parts) {
  base::ScopedFd dir(::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (size_t i = 0; dir && i + 1 < parts.size(); ++i)
    dir.reset(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return dir;
}

bool plainName(const std::string& c) { return !c.empty() && c != "." && c != ".."; }

}  // namespace

bool removeTreeAt(const std::string& path) {
  // Iterative and within the descriptor budget, so no depth of folders an archive builds can leave
  // the temporary folder behind.
  return base::removeTreeAtPath(path);
}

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
  auto at = [&](size_t off, const char* magic, size_t n) { return size >= off + n && std::memcmp(h + off, magic, n) == 0; };
  unsigned char tail[512];
  // Disk images first: a compressed image starts like a compressed stream and is told apart only
  // by its trailer.
  if (size >= 512 && readAt(fd.get(), size - 512, tail, 512) && std::memcmp(tail, "koly", 4) == 0)
    return unsupported("disk image");
  if (at(0, "encrcdsa", 8) || (size >= 512 && std::memcmp(tail + 504, "cdsaencr", 8) == 0))
    return unsupported("encrypted disk image");
  unsigned char deep[8];
  if (size >= 1032 && readAt(fd.get(), 1024, deep, 2) && (std::memcmp(deep, "H+", 2) == 0 || std::memcmp(deep, "HX", 2) == 0))
    return unsupported("disk image");
  if (at(32, "NXSB", 4)) return unsupported("disk image");
  if (size >= 32774 && readAt(fd.get(), 32769, deep, 5) && std::memcmp(deep, "CD001", 5) == 0)
    return unsupported("disk image");
  if (at(0, "xar!", 4)) return unsupported("installer package");
  if (at(0, "7z\xbc\xaf\x27\x1c", 6)) return unsupported("7-Zip archive");
  if (at(0, "Rar!\x1a\x07", 6)) return unsupported("RAR archive");
  if (at(0, "MSCF", 4)) return unsupported("cabinet archive");
  if (at(0, "!<arch>\n", 8)) return unsupported("ar archive");
  if (at(0, "070707", 6) || at(0, "070701", 6) || at(0, "070702", 6) || at(0, "\xc7\x71", 2) || at(0, "\x71\xc7", 2))
    return unsupported("cpio archive");
  if (at(0, "\xed\xab\xee\xdb", 4)) return unsupported("RPM package");
  // The magic numbers hold NUL bytes; each comparison is given its full length.
  // NOLINTNEXTLINE(bugprone-string-literal-with-embedded-nul)
  if (at(0, "LZIP", 4) || at(0, "\x04\x22\x4d\x18", 4) || at(0, "\x1f\x9d", 2) || at(0, "\x5d\x00\x00", 3))
    return unsupported("compressed data other than gzip, bzip2, xz or zstd");
  if (at(0, "PK\x03\x04", 4) || at(0, "PK\x05\x06", 4) || at(0, "PK\x07\x08", 4)) return FileFormat::archive;
  // NOLINTNEXTLINE(bugprone-string-literal-with-embedded-nul)
  if (at(0, "\x1f\x8b", 2) || at(0, "BZh", 3) || at(0, "\xfd" "7zXZ\x00", 6) || at(0, "\x28\xb5\x2f\xfd", 4))
    return FileFormat::archive;
  if (full && (std::memcmp(h + 257, "ustar", 5) == 0 || oldTarHeader(h))) return FileFormat::archive;
  if (archiveName(path)) return unsupported("neither a zip nor a tar archive");
  return FileFormat::other;
}

std::optional<std::pair<std::string, std::string>> splitArchiveItem(const std::string& argument) {
  struct stat st {};
  if (::lstat(argument.c_str(), &st) == 0) return std::nullopt;
  for (size_t bang = argument.find('!'); bang != std::string::npos; bang = argument.find('!', bang + 1)) {
    const std::string archive = argument.substr(0, bang), inner = argument.substr(bang + 1);
    if (archive.empty() || inner.empty()) continue;
    if (::stat(archive.c_str(), &st) == 0 && S_ISREG(st.st_mode) && fileFormat(archive) == FileFormat::archive)
      return std::make_pair(archive, inner);
  }
  return std::nullopt;
}

// Every member rule in one body: past the complexity ceiling until the rules become a table of their own.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
ExtractedArchive::ExtractedArchive(const std::string& archive, const ArchiveLimits& limits) : archive_(archive) {
  auto refuse = [&](const std::string& why) -> void { throw ArchiveError(archive + ": " + why + "; refused", false); };
  auto unreadable = [&](const std::string& why) -> void { throw ArchiveError(archive + ": " + why, true); };

  struct stat ast {};
  if (::stat(archive.c_str(), &ast) != 0) unreadable(std::strerror(errno));
  if (!S_ISREG(ast.st_mode)) unreadable("not a regular file");
  std::string missing;
  const ArchiveApi* api = archiveApi(missing);
  if (!api) unreadable(missing);
  const ArchiveApi& la = *api;
  auto errorText = [&la](struct archive* a) -> std::string {
    const char* s = la.archive_error_string(a);
    return s ? s : "unknown error";
  };

  const char* tmp = std::getenv("TMPDIR");
  const std::string parent = tmp && *tmp ? tmp : "/tmp";
  char real[PATH_MAX];
  // Resolved, so that the checks for links on the way to each member see only the archive's own.
  if (!::realpath(parent.c_str(), real)) unreadable("temporary folder " + parent + ": " + std::strerror(errno));
  std::string templ = std::string(real) + "/quorvel-codesign-XXXXXX";
  if (!::mkdtemp(templ.data())) unreadable("cannot make a temporary folder in " + parent + ": " + std::strerror(errno));
  root_ = templ;
  // What the file system could not take: the member, the folder it went to and the system's reason.
  auto cannotWrite = [&](const std::string& member, int e) {
    unreadable("cannot unpack \"" + member + "\" in " + parent + ": " + (e > 0 ? std::strerror(e) : "unknown error"));
  };

  try {
    base::ScopedFd rootFd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd) unreadable("cannot open the temporary folder " + root_ + ": " + std::strerror(errno));
    std::unique_ptr<struct archive, ReadFree> in(la.archive_read_new(), {&la});
    std::unique_ptr<struct archive, WriteFree> out(la.archive_write_disk_new(), {&la});
    if (!in || !out) throw std::bad_alloc();
    la.archive_read_support_format_zip_seekable(in.get());
    la.archive_read_support_format_tar(in.get());
    la.archive_read_support_format_gnutar(in.get());
    la.archive_read_support_filter_gzip(in.get());
    la.archive_read_support_filter_bzip2(in.get());
    la.archive_read_support_filter_xz(in.get());
    la.archive_read_support_filter_zstd(in.get());
    la.archive_read_support_filter_none(in.get());
    la.archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    // Content that passed for an archive but holds none (compressed data that is no tar archive).
    auto unreadArchive = [&](bool first) {
      if (first && la.archive_errno(in.get()) == EILSEQ) unreadable("unsupported format (" + errorText(in.get()) + ")");
      unreadable(errorText(in.get()));
    };
    if (la.archive_read_open_filename(in.get(), archive.c_str(), 1 << 16) != ARCHIVE_OK) unreadArchive(true);

    uint64_t total = 0, members = 0, attributeBytes = 0;
    std::mutex chargeLock;  // the writers of zip members charge what they find beyond the declared size
    auto charge = [&](uint64_t bytes) {
      std::lock_guard<std::mutex> hold(chargeLock);
      if (bytes > limits.maxBytes || total > limits.maxBytes - bytes)
        refuse("unpacks to more than " + std::to_string(limits.maxBytes) + " bytes");
      total += bytes;
    };

    // A zip can be read in any order, so the files of one are written by two writers side by side,
    // each with a reader of its own, after everything whose order matters (folders, links,
    // attributes) has been made here in archive order. A later member of the same path still wins.
    struct Deferred {
      uint64_t index;  // the member's place in the archive, from 1
      std::string name;
      std::vector<std::string> parts;
      uint64_t size;
    };
    std::map<std::string, Deferred> deferred;  // by relative path
    uint64_t reserved = 0;                     // their declared bytes, not yet on the disk
    const bool sideBySide = [&] {
      unsigned char magic[4] = {};
      base::ScopedFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
      return fd && readAt(fd.get(), 0, magic, 4) && std::memcmp(magic, "PK\x03\x04", 4) == 0 &&
             std::thread::hardware_concurrency() > 1;
    }();
    // A member written here replaces a deferred one of the same path; one that would replace a
    // folder holding deferred files would have failed on the folder's contents.
    auto supersede = [&](const std::string& rel, const std::string& name, bool folder) {
      if (auto it = deferred.find(rel); it != deferred.end()) {
        reserved -= it->second.size;
        deferred.erase(it);
      }
      if (folder) return;
      auto under = deferred.lower_bound(rel + "/");
      if (under != deferred.end() && under->first.compare(0, rel.size() + 1, rel + "/") == 0)
        refuse("member \"" + name + "\" cannot be unpacked: it replaces a folder that holds \"" + under->first + "\"");
    };

    // Extended attributes are set as soon as their item exists; those whose item comes later (tar
    // puts "._NAME" before NAME) wait for it. Both are weighed against the caps first.
    std::unordered_map<std::string, uint64_t> attributeBytesOf;
    std::map<std::string, std::vector<Xattr>> pending;
    auto weigh = [&](const std::string& rel, uint64_t bytes, const std::string& member) {
      uint64_t& item = attributeBytesOf[rel];
      if (bytes > limits.maxAttributeBytesPerItem - std::min(item, limits.maxAttributeBytesPerItem))
        refuse("member \"" + member + "\" gives \"" + rel + "\" more than " +
               std::to_string(limits.maxAttributeBytesPerItem) + " bytes of extended attributes");
      if (bytes > limits.maxAttributeBytes - std::min(attributeBytes, limits.maxAttributeBytes))
        refuse("extended attributes of more than " + std::to_string(limits.maxAttributeBytes) + " bytes in all");
      item += bytes;
      attributeBytes += bytes;
    };
    // Sets them now when the item exists (false otherwise).
    auto applyNow = [&](const std::vector<std::string>& parts, const std::vector<Xattr>& attrs) {
      base::ScopedFd dir = openParentAt(rootFd.get(), parts);
      struct stat st {};
      if (!dir || ::fstatat(dir.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
      setAttributesAt(dir.get(), parts.back(), attrs);
      return true;
    };
    auto applyPending = [&](const std::string& rel, const std::vector<std::string>& parts) {
      auto it = pending.find(rel);
      if (it == pending.end()) return;
      applyNow(parts, it->second);
      pending.erase(it);
    };

    // Folders known to be folders of this archive (not links): a member is never written through
    // a link, and what a later member replaces is forgotten.
    std::set<std::string> knownFolders;
    auto forget = [&](const std::string& rel) {
      knownFolders.erase(rel);
      knownFolders.erase(knownFolders.lower_bound(rel + "/"), knownFolders.lower_bound(rel + "0"));
    };
    // Why the first `count` components of the path cannot hold a member, or "" when they can.
    auto throughLink = [&](const std::vector<std::string>& parts, size_t count) -> std::string {
      for (size_t i = 1; i <= count; ++i) {
        const std::string prefix = join(parts, i);
        if (knownFolders.count(prefix)) continue;
        struct stat st {};
        if (::fstatat(rootFd.get(), prefix.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return "";  // made as a folder
        if (S_ISLNK(st.st_mode)) return "leads through the link \"" + prefix + "\"";
        if (!S_ISDIR(st.st_mode)) return "";  // libarchive replaces a file in the way by a folder
        knownFolders.insert(prefix);
      }
      return "";
    };
    auto checkSpace = [&](const std::string& member, uint64_t declared) {
      struct statvfs sv {};
      if (declared == 0 || ::fstatvfs(rootFd.get(), &sv) != 0) return;
      const uint64_t free = uint64_t(sv.f_bavail) * sv.f_frsize;
      const uint64_t avail = free > reserved ? free - reserved : 0;
      if (declared > avail)
        unreadable("cannot unpack \"" + member + "\" (" + std::to_string(declared) + " bytes) in " + parent + ": " +
                   std::strerror(ENOSPC) + " (" + std::to_string(avail) + " bytes free)");
    };

    for (;;) {
      archive_entry* entry = nullptr;
      int r = la.archive_read_next_header(in.get(), &entry);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) unreadArchive(members == 0);
      if (++members > limits.maxMembers) refuse("holds more than " + std::to_string(limits.maxMembers) + " members");
      const char* rawName = la.archive_entry_pathname(entry);
      const std::string name = rawName ? rawName : "";
      std::string why;
      auto parts = memberComponents(name, why);
      if (!parts) refuse("member \"" + name + "\" " + why);
      if (parts->empty()) continue;  // "./" itself
      const std::string rel = join(*parts, parts->size());
      const mode_t type = la.archive_entry_filetype(entry);
      const char* hardlink = la.archive_entry_hardlink(entry);
      if (!hardlink && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
        refuse("member \"" + name + "\" is a device, pipe or socket");
      // Every member is charged what it declares, whether it is written, skipped or sparse.
      const bool sized = la.archive_entry_size_is_set(entry);
      const uint64_t declared = sized && la.archive_entry_size(entry) > 0 ? uint64_t(la.archive_entry_size(entry)) : 0;
      charge(declared);

      // AppleDouble metadata becomes attributes of the item it describes.
      const bool underMacosx = (*parts)[0] == "__MACOSX";
      const std::string& base = parts->back();
      const bool dotUnderscore = base.size() > 2 && base.compare(0, 2, "._") == 0;
      if (underMacosx || (dotUnderscore && type == AE_IFREG && !hardlink)) {
        std::string data;
        if (type == AE_IFREG && !hardlink && dotUnderscore && sized && declared <= kMaxAppleDouble) {
          data.resize(size_t(declared));
          la_ssize_t got = declared ? la.archive_read_data(in.get(), data.data(), data.size()) : 0;
          if (got < 0) unreadable(errorText(in.get()));
          data.resize(size_t(got));
        }
        if (underMacosx || isAppleDouble(data)) {
          std::vector<std::string> target(parts->begin() + (underMacosx ? 1 : 0), parts->end());
          if (!data.empty() && dotUnderscore && !target.empty()) {
            target.back() = target.back().substr(2);
            // "._." and "._.." describe the folder itself or the one above it: never set.
            if (plainName(target.back())) {
              const std::vector<AttributeSpan> spans = appleDoubleSpans(data);
              uint64_t bytes = 0;
              for (const AttributeSpan& s : spans) bytes += s.name.size() + s.length;
              const std::string targetRel = join(target, target.size());
              weigh(targetRel, bytes, name);
              std::vector<Xattr> attrs;
              attrs.reserve(spans.size());
              for (const AttributeSpan& s : spans) attrs.push_back({s.name, data.substr(s.offset, s.length)});
              data = std::string();
              if (!applyNow(target, attrs)) {
                auto& waiting = pending[targetRel];
                for (Xattr& x : attrs) waiting.push_back(std::move(x));
              }
            }
          }
          continue;
        }
        if (sized && data.size() == size_t(declared)) {
          // Named like AppleDouble but not AppleDouble: an ordinary file, written from what was read.
          if (std::string w = throughLink(*parts, parts->size() - 1); !w.empty()) refuse("member \"" + name + "\" " + w);
          checkSpace(name, declared);
          forget(rel);
          supersede(rel, name, false);
          la.archive_entry_set_pathname(entry, (root_ + "/" + rel).c_str());
          la.archive_entry_set_perm(entry, la.archive_entry_perm(entry) & 01777);
          if (la.archive_write_header(out.get(), entry) < ARCHIVE_WARN ||
              (!data.empty() && la.archive_write_data(out.get(), data.data(), data.size()) < 0) ||
              la.archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
            cannotWrite(name, la.archive_errno(out.get()));
          applyPending(rel, *parts);
          continue;
        }
      }

      if (std::string w = throughLink(*parts, parts->size() - 1); !w.empty()) refuse("member \"" + name + "\" " + w);
      if (hardlink) {
        std::string hwhy;
        auto hparts = memberComponents(hardlink, hwhy);
        if (!hparts || hparts->empty())
          refuse("hard link \"" + name + "\" -> \"" + hardlink + "\" " + (hwhy.empty() ? "has no target" : hwhy));
        // Its target must be a regular file already unpacked, reached through folders only.
        struct stat st {};
        const std::string through = throughLink(*hparts, hparts->size() - 1);
        if (!through.empty() ||
            ::fstatat(rootFd.get(), join(*hparts, hparts->size()).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
          refuse("hard link \"" + name + "\" -> \"" + hardlink + "\" does not name a file unpacked before it");
        la.archive_entry_set_hardlink(entry, (root_ + "/" + join(*hparts, hparts->size())).c_str());
      }

      // Attributes stored in the header are mapped like AppleDouble ones, not restored as they are.
      std::vector<Xattr> own;
      uint64_t ownBytes = 0;
      la.archive_entry_xattr_reset(entry);
      const char* xname = nullptr;
      const void* xvalue = nullptr;
      size_t xsize = 0;
      while (la.archive_entry_xattr_next(entry, &xname, &xvalue, &xsize) == ARCHIVE_OK) {
        if (!xname) continue;
        weigh(rel, std::strlen(xname) + xsize, name);
        own.push_back({xname, std::string(static_cast<const char*>(xvalue), xsize)});
      }
      la.archive_entry_xattr_clear(entry);
      size_t macSize = 0;
      if (const void* mac = la.archive_entry_mac_metadata(entry, &macSize); mac && macSize) {
        const std::string d(static_cast<const char*>(mac), macSize);
        const std::vector<AttributeSpan> spans = appleDoubleSpans(d);
        for (const AttributeSpan& s : spans) ownBytes += s.name.size() + s.length;
        weigh(rel, ownBytes, name);
        for (const AttributeSpan& s : spans) own.push_back({s.name, d.substr(s.offset, s.length)});
      }

      // Regular files, and hard links that carry data, get their data as libarchive's own
      // extraction gives it: the link is made, then the data written through it.
      const bool withData = (type == AE_IFREG || hardlink) && (!sized || declared > 0);
      if (withData) checkSpace(name, declared);
      if (type != AE_IFDIR) forget(rel);
      if (sideBySide && type == AE_IFREG && !hardlink && sized && declared > 0 && own.empty()) {
        supersede(rel, name, false);
        deferred[rel] = {members, name, *parts, declared};
        reserved += declared;
        continue;
      }
      supersede(rel, name, type == AE_IFDIR);
      la.archive_entry_set_pathname(entry, (root_ + "/" + rel).c_str());
      la.archive_entry_set_perm(entry, la.archive_entry_perm(entry) & 01777);  // no set-user-ID or set-group-ID
      if (la.archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
        const int e = la.archive_errno(out.get());
        if (isSystemFailure(e)) cannotWrite(name, e);
        refuse("member \"" + name + "\" cannot be unpacked: " + errorText(out.get()));
      }
      if (withData) {
        uint64_t written = 0;
        for (;;) {
          const void* buf = nullptr;
          size_t size = 0;
          la_int64_t offset = 0;
          int rr = la.archive_read_data_block(in.get(), &buf, &size, &offset);
          if (rr == ARCHIVE_EOF) break;
          if (rr < ARCHIVE_WARN) unreadable(errorText(in.get()));
          const uint64_t end = uint64_t(offset) + size;
          if (end > std::max(written, declared)) charge(end - std::max(written, declared));
          written = std::max(written, end);
          if (la.archive_write_data_block(out.get(), buf, size, offset) < ARCHIVE_WARN)
            cannotWrite(name, la.archive_errno(out.get()));
        }
      }
      if (la.archive_write_finish_entry(out.get()) < ARCHIVE_WARN) cannotWrite(name, la.archive_errno(out.get()));
      if (type == AE_IFDIR) knownFolders.insert(rel);
      if (!own.empty()) applyNow(*parts, own);
      applyPending(rel, *parts);
    }
    if (!deferred.empty()) {
      // The heaviest first, each to the writer with less so far; each writer in archive order.
      std::vector<const Deferred*> byWeight;
      for (const auto& [rel, d] : deferred) byWeight.push_back(&d);
      std::sort(byWeight.begin(), byWeight.end(), [](const Deferred* a, const Deferred* b) { return a->size > b->size; });
      std::vector<const Deferred*> shares[2];
      uint64_t load[2] = {0, 0};
      for (const Deferred* d : byWeight) {
        const int k = load[0] <= load[1] ? 0 : 1;
        shares[k].push_back(d);
        load[k] += d->size;
      }
      std::atomic<bool> stop{false};
      std::exception_ptr failure[2];
      auto writer = [&](int k) {
        try {
          std::vector<const Deferred*>& share = shares[k];
          std::sort(share.begin(), share.end(), [](const Deferred* a, const Deferred* b) { return a->index < b->index; });
          std::unique_ptr<struct archive, ReadFree> rd(la.archive_read_new(), {&la});
          std::unique_ptr<struct archive, WriteFree> wr(la.archive_write_disk_new(), {&la});
          if (!rd || !wr) throw std::bad_alloc();
          la.archive_read_support_format_zip_seekable(rd.get());
          // No link is made from here on, so the folders of each file are checked once below, by
          // folder; libarchive's own check would look at every component of every file again.
          la.archive_write_disk_set_options(wr.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                          ARCHIVE_EXTRACT_SECURE_NODOTDOT);
          std::set<std::string> checkedFolders;
          if (la.archive_read_open_filename(rd.get(), archive.c_str(), 1 << 16) != ARCHIVE_OK)
            unreadable(errorText(rd.get()));
          uint64_t index = 0;
          for (size_t next = 0; next < share.size() && !stop;) {
            archive_entry* entry = nullptr;
            const int r = la.archive_read_next_header(rd.get(), &entry);
            if (r == ARCHIVE_EOF) unreadable("the archive changed while it was read");
            if (r < ARCHIVE_WARN) unreadable(errorText(rd.get()));
            if (++index != share[next]->index) continue;
            const Deferred& d = *share[next++];
            const char* got = la.archive_entry_pathname(entry);
            if (!got || d.name != got) unreadable("the archive changed while it was read");
            // Folders made after the member was checked are looked at again, without the first
            // pass's cache: a link in the way is refused, and one that is not there yet never comes.
            for (size_t i = 1; i < d.parts.size(); ++i) {
              std::string prefix = join(d.parts, i);
              if (checkedFolders.count(prefix)) continue;
              struct stat st {};
              const bool there = ::fstatat(rootFd.get(), prefix.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
              if (there && S_ISLNK(st.st_mode)) refuse("member \"" + d.name + "\" leads through the link \"" + prefix + "\"");
              if (there && S_ISDIR(st.st_mode)) checkedFolders.insert(std::move(prefix));
            }
            la.archive_entry_set_pathname(entry, (root_ + "/" + join(d.parts, d.parts.size())).c_str());
            la.archive_entry_set_perm(entry, la.archive_entry_perm(entry) & 01777);
            if (la.archive_write_header(wr.get(), entry) < ARCHIVE_WARN) {
              const int e = la.archive_errno(wr.get());
              if (isSystemFailure(e)) cannotWrite(d.name, e);
              refuse("member \"" + d.name + "\" cannot be unpacked: " + errorText(wr.get()));
            }
            uint64_t written = 0;
            for (;;) {
              const void* buf = nullptr;
              size_t size = 0;
              la_int64_t offset = 0;
              const int rr = la.archive_read_data_block(rd.get(), &buf, &size, &offset);
              if (rr == ARCHIVE_EOF) break;
              if (rr < ARCHIVE_WARN) unreadable(errorText(rd.get()));
              const uint64_t end = uint64_t(offset) + size;
              if (end > std::max(written, d.size)) charge(end - std::max(written, d.size));
              written = std::max(written, end);
              if (la.archive_write_data_block(wr.get(), buf, size, offset) < ARCHIVE_WARN)
                cannotWrite(d.name, la.archive_errno(wr.get()));
            }
            if (la.archive_write_finish_entry(wr.get()) < ARCHIVE_WARN) cannotWrite(d.name, la.archive_errno(wr.get()));
          }
          if (la.archive_write_close(wr.get()) < ARCHIVE_WARN) cannotWrite(share.empty() ? "" : share.back()->name, la.archive_errno(wr.get()));
        } catch (...) {
          failure[k] = std::current_exception();
          stop = true;
        }
      };
      std::thread second(writer, 1);
      writer(0);
      second.join();
      for (const std::exception_ptr& f : failure)
        if (f) std::rethrow_exception(f);
      deferred.clear();
      reserved = 0;
    }
    // Items made only as the folders of later members, and files written side by side.
    for (auto& [rel, attrs] : pending) applyNow(pathComponents(rel), attrs);
    pending.clear();
    // Folder modes and times are applied here, after everything inside them is in place.
    if (la.archive_write_close(out.get()) < ARCHIVE_WARN) {
      const int e = la.archive_errno(out.get());
      unreadable("cannot finish unpacking in " + parent + ": " + (e > 0 ? std::strerror(e) : errorText(out.get())));
    }
  } catch (...) {
    removeTreeAt(root_);
    throw;
  }
}

ExtractedArchive::~ExtractedArchive() { removeTreeAt(root_); }

std::vector<ArchiveItem> ExtractedArchive::items() const {
  std::vector<ArchiveItem> out;
  std::vector<std::string> folders{""};
  while (!folders.empty()) {
    const std::string rel = std::move(folders.back());
    folders.pop_back();
    const std::string dir = rel.empty() ? root_ : root_ + "/" + rel;
    std::vector<base::DirectoryEntry> entries;
    if (int e = base::listDirectory(dir, &entries); e != 0)
      throw ArchiveError(archive_ + ": cannot list \"" + rel + "\" in the unpacked archive: " + std::strerror(e), true);
    for (const base::DirectoryEntry& entry : entries) {
      if (rel.empty() && entry.name == "__MACOSX") continue;
      const std::string child = rel.empty() ? entry.name : rel + "/" + entry.name;
      const std::string path = root_ + "/" + child;
      mode_t type = entry.type;
      struct stat st {};
      if (!type && ::lstat(path.c_str(), &st) == 0) type = st.st_mode & S_IFMT;
      if (S_ISDIR(type)) {
        struct stat info {};
        if (bundleExtension(entry.name) || (::lstat((path + "/Contents/Info.plist").c_str(), &info) == 0 && S_ISREG(info.st_mode)))
          out.push_back({child, ArchiveItem::code, ""});
        else
          folders.push_back(child);
      } else if (S_ISLNK(type)) {
        out.push_back({child, ArchiveItem::skipped, "symbolic link"});
      } else if (S_ISREG(type)) {
        bool code = ::lgetxattr(path.c_str(), "user.com.apple.cs.CodeDirectory", nullptr, 0) >= 0;
        if (!code) {
          try {
            cs::FileSource src(path);
            code = cs::isMachOCode(src);
          } catch (const std::exception&) {
            // Unreadable here: checked, so the reason is reported with the item.
            code = true;
          }
        }
        out.push_back({child, code ? ArchiveItem::code : ArchiveItem::skipped, code ? "" : "not code"});
      } else {
        out.push_back({child, ArchiveItem::skipped, "special file"});
      }
    }
  }
  std::sort(out.begin(), out.end(), [](const ArchiveItem& a, const ArchiveItem& b) { return a.path < b.path; });
  return out;
}

std::string ExtractedArchive::itemPath(const std::string& inner) const {
  const std::vector<std::string> parts = pathComponents(inner);
  if (inner[0] == '/' || parts.empty() || std::find(parts.begin(), parts.end(), "..") != parts.end())
    throw ArchiveError(archive_ + "!" + inner + ": not a path inside the archive", true);
  const std::string path = root_ + "/" + join(parts, parts.size());
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    throw ArchiveError(archive_ + "!" + inner + ": the archive holds no such item", true);
  auto resolved = base::realPath(path);
  if (!resolved || resolved->compare(0, root_.size() + 1, root_ + "/") != 0)
    throw ArchiveError(archive_ + "!" + inner + ": leads out of the archive through a link", true);
  return path;
}

}  // namespace qv::tool
