#include "unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "appledouble.h"
#include "archive_api.h"
#include "base/dir.h"
#include "base/fd.h"
#include "base/path.h"
#include "base/tree.h"
#include "base/workpool.h"
#include "codesign/macho.h"
#include "codesign/source.h"
#include "member_policy.h"
#include "tree_writer.h"
#include "cleanup.h"
#include "write_gate.h"

namespace qv::tool {

namespace {

struct ReadFree {
  const ArchiveApi* la;
  void operator()(struct archive* a) const { la->archive_read_free(a); }
};

// System failures that say the file system could not take what was written, as opposed to a
// member the tree it builds cannot hold.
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

// A zip member whose data the side-by-side writers write.
struct Deferred {
  uint64_t index;  // the member's place in the archive, from 1
  std::string name;
  std::vector<std::string> parts;
  uint64_t size;
};

// A folder's mode and times, set once everything inside it is in place.
struct FolderFinish {
  mode_t mode = 0755;  // folders the archive only implies get the usual mode
  ItemTimes times;
};

enum class ZipShape { notZip, empty, cutShort, whole };

// What the ends of a zip say before libarchive reads it: a zip of no member is its end record
// alone, and a zip cut short has lost that record, which the seekable reader starts from.
ZipShape zipShape(const std::string& path) {
  base::ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  unsigned char head[22] = {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || ::pread(fd.get(), head, 4, 0) != 4) return ZipShape::notZip;
  const uint64_t size = uint64_t(st.st_size);
  if (std::memcmp(head, "PK\x05\x06", 4) == 0) {
    if (size < 22 || ::pread(fd.get(), head, 22, 0) != 22) return ZipShape::cutShort;
    return head[10] == 0 && head[11] == 0 ? ZipShape::empty : ZipShape::whole;
  }
  if (std::memcmp(head, "PK\x03\x04", 4) != 0) return ZipShape::notZip;
  // The end record lies in the last 22 bytes plus a comment of at most 65535.
  const uint64_t span = std::min<uint64_t>(size, 22 + 65535);
  std::string tail(span, '\0');
  if (::pread(fd.get(), tail.data(), span, off_t(size - span)) != ssize_t(span)) return ZipShape::whole;
  return tail.rfind("PK\x05\x06") == std::string::npos ? ZipShape::cutShort : ZipShape::whole;
}

// One unpacking into `root`: the archive read once in order, each member as planMember says and
// as the tree unpacked so far allows, then the files of a zip written side by side. libarchive
// only reads; every item is made through held folders (tree_writer.h).
class Unpacker {
 public:
  Unpacker(const ArchiveApi& la, std::string archive, std::string parent, std::string root, int rootFd,
           const ArchiveLimits& limits);

  void run() {
    if (emptyZip_) return;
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
    throw ArchiveError(archive_, why + "; refused", false);
  }
  [[noreturn]] void unreadable(const std::string& why) const { throw ArchiveError(archive_, why, true); }
  // What the file system could not take: the member, the folder it went to and the system's reason.
  [[noreturn]] void cannotWrite(const std::string& member, int e) const {
    unreadable("cannot unpack \"" + member + "\" in " + parent_ + ": " + (e > 0 ? std::strerror(e) : "unknown error"));
  }
  [[noreturn]] void failedMember(const std::string& member, const TreeError& e) const {
    if (e.refused) refuse("member \"" + member + "\" " + e.what());
    if (isSystemFailure(e.error)) cannotWrite(member, e.error);
    refuse("member \"" + member + "\" cannot be unpacked: " + std::strerror(e.error));
  }
  std::string errorText(struct archive* a) const {
    const char* s = la_.archive_error_string(a);
    return s ? s : "unknown error";
  }
  // Content that passed for an archive but holds none (compressed data that is no tar archive).
  [[noreturn]] void unreadArchive(bool first) const {
    if (first && zip_ == ZipShape::cutShort)
      unreadable("truncated: the zip archive ends before its central directory (the file was cut short)");
    if (first && la_.archive_errno(in_.get()) == EILSEQ)
      throw ArchiveError(archive_, "unsupported format (" + errorText(in_.get()) + ")", true, true);
    unreadable(errorText(in_.get()));
  }
  ItemTimes timesOf(archive_entry* entry) const;
  mode_t permOf(archive_entry* entry) const {
    return mode_t(la_.archive_entry_perm(entry)) & 01777;  // no set-user-ID or set-group-ID
  }

