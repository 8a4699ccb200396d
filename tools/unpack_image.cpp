/*
 * Unpacks the one recognised volume (HFS+ or APFS) of a UDIF disk image into a private folder
 * inside the caller's folder, so its contents can be checked like an unpacked archive. The
 * constructor reads the partition map, refuses images with no recognised volume or with more than
 * one, and hands the volume to unpackHfs or unpackApfs. Both turn each entry into a VolumeItem and
 * pass it to one Writer, which makes items through held-open folders, charges declared sizes and
 * attribute bytes against the limits, and sets folder modes and times only after every item is
 * written. Any failure removes the folder again.
 */
#include "unpack_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <climits>
#include <cstring>
#include <map>

#include "base/fd.h"
#include "base/tree.h"
#include "containers/apfs.h"
#include "containers/hfsplus.h"
#include "containers/partitions.h"
#include "containers/udif.h"
#include "cleanup.h"
#include "tree_writer.h"
#include "write_gate.h"

namespace qv::tool {

namespace {

using namespace qv::containers;

// The components of a path the volume gave; a name that cannot be made as it is ("", ".", "..")
// is refused rather than changed.
std::vector<std::string> components(const std::string& path) {
  // Splits on every '/', so "a/b" gives {"a","b"}, while "a//b", "/a" or "a/" yield an empty
  // component and are refused.
  std::vector<std::string> parts;
  size_t from = 0;
  for (;;) {
    const size_t slash = path.find('/', from);
    parts.push_back(path.substr(from, slash == std::string::npos ? std::string::npos : slash - from));
    const std::string& p = parts.back();
    if (p.empty() || p == "." || p == ".." || p.find('\0') != std::string::npos)
      throw ArchiveError("", "the image names an item \"" + path + "\" that no file system can hold", false);
    if (slash == std::string::npos) return parts;
    from = slash + 1;
  }
}

// One item of a volume, whichever reader found it.
struct VolumeItem {
  // The two readers fetch data and attributes differently, so readData and attributes are filled
  // in by each reader after volumeItemOf.
  HfsItem::Kind kind = HfsItem::file;
  std::string path;
  uint64_t id = 0;
  uint16_t mode = 0;
  int64_t modified = 0;
  uint64_t size = 0;
  bool hardLink = false;
  std::function<void(const std::function<void(const uint8_t*, size_t)>&)> readData;
  std::function<std::vector<HfsAttribute>(uint64_t maxBytes)> attributes;
};

// What both volume readers give alike, HFS+ items and APFS entries.
template <typename Entry>
VolumeItem volumeItemOf(const Entry& e) {
  VolumeItem v;
  v.kind = e.kind;
  v.path = e.path;
  v.id = e.id;
  v.mode = e.mode;
  v.modified = e.modified;
  v.size = e.size;
  v.hardLink = e.hardLink;
  return v;
}

// A volume item carries one time in whole seconds, so the access time copies the modification
// time.
ItemTimes timesOf(const VolumeItem& item) {
  ItemTimes t;
  t.set = true;
  t.modification.tv_sec = item.modified;
  t.access = t.modification;
  return t;
}

struct Writer {
  const ArchiveLimits& limits;
  int root;
  // linkWalk finds a hard link's first name without making folders, apart from walk, whose
  // returned folder is still in use at that moment.
  FolderWalk walk{root}, linkWalk{root};
  uint64_t written = 0, attributeBytes = 0;
  // emplace keeps the first entry for an id, so a later name never replaces the one links point
  // to.
  std::map<uint64_t, std::vector<std::string>> firstName = {};  // hard links: the name written first
  struct Folder {
    std::vector<std::string> parts;
    mode_t mode;
    ItemTimes times;
  };
  std::vector<Folder> folders = {};

  void charge(uint64_t bytes, const std::string& path) {
    // Comparing against the room left keeps written + bytes from overflowing; written never
    // exceeds maxBytes. Example: maxBytes 100, written 90, bytes 11: 11 > 10, refused.
    if (bytes > limits.maxBytes - written)
      throw ArchiveError("", "\"" + path + "\" takes the image's contents over the limit of " +
                             std::to_string(limits.maxBytes) + " bytes",
                         false);
    written += bytes;
  }

