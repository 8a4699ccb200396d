#include "unpack.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "archive_api.h"
#include "base/dir.h"
#include "base/fd.h"
#include "base/path.h"
#include "base/tree.h"
#include "base/workpool.h"
#include "codesign/macho.h"
#include "codesign/source.h"
#include "member_policy.h"

namespace qv::tool {

using namespace std::string_view_literals;

namespace {

struct Xattr {
  std::string name, value;
};

uint32_t be32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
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
    case ENOSPC:
    case EDQUOT:
    case EIO:
    case EROFS:
    case EFBIG:
    case ENOMEM:
    case EMFILE:
    case ENFILE:
    case ENAMETOOLONG:
    case EMLINK:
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
  std::string lower(base::lastComponent(path));
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* ext :
       {".zip", ".ipa", ".tar", ".tgz",  ".tbz", ".tbz2", ".txz", ".tzst", ".gz",          ".bz2", ".xz",
        ".zst", ".dmg", ".pkg", ".mpkg", ".xip", ".7z",   ".rar", ".iso",  ".sparseimage", ".cpio"})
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
  for (const char* e : {"app",    "appex",           "framework",   "xpc",        "bundle",   "plugin", "kext",
                        "dext",   "systemextension", "qlgenerator", "mdimporter", "prefpane", "saver",  "component",
                        "driver", "ideplugin",       "colorpicker", "spotlight",  "wdgt",     "action"})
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
  // Each magic number is a string_view, so that one holding NUL bytes keeps its full length.
  auto at = [&](size_t off, std::string_view magic) {
    return size >= off + magic.size() && std::memcmp(h + off, magic.data(), magic.size()) == 0;
  };
  unsigned char tail[512];
  // Disk images first: a compressed image starts like a compressed stream and is told apart only
  // by its trailer.
  if (size >= 512 && readAt(fd.get(), size - 512, tail, 512) && std::memcmp(tail, "koly", 4) == 0)
    return unsupported("disk image");
  if (at(0, "encrcdsa"sv) || (size >= 512 && std::memcmp(tail + 504, "cdsaencr", 8) == 0))
    return unsupported("encrypted disk image");
  unsigned char deep[8];
  if (size >= 1032 && readAt(fd.get(), 1024, deep, 2) &&
      (std::memcmp(deep, "H+", 2) == 0 || std::memcmp(deep, "HX", 2) == 0))
    return unsupported("disk image");
  if (at(32, "NXSB"sv)) return unsupported("disk image");
  if (size >= 32774 && readAt(fd.get(), 32769, deep, 5) && std::memcmp(deep, "CD001", 5) == 0)
    return unsupported("disk image");
  if (at(0, "xar!"sv)) return unsupported("installer package");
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

namespace {

// A zip member whose data the side-by-side writers write.
struct Deferred {
  uint64_t index;  // the member's place in the archive, from 1
  std::string name;
  std::vector<std::string> parts;
  uint64_t size;
};

// One unpacking into `root`: the archive read once in order, each member as planMember says and
// as the tree unpacked so far allows, then the files of a zip written side by side.
class Unpacker {
 public:
  Unpacker(const ArchiveApi& la, std::string archive, std::string parent, std::string root,
           const ArchiveLimits& limits);

  void run() {
    for (;;) {
      archive_entry* entry = nullptr;
      const int r = la_.archive_read_next_header(in_.get(), &entry);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) unreadArchive(members_ == 0);
      unpackMember(entry);
    }
    writeSideBySide();
    finish();
  }

 private:
  [[noreturn]] void refuse(const std::string& why) const {
    throw ArchiveError(archive_ + ": " + why + "; refused", false);
  }
  [[noreturn]] void unreadable(const std::string& why) const { throw ArchiveError(archive_ + ": " + why, true); }
  // What the file system could not take: the member, the folder it went to and the system's reason.
  [[noreturn]] void cannotWrite(const std::string& member, int e) const {
    unreadable("cannot unpack \"" + member + "\" in " + parent_ + ": " + (e > 0 ? std::strerror(e) : "unknown error"));
  }
  std::string errorText(struct archive* a) const {
    const char* s = la_.archive_error_string(a);
    return s ? s : "unknown error";
  }
  // Content that passed for an archive but holds none (compressed data that is no tar archive).
  [[noreturn]] void unreadArchive(bool first) const {
    if (first && la_.archive_errno(in_.get()) == EILSEQ)
      unreadable("unsupported format (" + errorText(in_.get()) + ")");
    unreadable(errorText(in_.get()));
  }