  void charge(uint64_t bytes);
  void supersede(const std::string& rel, const std::string& name, bool folder);
  void weigh(const std::string& rel, uint64_t bytes, const std::string& member);
  int parentFor(const std::vector<std::string>& parts, const std::string& member);
  bool applyNow(const std::vector<std::string>& parts, const std::vector<Xattr>& attrs);
  void applyPending(const std::string& rel, const std::vector<std::string>& parts);
  void noteMadeFolders();
  void checkSpace(const std::string& member, uint64_t declared);

  void unpackMember(archive_entry* entry);
  bool unpackAppleDouble(archive_entry* entry, const MemberPlan& plan, const std::string& name);
  void setFromAppleDouble(const std::vector<std::string>& target, std::string data, const std::string& name);
  void writeFromData(archive_entry* entry, const MemberPlan& plan, const std::string& name, const std::string& data);
  void writeMember(archive_entry* entry, const MemberHeader& header, const MemberPlan& plan);
  void writeItem(archive_entry* entry, const MemberHeader& header, const MemberPlan& plan, int dir);
  void linkTo(const MemberPlan& plan, const std::string& name, const std::string& hardlink, int dir);
  std::vector<Xattr> headerAttributes(archive_entry* entry, const std::string& rel, const std::string& name);
  uint64_t copyData(struct archive* from, int to, const std::string& name, uint64_t declared);

  void writeSideBySide();
  void writeShare(std::vector<const Deferred*>& share, const std::atomic<bool>& stop);
  void finish();

  const ArchiveApi& la_;
  const std::string archive_, parent_, root_;
  const int rootFd_;
  const ArchiveLimits& limits_;
  std::unique_ptr<struct archive, ReadFree> in_;
  ZipShape zip_ = ZipShape::notZip;
  bool emptyZip_ = false;  // nothing but the end record: no member, nothing for libarchive to read
  bool sideBySide_ = false;
  FolderWalk walk_;  // the reading pass's way to each member

  uint64_t total_ = 0, members_ = 0, attributeBytes_ = 0;
  std::mutex chargeLock_;  // the writers of zip members charge what they find beyond the declared size

  // A zip can be read in any order, so the files of one are written by two writers side by side,
  // each with a reader and a walk of its own, after everything whose order matters (folders, links,
  // attributes) has been made here in archive order. A later member of the same path still wins.
  std::map<std::string, Deferred> deferred_;  // by relative path
  uint64_t reserved_ = 0;                     // their declared bytes, not yet on the disk

  // The free space last asked of the file system, what was reserved then, and the bytes members
  // declared since (checkSpace).
  std::optional<uint64_t> seenFree_;
  uint64_t reservedAtSeen_ = 0, declaredSinceSeen_ = 0;

  // Extended attributes are set as soon as their item exists; those whose item comes later (tar
  // puts "._NAME" before NAME) wait for it. Both are weighed against the caps first.
  std::unordered_map<std::string, uint64_t> attributeBytesOf_;
  std::map<std::string, std::vector<Xattr>> pending_;