  void writeFile(const VolumeItem& item, int dir, const std::string& name) {
    // Charged by declared size before any data is read, so an oversized item is refused before
    // anything is written.
    charge(item.size, item.path);
    base::ScopedFd fd = createFile(dir, name);
    uint64_t at = 0;
    item.readData([&](const uint8_t* data, size_t n) {
      // Data past the declared size is refused rather than silently cut.
      if (at + n > item.size) throw ArchiveError("", "\"" + item.path + "\" holds more data than its size", false);
      writeBlock(fd.get(), data, n, at);
      at += n;
    });
    // Set-user-ID and set-group-ID are not kept, as for archives.
    finishFile(fd.get(), at, item.size, mode_t(item.mode & 01777), timesOf(item));
  }

  void setAttributesOf(const VolumeItem& item, int dir, const std::string& name) {
    // The per-item cap goes to the reader; the archive-wide cap counts only attribute values,
    // across all items.
    std::vector<HfsAttribute> attrs = item.attributes(limits.maxAttributeBytesPerItem);
    if (attrs.empty()) return;
    std::vector<Xattr> xattrs;
    for (HfsAttribute& a : attrs) {
      attributeBytes += a.value.size();
      if (attributeBytes > limits.maxAttributeBytes)
        throw ArchiveError("", "the image's extended attributes are over the limit of " +
                               std::to_string(limits.maxAttributeBytes) + " bytes",
                           false);
      xattrs.push_back({"user." + a.name, std::move(a.value)});
    }
    setAttributes(dir, name, xattrs);
  }

  void write(const VolumeItem& item, const std::function<std::string()>& linkTarget) {
    const std::vector<std::string> parts = components(item.path);
    // true makes missing parent folders as needed.
    const int dir = walk.parentOf(parts, true);
    const std::string& name = parts.back();
    switch (item.kind) {
      case HfsItem::folder:
        makeFolder(dir, name);
        // Mode and times wait until finishFolders: writing into the folder would change its
        // modification time, and a mode without write permission would block its contents.
        folders.push_back({parts, mode_t(item.mode & 01777), timesOf(item)});
        break;
      case HfsItem::symlink:
        makeSymbolicLink(dir, name, linkTarget(), timesOf(item));
        // A symbolic link returns before setAttributesOf.
        return;  // links take no attributes here
      case HfsItem::file:
        if (item.hardLink) {
          auto first = firstName.find(item.id);
          if (first != firstName.end()) {
            // A later name of a known id becomes a hard link to the first name; nothing is charged
            // and no attributes are set again, since both names share one inode.
            makeHardLink(linkWalk.parentOf(first->second, false), first->second.back(), dir, name);
            return;
          }
        }
        firstName.emplace(item.id, parts);
        writeFile(item, dir, name);
        break;
    }
    setAttributesOf(item, dir, name);
  }