  void charge(uint64_t bytes);
  void supersede(const std::string& rel, const std::string& name, bool folder);
  void weigh(const std::string& rel, uint64_t bytes, const std::string& member);
  bool applyNow(const std::vector<std::string>& parts, const std::vector<Xattr>& attrs) const;
  void applyPending(const std::string& rel, const std::vector<std::string>& parts);
  void forget(const std::string& rel);
  std::string throughLink(const std::vector<std::string>& parts, size_t count);
  void checkSpace(const std::string& member, uint64_t declared) const;

  void unpackMember(archive_entry* entry);
  bool unpackAppleDouble(archive_entry* entry, const MemberPlan& plan, const std::string& name);
  void setFromAppleDouble(const std::vector<std::string>& target, std::string data, const std::string& name);
  void writeFromData(archive_entry* entry, const MemberPlan& plan, const std::string& name, const std::string& data);
  void writeMember(archive_entry* entry, const MemberHeader& header, const MemberPlan& plan);
  void linkTo(archive_entry* entry, const MemberPlan& plan, const std::string& name, const std::string& hardlink);
  std::vector<Xattr> headerAttributes(archive_entry* entry, const std::string& rel, const std::string& name);
  void writeHeader(struct archive* to, archive_entry* entry, const std::string& rel, const std::string& name) const;
  void copyData(struct archive* from, struct archive* to, const std::string& name, uint64_t declared);

  void writeSideBySide();
  void writeShare(std::vector<const Deferred*>& share, const std::atomic<bool>& stop);
  void checkFolders(const Deferred& d, std::set<std::string>& checked) const;
  void finish();

  const ArchiveApi& la_;
  const std::string archive_, parent_, root_;
  const ArchiveLimits& limits_;
  base::ScopedFd rootFd_;
  std::unique_ptr<struct archive, ReadFree> in_;
  std::unique_ptr<struct archive, WriteFree> out_;
  bool sideBySide_ = false;

  uint64_t total_ = 0, members_ = 0, attributeBytes_ = 0;
  std::mutex chargeLock_;  // the writers of zip members charge what they find beyond the declared size

  // A zip can be read in any order, so the files of one are written by two writers side by side,
  // each with a reader of its own, after everything whose order matters (folders, links,
  // attributes) has been made here in archive order. A later member of the same path still wins.
  std::map<std::string, Deferred> deferred_;  // by relative path
  uint64_t reserved_ = 0;                     // their declared bytes, not yet on the disk

  // Extended attributes are set as soon as their item exists; those whose item comes later (tar
  // puts "._NAME" before NAME) wait for it. Both are weighed against the caps first.
  std::unordered_map<std::string, uint64_t> attributeBytesOf_;
  std::map<std::string, std::vector<Xattr>> pending_;