  // Every folder made, by relative path: its mode and times are set last, deepest first.
  std::map<std::string, FolderFinish> folders_;
};

Unpacker::Unpacker(const ArchiveApi& la, std::string archive, std::string parent, std::string root, int rootFd,
                   const ArchiveLimits& limits)
    : la_(la),
      archive_(std::move(archive)),
      parent_(std::move(parent)),
      root_(std::move(root)),
      rootFd_(rootFd),
      limits_(limits),
      walk_(rootFd) {
  in_ = std::unique_ptr<struct archive, ReadFree>(la_.archive_read_new(), {&la_});
  if (!in_) throw std::bad_alloc();
  la_.archive_read_support_format_zip_seekable(in_.get());
  la_.archive_read_support_format_tar(in_.get());
  la_.archive_read_support_format_gnutar(in_.get());
  // The payloads of installer packages are cpio archives.
  la_.archive_read_support_format_cpio(in_.get());
  la_.archive_read_support_filter_gzip(in_.get());
  la_.archive_read_support_filter_bzip2(in_.get());
  la_.archive_read_support_filter_xz(in_.get());
  la_.archive_read_support_filter_zstd(in_.get());
  la_.archive_read_support_filter_none(in_.get());
  zip_ = zipShape(archive_);
  emptyZip_ = zip_ == ZipShape::empty;
  if (emptyZip_) return;
  if (la_.archive_read_open_filename(in_.get(), archive_.c_str(), 1 << 16) != ARCHIVE_OK) unreadArchive(true);
  unsigned char magic[4] = {};
  base::ScopedFd fd(::open(archive_.c_str(), O_RDONLY | O_CLOEXEC));
  sideBySide_ = fd && ::pread(fd.get(), magic, 4, 0) == 4 && std::memcmp(magic, "PK\x03\x04", 4) == 0 &&
                std::thread::hardware_concurrency() > 1;
}

ItemTimes Unpacker::timesOf(archive_entry* entry) const {
  ItemTimes t;
  if (!la_.archive_entry_mtime_is_set(entry)) return t;
  t.set = true;
  t.modification = {la_.archive_entry_mtime(entry), la_.archive_entry_mtime_nsec(entry)};
  t.access = la_.archive_entry_atime_is_set(entry)
                 ? timespec{la_.archive_entry_atime(entry), la_.archive_entry_atime_nsec(entry)}
                 : t.modification;
  return t;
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

// The folder a member goes in, its folders made on the way.
int Unpacker::parentFor(const std::vector<std::string>& parts, const std::string& member) {
  try {
    const int dir = walk_.parentOf(parts, true);
    noteMadeFolders();
    return dir;
  } catch (const TreeError& e) {
    noteMadeFolders();
    failedMember(member, e);
  }
}

void Unpacker::noteMadeFolders() {
  for (std::string& rel : walk_.made()) folders_.try_emplace(std::move(rel));
  walk_.made().clear();
}

// Sets them now when the item exists (false otherwise).
bool Unpacker::applyNow(const std::vector<std::string>& parts, const std::vector<Xattr>& attrs) {
  int dir = -1;
  try {
    dir = walk_.parentOf(parts, false);
  } catch (const TreeError&) {
    return false;  // its folder is not there (yet), or is not a folder of this archive's own
  }
  return setAttributes(dir, parts.back(), attrs);
}

void Unpacker::applyPending(const std::string& rel, const std::vector<std::string>& parts) {
  auto it = pending_.find(rel);
  if (it == pending_.end()) return;
  applyNow(parts, it->second);
  pending_.erase(it);
}

// Asking the file system for every member costs a system call per file of an archive of many
// small ones. What was free at the last look stands, less what every member declared since
// (written or reserved alike), until the member at hand would take half of it; then it is asked
// again.
void Unpacker::checkSpace(const std::string& member, uint64_t declared) {
  if (declared == 0) return;
  auto availableThen = [&] { return *seenFree_ > reservedAtSeen_ ? *seenFree_ - reservedAtSeen_ : 0; };
  if (!seenFree_ || declaredSinceSeen_ + declared > availableThen() / 2) {
    struct statvfs sv {};
    if (::fstatvfs(rootFd_, &sv) != 0) return;
    seenFree_ = uint64_t(sv.f_bavail) * sv.f_frsize;
    reservedAtSeen_ = reserved_;
    declaredSinceSeen_ = 0;
  }
  const uint64_t avail = availableThen() > declaredSinceSeen_ ? availableThen() - declaredSinceSeen_ : 0;
  if (declared > avail)
    unreadable("cannot unpack \"" + member + "\" (" + std::to_string(declared) + " bytes) in " + parent_ + ": " +
               std::strerror(ENOSPC) + " (" + std::to_string(avail) + " bytes free)");
  declaredSinceSeen_ += declared;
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
  // Whatever is unpacked can be named by a path, as the code in it is checked by path.
  if (root_.size() + 1 + plan.rel.size() >= PATH_MAX)
    refuse("member \"" + header.name + "\" has a path too long to unpack (" + std::to_string(plan.rel.size()) +
           " bytes)");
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
  const int dir = parentFor(plan.parts, name);
  checkSpace(name, plan.declared);
  supersede(plan.rel, name, false);
  try {
    base::ScopedFd fd = createFile(dir, plan.parts.back());
    writeBlock(fd.get(), data.data(), data.size(), 0);
    finishFile(fd.get(), data.size(), data.size(), permOf(entry), timesOf(entry));
  } catch (const TreeError& e) {
    failedMember(name, e);
  }
  applyPending(plan.rel, plan.parts);
}

void Unpacker::writeMember(archive_entry* entry, const MemberHeader& header, const MemberPlan& plan) {
  const std::string& name = header.name;
  const int dir = parentFor(plan.parts, name);
  if (header.hardlink) linkTo(plan, name, *header.hardlink, -1);
  const std::vector<Xattr> own = headerAttributes(entry, plan.rel, name);

  // Regular files, and hard links that carry data, get their data as archive extraction gives it:
  // the link is made, then the data written through it.
  if (plan.withData) checkSpace(name, plan.declared);
  const bool folder = header.type == S_IFDIR && !header.hardlink;
  if (sideBySide_ && plan.mayDefer && own.empty()) {
    supersede(plan.rel, name, false);
    deferred_[plan.rel] = {members_, name, plan.parts, plan.declared};
    reserved_ += plan.declared;
    return;
  }
  supersede(plan.rel, name, folder);
  writeItem(entry, header, plan, dir);
  if (!own.empty()) applyNow(plan.parts, own);
  applyPending(plan.rel, plan.parts);
}

void Unpacker::writeItem(archive_entry* entry, const MemberHeader& header, const MemberPlan& plan, int dir) {
  const std::string& name = header.name;
  const std::string& last = plan.parts.back();
  try {
    if (header.hardlink) {
      linkTo(plan, name, *header.hardlink, dir);
      if (!plan.withData) return;
      base::ScopedFd fd = openFileForData(dir, last);
      const uint64_t written = copyData(in_.get(), fd.get(), name, plan.declared);
      finishFile(fd.get(), written, plan.declared, permOf(entry), timesOf(entry));
    } else if (header.type == S_IFDIR) {
      makeFolder(dir, last);
      folders_[plan.rel] = {permOf(entry), timesOf(entry)};
    } else if (header.type == S_IFLNK) {
      const char* target = la_.archive_entry_symlink(entry);
      makeSymbolicLink(dir, last, target ? target : "", timesOf(entry));
    } else {
      base::ScopedFd fd = createFile(dir, last);
      const uint64_t written = plan.withData ? copyData(in_.get(), fd.get(), name, plan.declared) : 0;
      finishFile(fd.get(), written, plan.declared, permOf(entry), timesOf(entry));
    }
  } catch (const TreeError& e) {
    failedMember(name, e);
  }
}

// A hard link's target must be a regular file already unpacked, reached through folders only.
// With dir < 0 it is only checked; otherwise the link is made as the last component in dir.
void Unpacker::linkTo(const MemberPlan& plan, const std::string& name, const std::string& hardlink, int dir) {
  if (!plan.linkWhy.empty()) refuse("hard link \"" + name + "\" -> \"" + hardlink + "\" " + plan.linkWhy);
  const std::vector<std::string>& target = plan.linkTarget;
  // A walk of its own: the member's folder, held by the reading pass's walk, stays open meanwhile.
  FolderWalk way(rootFd_);
  int targetDir = -1;
  try {
    targetDir = way.parentOf(target, false);
  } catch (const TreeError&) {
    targetDir = -1;
  }
  struct stat st {};
  if (targetDir < 0 || ::fstatat(targetDir, target.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode))
    refuse("hard link \"" + name + "\" -> \"" + hardlink + "\" does not name a file unpacked before it");
  if (dir >= 0) makeHardLink(targetDir, target.back(), dir, plan.parts.back());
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

// The member's data as the reader gives it; what lies beyond the declared size is charged as found.
// Returns where the data written ends.
uint64_t Unpacker::copyData(struct archive* from, int to, const std::string& name, uint64_t declared) {
  uint64_t written = 0;
  for (;;) {
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    const int rr = la_.archive_read_data_block(from, &buf, &size, &offset);
    if (rr == ARCHIVE_EOF) break;
    if (rr < ARCHIVE_WARN) unreadable(errorText(from));
    if (offset < 0) unreadable("member \"" + name + "\" has data at a negative offset");
    const uint64_t end = uint64_t(offset) + size;
    if (end > std::max(written, declared)) charge(end - std::max(written, declared));
    written = std::max(written, end);
    try {
      writeBlock(to, buf, size, uint64_t(offset));
    } catch (const TreeError& e) {
      cannotWrite(name, e.error);
    }
  }
  return written;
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

// One writer: its share of the deferred files, read through a reader of its own and written
// through a walk of its own. Their folders were all made by the reading pass, which also made
// every link, so nothing on the way is made or replaced here.
void Unpacker::writeShare(std::vector<const Deferred*>& share, const std::atomic<bool>& stop) {
  std::sort(share.begin(), share.end(), [](const Deferred* a, const Deferred* b) { return a->index < b->index; });
  std::unique_ptr<struct archive, ReadFree> rd(la_.archive_read_new(), {&la_});
  if (!rd) throw std::bad_alloc();
  la_.archive_read_support_format_zip_seekable(rd.get());
  if (la_.archive_read_open_filename(rd.get(), archive_.c_str(), 1 << 16) != ARCHIVE_OK)
    unreadable(errorText(rd.get()));
  FolderWalk way(rootFd_);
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
    try {
      const int dir = way.parentOf(d.parts, false);
      base::ScopedFd fd = createFile(dir, d.parts.back());
      const uint64_t written = copyData(rd.get(), fd.get(), d.name, d.size);
      finishFile(fd.get(), written, d.size, permOf(entry), timesOf(entry));
    } catch (const TreeError& e) {
      failedMember(d.name, e);
    }
  }
}

void Unpacker::finish() {
  // Items made only as the folders of later members, and files written side by side.
  for (auto& [rel, attrs] : pending_) applyNow(relativeComponents(rel), attrs);
  pending_.clear();
  // Folder modes and times last, each folder after everything inside it: in reverse order of
  // their paths, a folder comes after every path below it.
  for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
    const std::vector<std::string> parts = relativeComponents(it->first);
    try {
      finishFolder(walk_.parentOf(parts, false), parts.back(), it->second.mode, it->second.times);
    } catch (const TreeError& e) {
      if (e.refused || e.error == ENOENT || e.error == ENOTDIR) continue;  // replaced by a later member
      unreadable("cannot finish unpacking in " + parent_ + ": " + std::strerror(e.error));
    }
  }
}

}  // namespace

ExtractedArchive::ExtractedArchive(const std::string& archive, const std::string& folder, const ArchiveLimits& limits)
    : archive_(archive) {
  auto unreadable = [&](const std::string& why) -> void { throw ArchiveError(archive, why, true); };
  struct stat ast {};
  if (::stat(archive.c_str(), &ast) != 0) unreadable(std::strerror(errno));
  if (!S_ISREG(ast.st_mode)) unreadable("not a regular file");
  std::string missing;
  const ArchiveApi* api = archiveApi(missing);
  if (!api) unreadable(missing);

  auto made = makePrivateFolderIn(folder);
  if (!made) unreadable("cannot make a temporary folder in " + folder + ": " + std::strerror(made.error().code));
  root_ = made.releaseValue();
  try {
    base::ScopedFd rootFd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!rootFd) unreadable("cannot open the temporary folder " + root_ + ": " + std::strerror(errno));
    Unpacker(*api, archive, folder, root_, rootFd.get(), limits).run();
  } catch (...) {
    (void)base::removeTreeByPath(root_);
    throw;
  }
}

// Best effort: the run's folder, with this inside it, goes when the run ends whatever stays here.
ExtractedArchive::~ExtractedArchive() { (void)base::removeTreeByPath(root_); }

std::string ExtractedArchive::itemPath(const std::string& inner) const { return unpackedItemPath(root_, archive_, inner); }

namespace {

bool hasExtension(const std::string& name, const char* ext) {
  const size_t n = std::strlen(ext);
  if (name.size() <= n) return false;
  return std::equal(name.end() - std::ptrdiff_t(n), name.end(), ext,
                    [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == y; });
}

bool isRegular(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A regular file outside any bundle: code, an archive or container to look into, or neither.
ArchiveItem classifyFile(const std::string& child, const std::string& path) {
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
  if (code) return {child, ArchiveItem::code, ""};
  std::string what;
  switch (fileFormat(path, &what)) {
    case FileFormat::archive:
      return {child, ArchiveItem::archive, ""};
    case FileFormat::diskImage:
      return {child, ArchiveItem::container, "disk image"};
    case FileFormat::package:
      return {child, ArchiveItem::container, "installer package"};
    case FileFormat::unsupported:
      if (what.find("disk image") != std::string::npos) return {child, ArchiveItem::container, what};
      return {child, ArchiveItem::skipped, what};
    case FileFormat::other:
      break;
  }
  return {child, ArchiveItem::skipped, "not code"};
}

}  // namespace

bool plainFolder(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::string name(base::lastComponent(path));
  while (!name.empty() && name.back() == '/') name.pop_back();
  if (bundleExtension(name) || hasExtension(name, ".dsym")) return false;
  for (const char* marker : {"/Contents", "/Info.plist", "/Resources/Info.plist", "/_CodeSignature"})
    if (::lstat((path + marker).c_str(), &st) == 0) return false;
  return true;
}

std::vector<ArchiveItem> listCodeItems(const std::string& root, const std::string& named) {
  std::vector<ArchiveItem> out;
  std::vector<std::string> folders{""};
  while (!folders.empty()) {
    const std::string rel = std::move(folders.back());
    folders.pop_back();
    const std::string dir = rel.empty() ? root : root + "/" + rel;
    auto entries = base::listDirectory(dir);
    if (!entries)
      throw ArchiveError(named, "cannot list \"" + rel + "\": " + std::strerror(entries.error().code), true);
    for (const base::DirectoryEntry& entry : *entries) {
      if (rel.empty() && entry.name == "__MACOSX") continue;
      const std::string child = base::joinPath(rel, entry.name);
      const std::string path = root + "/" + child;
      mode_t type = entry.type;
      struct stat st {};
      if (!type && ::lstat(path.c_str(), &st) == 0) type = st.st_mode & S_IFMT;
      if (S_ISDIR(type)) {
        // Debug symbols travel beside the app they describe and are never signed.
        if (hasExtension(entry.name, ".dsym"))
          out.push_back({child, ArchiveItem::skipped, "debug symbols"});
        else if (bundleExtension(entry.name) || isRegular(path + "/Contents/Info.plist"))
          out.push_back({child, ArchiveItem::code, ""});
        else
          folders.push_back(child);
      } else if (S_ISLNK(type)) {
        out.push_back({child, ArchiveItem::skipped, "symbolic link"});
      } else if (S_ISREG(type)) {
        out.push_back(classifyFile(child, path));
      } else {
        out.push_back({child, ArchiveItem::skipped, "special file"});
      }
    }
  }
  std::sort(out.begin(), out.end(), [](const ArchiveItem& a, const ArchiveItem& b) { return a.path < b.path; });
  return out;
}

std::string unpackedItemPath(const std::string& root_, const std::string& archive_, const std::string& inner) {
  const std::vector<std::string> parts = relativeComponents(inner);
  if (inner[0] == '/' || parts.empty() || std::find(parts.begin(), parts.end(), "..") != parts.end())
    throw ArchiveError(archive_ + "!" + inner, "not a path inside the archive", true);
  const std::string path = root_ + "/" + joinComponents(parts, parts.size());
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    throw ArchiveError(archive_ + "!" + inner, "the archive holds no such item", true);
  auto resolved = base::realPath(path);
  if (!resolved || resolved->compare(0, root_.size() + 1, root_ + "/") != 0)
    throw ArchiveError(archive_ + "!" + inner, "leads out of the archive through a link", true);
  return path;
}

}  // namespace qv::tool