  void finishFolders() {
    // If a volume lists a folder before what it holds, reverse order finishes inner folders first,
    // so an outer folder's restrictive mode cannot block reaching them.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it)
      finishFolder(walk.parentOf(it->parts, false), it->parts.back(), it->mode, it->times);
  }
};

void unpackHfs(UdifDisk& disk, const Partition& p, int root, const ArchiveLimits& limits) {
  HfsVolume volume([&](uint64_t o, void* b, size_t n) { disk.read(o, b, n); }, p.offset, p.length);
  const std::vector<HfsItem> items = volume.list(limits.maxMembers);
  Writer w{limits, root};
  for (const HfsItem& item : items) {
    VolumeItem v = volumeItemOf(item);
    // The lambdas capture item by reference; items outlives the loop and write calls them before
    // returning.
    v.readData = [&](const std::function<void(const uint8_t*, size_t)>& sink) { volume.readData(item, sink); };
    v.attributes = [&](uint64_t maxBytes) { return volume.attributes(item, maxBytes); };
    w.write(v, [&] {
      // A link's target is its data; a declared size over PATH_MAX is refused before any of it is
      // read.
      if (item.size > PATH_MAX) throw ArchiveError("", "\"" + item.path + "\" is a link longer than a path", false);
      std::string target;
      volume.readData(item, [&](const uint8_t* d, size_t n) { target.append(reinterpret_cast<const char*>(d), n); });
      return target;
    });
  }
  w.finishFolders();
}

// libfsapfs reads a container from a file: the partition is decoded into one that has no name
// (unlinked as soon as it is made, so nothing is left whatever ends the run), holes where the disk
// is zeros, and handed over by its descriptor's path.
void unpackApfs(UdifDisk& disk, const Partition& p, const std::string& scratchFolder, int root,
                const ArchiveLimits& limits) {
  // The scratch file goes in the caller's resolved folder, not in the unpacked tree.
  std::string templ = scratchFolder + "/quorvel-codesign-apfs-XXXXXX";
  base::ScopedFd fd;
  {
    WritePermit permit;
    fd.reset(::mkostemp(templ.data(), O_CLOEXEC));
    // A failure here is the file system's, so it is reported as unreadable.
    if (!fd) throw ArchiveError("", "cannot make a temporary file in " + scratchFolder + ": " + std::strerror(errno), true);
    ::unlink(templ.c_str());
  }
  // Copied in 1 MiB pieces: a 2.5 MiB partition gives pieces of 1, 1 and 0.5 MiB.
  std::vector<uint8_t> piece(size_t(1) << 20);
  for (uint64_t at = 0; at < p.length;) {
    const size_t n = size_t(std::min<uint64_t>(piece.size(), p.length - at));
    disk.read(p.offset + at, piece.data(), n);
    // All-zero pieces are skipped, leaving holes in the file.
    if (std::any_of(piece.begin(), piece.begin() + std::ptrdiff_t(n), [](uint8_t b) { return b != 0; }))
      writeBlock(fd.get(), piece.data(), n, at);
    at += n;
  }
  {
    WritePermit permit;
    // Sets the full length even when the last pieces were zeros and never written.
    if (::ftruncate(fd.get(), off_t(p.length)) != 0)
      throw ArchiveError("", "cannot write a temporary file: " + std::string(std::strerror(errno)), true);
  }
  Writer w{limits, root};
  // The unlinked file is reached through its descriptor's path under /proc.
  walkApfs("/proc/self/fd/" + std::to_string(fd.get()), limits.maxMembers, [&](const ApfsEntry& e) {
    VolumeItem v = volumeItemOf(e);
    v.readData = e.readData;
    v.attributes = e.attributes;
    w.write(v, e.linkTarget);
  });
  w.finishFolders();
}

}  // namespace

ExtractedImage::ExtractedImage(const std::string& image, const std::string& folder, const ArchiveLimits& limits)
    : image_(image) {
  auto unreadable = [&](const std::string& why) { throw ArchiveError(image, why, true); };
  char real[PATH_MAX];
  // The folder is resolved once, and that path is used both for the private folder and for APFS
  // scratch files.
  if (!::realpath(folder.c_str(), real)) unreadable("temporary folder " + folder + ": " + std::strerror(errno));
  auto made = makePrivateFolderIn(real);
  if (!made) unreadable("cannot make a temporary folder in " + folder + ": " + std::strerror(made.error().code));
  // root_ is set before the try, so the catch below can remove it.
  root_ = made.releaseValue();
  try {
    // O_NOFOLLOW refuses a root that was swapped for a symbolic link.
    base::ScopedFd rootFd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!rootFd) unreadable("cannot open the temporary folder " + root_ + ": " + std::strerror(errno));
    try {
      UdifDisk disk(image, limits.maxBytes);
      std::vector<Partition> parts;
      readPartitions([&](uint64_t o, void* b, size_t n) { disk.read(o, b, n); }, disk.size(), &parts);
      const Partition* volume = nullptr;
      std::string others;
      for (const Partition& p : parts) {
        if (p.fs == FileSystem::other) continue;
        // Partitions of other kinds are ignored; a second recognised volume is refused.
        if (volume) unreadable("the image holds more than one volume, which is not read");
        volume = &p;
      }
      if (!volume) unreadable("the image holds no file system that is recognised");
      if (volume->fs == FileSystem::hfsPlus)
        unpackHfs(disk, *volume, rootFd.get(), limits);
      else if (volume->fs == FileSystem::apfs)
        unpackApfs(disk, *volume, real, rootFd.get(), limits);
      else
        unreadable(std::string("its file system (") + fileSystemName(volume->fs) + ") is not read");
    } catch (const ContainerError& e) {
      // Errors reading the disk or its volume make the image unreadable.
      unreadable(e.what());
    } catch (const TreeError& e) {
      // Tree errors marked refused are refusals of content, not read failures.
      if (e.refused) throw ArchiveError(image, e.what(), false);
      unreadable(e.what());
    }
  } catch (...) {
    (void)base::removeTreeByPath(root_);
    // A failed removal is ignored, so the error that ended unpacking is the one thrown.
    throw;
  }
}

// Best effort: the run's folder, with this inside it, goes when the run ends whatever stays here.
ExtractedImage::~ExtractedImage() { (void)base::removeTreeByPath(root_); }

}  // namespace qv::tool