  // Folders known to be folders of this archive (not links): a member is never written through
  // a link, and what a later member replaces is forgotten.
  std::set<std::string> knownFolders_;
};

Unpacker::Unpacker(const ArchiveApi& la, std::string archive, std::string parent, std::string root,
                   const ArchiveLimits& limits)
    : la_(la), archive_(std::move(archive)), parent_(std::move(parent)), root_(std::move(root)), limits_(limits) {
  rootFd_.reset(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd_) unreadable("cannot open the temporary folder " + root_ + ": " + std::strerror(errno));
  in_ = std::unique_ptr<struct archive, ReadFree>(la_.archive_read_new(), {&la_});
  out_ = std::unique_ptr<struct archive, WriteFree>(la_.archive_write_disk_new(), {&la_});
  if (!in_ || !out_) throw std::bad_alloc();
  la_.archive_read_support_format_zip_seekable(in_.get());
  la_.archive_read_support_format_tar(in_.get());
  la_.archive_read_support_format_gnutar(in_.get());
  la_.archive_read_support_filter_gzip(in_.get());
  la_.archive_read_support_filter_bzip2(in_.get());
  la_.archive_read_support_filter_xz(in_.get());
  la_.archive_read_support_filter_zstd(in_.get());
  la_.archive_read_support_filter_none(in_.get());
  la_.archive_write_disk_set_options(out_.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (la_.archive_read_open_filename(in_.get(), archive_.c_str(), 1 << 16) != ARCHIVE_OK) unreadArchive(true);
  unsigned char magic[4] = {};
  base::ScopedFd fd(::open(archive_.c_str(), O_RDONLY | O_CLOEXEC));
  sideBySide_ = fd && readAt(fd.get(), 0, magic, 4) && std::memcmp(magic, "PK\x03\x04", 4) == 0 &&
                std::thread::hardware_concurrency() > 1;
}

void Unpacker::charge(uint64_t bytes) {
  std::lock_guard<std::mutex> hold(chargeLock_);
  if (bytes > limits_.maxBytes || total_ > limits_.maxBytes - bytes)
    refuse("unpacks to more than " + std::to_string(limits_.maxBytes) + " bytes");
  total_ += bytes;
}

// A member written here replaces a deferred one of the same path; one that would replace a
// folder holding deferred files would have failed on the folder's contents.
void Unpacker::supersede(const std::string& rel, const std::string& name, bool folder) {
  if (auto it = deferred_.find(rel); it != deferred_.end()) {
    reserved_ -= it->second.size;
    deferred_.erase(it);
  }
  if (folder) return;
  auto under = deferred_.lower_bound(rel + "/");
  if (under != deferred_.end() && under->first.compare(0, rel.size() + 1, rel + "/") == 0)
    refuse("member \"" + name + "\" cannot be unpacked: it replaces a folder that holds \"" + under->first + "\"");
}

void Unpacker::weigh(const std::string& rel, uint64_t bytes, const std::string& member) {
  uint64_t& item = attributeBytesOf_[rel];
  if (bytes > limits_.maxAttributeBytesPerItem - std::min(item, limits_.maxAttributeBytesPerItem))
    refuse("member \"" + member + "\" gives \"" + rel + "\" more than " +
           std::to_string(limits_.maxAttributeBytesPerItem) + " bytes of extended attributes");
  if (bytes > limits_.maxAttributeBytes - std::min(attributeBytes_, limits_.maxAttributeBytes))
    refuse("extended attributes of more than " + std::to_string(limits_.maxAttributeBytes) + " bytes in all");
  item += bytes;
  attributeBytes_ += bytes;
}

// Sets them now when the item exists (false otherwise).
bool Unpacker::applyNow(const std::vector<std::string>& parts, const std::vector<Xattr>& attrs) const {
  base::ScopedFd dir = openParentAt(rootFd_.get(), parts);
  struct stat st {};
  if (!dir || ::fstatat(dir.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  setAttributesAt(dir.get(), parts.back(), attrs);
  return true;
}

void Unpacker::applyPending(const std::string& rel, const std::vector<std::string>& parts) {
  auto it = pending_.find(rel);
  if (it == pending_.end()) return;
  applyNow(parts, it->second);
  pending_.erase(it);
}

void Unpacker::forget(const std::string& rel) {
  knownFolders_.erase(rel);
  knownFolders_.erase(knownFolders_.lower_bound(rel + "/"), knownFolders_.lower_bound(rel + "0"));
}

// Why the first `count` components of the path cannot hold a member, or "" when they can.
std::string Unpacker::throughLink(const std::vector<std::string>& parts, size_t count) {
  std::string prefix;
  for (size_t i = 1; i <= count; ++i) {
    if (i > 1) prefix += '/';
    prefix += parts[i - 1];
    if (knownFolders_.count(prefix)) continue;
    struct stat st {};
    if (::fstatat(rootFd_.get(), prefix.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return "";  // made as a folder
    if (S_ISLNK(st.st_mode)) return "leads through the link \"" + prefix + "\"";
    if (!S_ISDIR(st.st_mode)) return "";  // libarchive replaces a file in the way by a folder
    knownFolders_.insert(prefix);
  }
  return "";
}

void Unpacker::checkSpace(const std::string& member, uint64_t declared) const {
  struct statvfs sv {};
  if (declared == 0 || ::fstatvfs(rootFd_.get(), &sv) != 0) return;
  const uint64_t free = uint64_t(sv.f_bavail) * sv.f_frsize;
  const uint64_t avail = free > reserved_ ? free - reserved_ : 0;
  if (declared > avail)
    unreadable("cannot unpack \"" + member + "\" (" + std::to_string(declared) + " bytes) in " + parent_ + ": " +
               std::strerror(ENOSPC) + " (" + std::to_string(avail) + " bytes free)");
}

void Unpacker::unpackMember(archive_entry* entry) {
  if (++members_ > limits_.maxMembers) refuse("holds more than " + std::to_string(limits_.maxMembers) + " members");
  MemberHeader header;
  const char* rawName = la_.archive_entry_pathname(entry);
  header.name = rawName ? rawName : "";
  header.type = la_.archive_entry_filetype(entry);
  if (const char* link = la_.archive_entry_hardlink(entry)) header.hardlink = link;
  header.sized = la_.archive_entry_size_is_set(entry);
  header.size = header.sized ? la_.archive_entry_size(entry) : 0;
  const MemberPlan plan = planMember(header);
  if (plan.action == MemberAction::refuse) refuse("member \"" + header.name + "\" " + plan.why);
  if (plan.action == MemberAction::skip) return;
  charge(plan.declared);
  if (plan.action != MemberAction::write && unpackAppleDouble(entry, plan, header.name)) return;
  writeMember(entry, header, plan);
}

// Reads an AppleDouble member's data: attributes for the item it describes, or, named like one but
// not one, an ordinary file. False when the member is still to be written as it is.
bool Unpacker::unpackAppleDouble(archive_entry* entry, const MemberPlan& plan, const std::string& name) {
  std::string data;
  if (plan.readData) {
    data.resize(size_t(plan.declared));
    const la_ssize_t got = plan.declared ? la_.archive_read_data(in_.get(), data.data(), data.size()) : 0;
    if (got < 0) unreadable(errorText(in_.get()));
    data.resize(size_t(got));
  }
  if (plan.action == MemberAction::metadata || isAppleDouble(data)) {
    if (!data.empty() && !plan.attributesOf.empty()) setFromAppleDouble(plan.attributesOf, std::move(data), name);
    return true;
  }
  if (data.size() != size_t(plan.declared)) return false;
  writeFromData(entry, plan, name, data);
  return true;
}

void Unpacker::setFromAppleDouble(const std::vector<std::string>& target, std::string data, const std::string& name) {
  const std::vector<AttributeSpan> spans = appleDoubleSpans(data);
  uint64_t bytes = 0;
  for (const AttributeSpan& s : spans) bytes += s.name.size() + s.length;
  const std::string targetRel = joinComponents(target, target.size());
  weigh(targetRel, bytes, name);
  std::vector<Xattr> attrs;
  attrs.reserve(spans.size());
  for (const AttributeSpan& s : spans) attrs.push_back({s.name, data.substr(s.offset, s.length)});
  data = std::string();
  if (!applyNow(target, attrs)) {
    auto& waiting = pending_[targetRel];
    for (Xattr& x : attrs) waiting.push_back(std::move(x));
  }
}

// Named like AppleDouble but not AppleDouble: an ordinary file, written from what was read.
void Unpacker::writeFromData(archive_entry* entry, const MemberPlan& plan, const std::string& name,
                             const std::string& data) {
  if (std::string w = throughLink(plan.parts, plan.parts.size() - 1); !w.empty())
    refuse("member \"" + name + "\" " + w);
  checkSpace(name, plan.declared);
  forget(plan.rel);
  supersede(plan.rel, name, false);
  la_.archive_entry_set_pathname(entry, (root_ + "/" + plan.rel).c_str());
  la_.archive_entry_set_perm(entry, la_.archive_entry_perm(entry) & 01777);
  if (la_.archive_write_header(out_.get(), entry) < ARCHIVE_WARN ||
      (!data.empty() && la_.archive_write_data(out_.get(), data.data(), data.size()) < 0) ||
      la_.archive_write_finish_entry(out_.get()) < ARCHIVE_WARN)
    cannotWrite(name, la_.archive_errno(out_.get()));
  applyPending(plan.rel, plan.parts);
}

void Unpacker::writeMember(archive_entry* entry, const MemberHeader& header, const MemberPlan& plan) {
  const std::string& name = header.name;
  if (std::string w = throughLink(plan.parts, plan.parts.size() - 1); !w.empty())
    refuse("member \"" + name + "\" " + w);
  if (header.hardlink) linkTo(entry, plan, name, *header.hardlink);
  const std::vector<Xattr> own = headerAttributes(entry, plan.rel, name);

  // Regular files, and hard links that carry data, get their data as libarchive's own
  // extraction gives it: the link is made, then the data written through it.
  if (plan.withData) checkSpace(name, plan.declared);
  const bool folder = header.type == S_IFDIR;
  if (!folder) forget(plan.rel);
  if (sideBySide_ && plan.mayDefer && own.empty()) {
    supersede(plan.rel, name, false);
    deferred_[plan.rel] = {members_, name, plan.parts, plan.declared};
    reserved_ += plan.declared;
    return;
  }
  supersede(plan.rel, name, folder);
  writeHeader(out_.get(), entry, plan.rel, name);
  if (plan.withData) copyData(in_.get(), out_.get(), name, plan.declared);
  if (la_.archive_write_finish_entry(out_.get()) < ARCHIVE_WARN) cannotWrite(name, la_.archive_errno(out_.get()));
  if (folder) knownFolders_.insert(plan.rel);
  if (!own.empty()) applyNow(plan.parts, own);
  applyPending(plan.rel, plan.parts);
}

// A hard link's target must be a regular file already unpacked, reached through folders only.
void Unpacker::linkTo(archive_entry* entry, const MemberPlan& plan, const std::string& name,
                      const std::string& hardlink) {
  if (!plan.linkWhy.empty()) refuse("hard link \"" + name + "\" -> \"" + hardlink + "\" " + plan.linkWhy);
  const std::vector<std::string>& target = plan.linkTarget;
  const std::string rel = joinComponents(target, target.size());
  struct stat st {};
  const std::string through = throughLink(target, target.size() - 1);
  if (!through.empty() || ::fstatat(rootFd_.get(), rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    refuse("hard link \"" + name + "\" -> \"" + hardlink + "\" does not name a file unpacked before it");
  la_.archive_entry_set_hardlink(entry, (root_ + "/" + rel).c_str());
}

// Attributes stored in the header are mapped like AppleDouble ones, not restored as they are.
std::vector<Xattr> Unpacker::headerAttributes(archive_entry* entry, const std::string& rel, const std::string& name) {
  std::vector<Xattr> own;
  la_.archive_entry_xattr_reset(entry);
  const char* xname = nullptr;
  const void* xvalue = nullptr;
  size_t xsize = 0;
  while (la_.archive_entry_xattr_next(entry, &xname, &xvalue, &xsize) == ARCHIVE_OK) {
    if (!xname) continue;
    weigh(rel, std::strlen(xname) + xsize, name);
    own.push_back({xname, std::string(static_cast<const char*>(xvalue), xsize)});
  }
  la_.archive_entry_xattr_clear(entry);
  size_t macSize = 0;
  if (const void* mac = la_.archive_entry_mac_metadata(entry, &macSize); mac && macSize) {
    const std::string d(static_cast<const char*>(mac), macSize);
    const std::vector<AttributeSpan> spans = appleDoubleSpans(d);
    uint64_t bytes = 0;
    for (const AttributeSpan& s : spans) bytes += s.name.size() + s.length;
    weigh(rel, bytes, name);
    for (const AttributeSpan& s : spans) own.push_back({s.name, d.substr(s.offset, s.length)});
  }
  return own;
}

void Unpacker::writeHeader(struct archive* to, archive_entry* entry, const std::string& rel,
                           const std::string& name) const {
  la_.archive_entry_set_pathname(entry, (root_ + "/" + rel).c_str());
  la_.archive_entry_set_perm(entry, la_.archive_entry_perm(entry) & 01777);  // no set-user-ID or set-group-ID
  if (la_.archive_write_header(to, entry) < ARCHIVE_WARN) {
    const int e = la_.archive_errno(to);
    if (isSystemFailure(e)) cannotWrite(name, e);
    refuse("member \"" + name + "\" cannot be unpacked: " + errorText(to));
  }
}

// The member's data as the reader gives it; what lies beyond the declared size is charged as found.
void Unpacker::copyData(struct archive* from, struct archive* to, const std::string& name, uint64_t declared) {
  uint64_t written = 0;
  for (;;) {
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    const int rr = la_.archive_read_data_block(from, &buf, &size, &offset);
    if (rr == ARCHIVE_EOF) break;
    if (rr < ARCHIVE_WARN) unreadable(errorText(from));
    const uint64_t end = uint64_t(offset) + size;
    if (end > std::max(written, declared)) charge(end - std::max(written, declared));
    written = std::max(written, end);
    if (la_.archive_write_data_block(to, buf, size, offset) < ARCHIVE_WARN) cannotWrite(name, la_.archive_errno(to));
  }
}

void Unpacker::writeSideBySide() {
  if (deferred_.empty()) return;
  // The heaviest first, each to the writer with less so far; each writer in archive order.
  std::vector<const Deferred*> byWeight;
  for (const auto& [rel, d] : deferred_) byWeight.push_back(&d);
  std::sort(byWeight.begin(), byWeight.end(), [](const Deferred* a, const Deferred* b) { return a->size > b->size; });
  std::vector<const Deferred*> shares[2];
  uint64_t load[2] = {0, 0};
  for (const Deferred* d : byWeight) {
    const int k = load[0] <= load[1] ? 0 : 1;
    shares[k].push_back(d);
    load[k] += d->size;
  }
  // A writer that fails stops the other one too: the run ends with the first failure either way.
  std::atomic<bool> stop{false};
  const bool done = base::parallelFor(2, 2, [&](size_t k) {
    try {
      writeShare(shares[k], stop);
      return true;
    } catch (...) {
      stop = true;
      throw;
    }
  });
  if (!done) unreadable("cannot unpack the archive's files");
  deferred_.clear();
  reserved_ = 0;
}

// One writer: its share of the deferred files, read through a reader of its own.
void Unpacker::writeShare(std::vector<const Deferred*>& share, const std::atomic<bool>& stop) {
  std::sort(share.begin(), share.end(), [](const Deferred* a, const Deferred* b) { return a->index < b->index; });
  std::unique_ptr<struct archive, ReadFree> rd(la_.archive_read_new(), {&la_});
  std::unique_ptr<struct archive, WriteFree> wr(la_.archive_write_disk_new(), {&la_});
  if (!rd || !wr) throw std::bad_alloc();
  la_.archive_read_support_format_zip_seekable(rd.get());
  // No link is made from here on, so the folders of each file are checked once below, by
  // folder; libarchive's own check would look at every component of every file again.
  la_.archive_write_disk_set_options(wr.get(),
                                     ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  std::set<std::string> checkedFolders;
  if (la_.archive_read_open_filename(rd.get(), archive_.c_str(), 1 << 16) != ARCHIVE_OK)
    unreadable(errorText(rd.get()));
  uint64_t index = 0;
  for (size_t next = 0; next < share.size() && !stop;) {
    archive_entry* entry = nullptr;
    const int r = la_.archive_read_next_header(rd.get(), &entry);
    if (r == ARCHIVE_EOF) unreadable("the archive changed while it was read");
    if (r < ARCHIVE_WARN) unreadable(errorText(rd.get()));
    if (++index != share[next]->index) continue;
    const Deferred& d = *share[next++];
    const char* got = la_.archive_entry_pathname(entry);
    if (!got || d.name != got) unreadable("the archive changed while it was read");
    checkFolders(d, checkedFolders);
    writeHeader(wr.get(), entry, joinComponents(d.parts, d.parts.size()), d.name);
    copyData(rd.get(), wr.get(), d.name, d.size);
    if (la_.archive_write_finish_entry(wr.get()) < ARCHIVE_WARN) cannotWrite(d.name, la_.archive_errno(wr.get()));
  }
  if (la_.archive_write_close(wr.get()) < ARCHIVE_WARN)
    cannotWrite(share.empty() ? "" : share.back()->name, la_.archive_errno(wr.get()));
}

// Folders made after the member was checked are looked at again, without the first pass's cache:
// a link in the way is refused, and one that is not there yet never comes.
void Unpacker::checkFolders(const Deferred& d, std::set<std::string>& checked) const {
  for (size_t i = 1; i < d.parts.size(); ++i) {
    std::string prefix = joinComponents(d.parts, i);
    if (checked.count(prefix)) continue;
    struct stat st {};
    const bool there = ::fstatat(rootFd_.get(), prefix.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (there && S_ISLNK(st.st_mode)) refuse("member \"" + d.name + "\" leads through the link \"" + prefix + "\"");
    if (there && S_ISDIR(st.st_mode)) checked.insert(std::move(prefix));
  }
}

void Unpacker::finish() {
  // Items made only as the folders of later members, and files written side by side.
  for (auto& [rel, attrs] : pending_) applyNow(relativeComponents(rel), attrs);
  pending_.clear();
  // Folder modes and times are applied here, after everything inside them is in place.
  if (la_.archive_write_close(out_.get()) < ARCHIVE_WARN) {
    const int e = la_.archive_errno(out_.get());
    unreadable("cannot finish unpacking in " + parent_ + ": " + (e > 0 ? std::strerror(e) : errorText(out_.get())));
  }
}

}  // namespace

ExtractedArchive::ExtractedArchive(const std::string& archive, const ArchiveLimits& limits) : archive_(archive) {
  auto unreadable = [&](const std::string& why) -> void { throw ArchiveError(archive + ": " + why, true); };
  struct stat ast {};
  if (::stat(archive.c_str(), &ast) != 0) unreadable(std::strerror(errno));
  if (!S_ISREG(ast.st_mode)) unreadable("not a regular file");
  std::string missing;
  const ArchiveApi* api = archiveApi(missing);
  if (!api) unreadable(missing);

  const char* tmp = std::getenv("TMPDIR");
  const std::string parent = tmp && *tmp ? tmp : "/tmp";
  char real[PATH_MAX];
  // Resolved, so that the checks for links on the way to each member see only the archive's own.
  if (!::realpath(parent.c_str(), real)) unreadable("temporary folder " + parent + ": " + std::strerror(errno));
  std::string templ = std::string(real) + "/quorvel-codesign-XXXXXX";
  if (!::mkdtemp(templ.data())) unreadable("cannot make a temporary folder in " + parent + ": " + std::strerror(errno));
  root_ = templ;
  try {
    Unpacker(*api, archive, parent, root_, limits).run();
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
      const std::string child = base::joinPath(rel, entry.name);
      const std::string path = root_ + "/" + child;
      mode_t type = entry.type;
      struct stat st {};
      if (!type && ::lstat(path.c_str(), &st) == 0) type = st.st_mode & S_IFMT;
      if (S_ISDIR(type)) {
        struct stat info {};
        if (bundleExtension(entry.name) ||
            (::lstat((path + "/Contents/Info.plist").c_str(), &info) == 0 && S_ISREG(info.st_mode)))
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
  const std::vector<std::string> parts = relativeComponents(inner);
  if (inner[0] == '/' || parts.empty() || std::find(parts.begin(), parts.end(), "..") != parts.end())
    throw ArchiveError(archive_ + "!" + inner + ": not a path inside the archive", true);
  const std::string path = root_ + "/" + joinComponents(parts, parts.size());
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    throw ArchiveError(archive_ + "!" + inner + ": the archive holds no such item", true);
  auto resolved = base::realPath(path);
  if (!resolved || resolved->compare(0, root_.size() + 1, root_ + "/") != 0)
    throw ArchiveError(archive_ + "!" + inner + ": leads out of the archive through a link", true);
  return path;
}

}  // namespace qv::tool
