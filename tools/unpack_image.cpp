#include "unpack_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>

#include "base/fd.h"
#include "base/tree.h"
#include "containers/hfsplus.h"
#include "containers/partitions.h"
#include "containers/udif.h"
#include "tree_writer.h"
#include "write_gate.h"

namespace qv::tool {

namespace {

using namespace qv::containers;

// The components of a path the volume gave; a name that cannot be made as it is ("", ".", "..")
// is refused rather than changed.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (;;) {
    const size_t slash = path.find('/', from);
    parts.push_back(path.substr(from, slash == std::string::npos ? std::string::npos : slash - from));
    const std::string& p = parts.back();
    if (p.empty() || p == "." || p == ".." || p.find('\0') != std::string::npos)
      throw ArchiveError("the image names an item \"" + path + "\" that no file system can hold", false);
    if (slash == std::string::npos) return parts;
    from = slash + 1;
  }
}

ItemTimes timesOf(const HfsItem& item) {
  ItemTimes t;
  t.set = true;
  t.modification.tv_sec = item.modified;
  t.access = t.modification;
  return t;
}

struct Writer {
  HfsVolume& volume;
  const ArchiveLimits& limits;
  int root;
  FolderWalk walk{root}, linkWalk{root};
  uint64_t written = 0, attributeBytes = 0;
  std::map<uint32_t, std::vector<std::string>> firstName = {};  // hard links: the name written first
  std::vector<std::pair<std::vector<std::string>, const HfsItem*>> folders = {};

  void charge(uint64_t bytes, const std::string& path) {
    if (bytes > limits.maxBytes - written)
      throw ArchiveError("\"" + path + "\" takes the image's contents over the limit of " +
                             std::to_string(limits.maxBytes) + " bytes",
                         false);
    written += bytes;
  }

  void writeFile(const HfsItem& item, int dir, const std::string& name) {
    charge(item.size, item.path);
    base::ScopedFd fd = createFile(dir, name);
    uint64_t at = 0;
    volume.readData(item, [&](const uint8_t* data, size_t n) {
      if (at + n > item.size) throw ArchiveError("\"" + item.path + "\" holds more data than its size", false);
      writeBlock(fd.get(), data, n, at);
      at += n;
    });
    // Set-user-ID and set-group-ID are not kept, as for archives.
    finishFile(fd.get(), at, item.size, mode_t(item.mode & 01777), timesOf(item));
  }

  void attributes(const HfsItem& item, int dir, const std::string& name) {
    std::vector<HfsAttribute> attrs = volume.attributes(item, limits.maxAttributeBytesPerItem);
    if (attrs.empty()) return;
    std::vector<Xattr> xattrs;
    for (HfsAttribute& a : attrs) {
      attributeBytes += a.value.size();
      if (attributeBytes > limits.maxAttributeBytes)
        throw ArchiveError("the image's extended attributes are over the limit of " +
                               std::to_string(limits.maxAttributeBytes) + " bytes",
                           false);
      xattrs.push_back({"user." + a.name, std::move(a.value)});
    }
    setAttributes(dir, name, xattrs);
  }

  void write(const HfsItem& item) {
    const std::vector<std::string> parts = components(item.path);
    const int dir = walk.parentOf(parts, true);
    const std::string& name = parts.back();
    switch (item.kind) {
      case HfsItem::folder:
        makeFolder(dir, name);
        folders.emplace_back(parts, &item);
        break;
      case HfsItem::symlink: {
        if (item.size > PATH_MAX) throw ArchiveError("\"" + item.path + "\" is a link longer than a path", false);
        std::string target;
        volume.readData(item, [&](const uint8_t* d, size_t n) { target.append(reinterpret_cast<const char*>(d), n); });
        makeSymbolicLink(dir, name, target, timesOf(item));
        return;  // links take no attributes here
      }
      case HfsItem::file:
        if (item.hardLink) {
          auto first = firstName.find(item.id);
          if (first != firstName.end()) {
            makeHardLink(linkWalk.parentOf(first->second, false), first->second.back(), dir, name);
            return;
          }
          firstName.emplace(item.id, parts);
        }
        writeFile(item, dir, name);
        break;
    }
    attributes(item, dir, name);
  }

  void finishFolders() {
    for (auto it = folders.rbegin(); it != folders.rend(); ++it)
      finishFolder(walk.parentOf(it->first, false), it->first.back(), mode_t(it->second->mode & 01777),
                   timesOf(*it->second));
  }
};

void unpackHfs(UdifDisk& disk, const Partition& p, int root, const ArchiveLimits& limits) {
  HfsVolume volume([&](uint64_t o, void* b, size_t n) { disk.read(o, b, n); }, p.offset, p.length);
  const std::vector<HfsItem> items = volume.list(limits.maxMembers);
  Writer w{volume, limits, root};
  for (const HfsItem& item : items) w.write(item);
  w.finishFolders();
}

}  // namespace

ExtractedImage::ExtractedImage(const std::string& image, const std::string& folder, const ArchiveLimits& limits)
    : image_(image) {
  auto unreadable = [&](const std::string& why) { throw ArchiveError(image + ": " + why, true); };
  char real[PATH_MAX];
  if (!::realpath(folder.c_str(), real)) unreadable("temporary folder " + folder + ": " + std::strerror(errno));
  std::string templ = std::string(real) + "/quorvel-codesign-XXXXXX";
  {
    WritePermit permit;
    if (!::mkdtemp(templ.data()))
      unreadable("cannot make a temporary folder in " + folder + ": " + std::strerror(errno));
  }
  root_ = templ;
  try {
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
        if (volume) unreadable("the image holds more than one volume, which is not read");
        volume = &p;
      }
      if (!volume) unreadable("the image holds no file system that is recognised");
      if (volume->fs != FileSystem::hfsPlus)
        unreadable(std::string("its file system (") + fileSystemName(volume->fs) + ") is not read");
      unpackHfs(disk, *volume, rootFd.get(), limits);
    } catch (const ContainerError& e) {
      unreadable(e.what());
    } catch (const TreeError& e) {
      if (e.refused) throw ArchiveError(image + ": " + e.what(), false);
      unreadable(e.what());
    }
  } catch (...) {
    base::removeTreeAtPath(root_);
    throw;
  }
}

ExtractedImage::~ExtractedImage() { base::removeTreeAtPath(root_); }

}  // namespace qv::tool
