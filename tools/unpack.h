// Archives as apps are shipped (zip, also as .ipa; tar, plain or compressed with gzip, bzip2, xz
// or zstd), recognised by their content and unpacked the way macOS's own archive tools unpack
// them, so that the code inside can be verified where it lies.
//
// The archive comes from outside and is not trusted. It is unpacked into a private folder (0700)
// inside the folder the caller names (the run's own), removed when the object goes and on every
// failure. libarchive only reads: every item is made through folders held open, one component at
// a time, never through a link (tree_writer.h), so no path is resolved twice. What is
// refused, before anything is left behind: a member whose own path would land outside that folder
// (an absolute path, a ".." component) or lead through a symbolic link unpacked before it, a hard
// link to anything but a file unpacked before it, special files, and archives beyond the size,
// member or extended-attribute caps, and members whose path in the folder would be too long to name.
// Symbolic links themselves are unpacked as they are, dangling
// or absolute ones included: nothing is ever written through them, and they are listed rather than
// followed. Every member is charged by its declared size (sparse files by their full size), and
// what the file system cannot take (too little free space for the declared size, a failed write)
// is an error naming the system's reason, never a refusal or a verdict.
//
// What is kept: folders, regular files, symbolic links and hard links, permission bits (without
// set-user-ID and set-group-ID) and times. AppleDouble members (everything under __MACOSX/, and
// "._NAME" files holding AppleDouble data) are never written as files: the extended attributes
// they carry are set on the item they describe, under the "user." namespace Linux requires, or
// dropped where the file system refuses them or the item is not inside the folder. Extended
// attributes stored in tar headers are mapped the same way; attributes in any other Linux
// namespace (security., trusted., system.) are dropped.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qv::tool {

struct ArchiveLimits {
  uint64_t maxBytes = uint64_t(8) << 30;  // declared bytes of all members, AppleDouble data included
  uint64_t maxMembers = 1000000;
  uint64_t maxAttributeBytesPerItem = uint64_t(16) << 20;  // extended attributes set on one item
  uint64_t maxAttributeBytes = uint64_t(64) << 20;         // all extended attributes of the archive
};

struct ArchiveError : std::runtime_error {
  // `named` is what the reason is about (an archive, ARCHIVE!ITEM, a package, an image), empty when
  // the reason says it itself; what() is "NAMED: REASON".
  // unreadable: the archive could not be opened, read or unpacked (its format is not one read
  // here, the file system refused a write); otherwise its content was refused.
  ArchiveError(std::string named, std::string reason, bool unreadable, bool notAnArchive = false)
      : std::runtime_error(named.empty() ? reason : named + ": " + reason),
        named(std::move(named)),
        reason(std::move(reason)),
        unreadable(unreadable),
        notAnArchive(notAnArchive) {}
  std::string named, reason;
  bool unreadable;
  // Compressed data that holds no archive: given as an argument, a format not read; met inside an
  // archive or image, a data file like any other (a compressed log, say).
  bool notAnArchive;

  // The message under a line that names one of `names` already: the reason alone when it is about
  // one of them or something inside one of them (NAME/... or NAME!...), else the whole message.
  std::string under(std::initializer_list<std::string_view> names) const {
    if (named.empty()) return reason;
    for (std::string_view n : names)
      if (named == n ||
          (named.size() > n.size() && named.compare(0, n.size(), n) == 0 && (named[n.size()] == '/' || named[n.size()] == '!')))
        return reason;
    return what();
  }
};

enum class FileFormat {
  other,        // not an archive: code to check as it is
  archive,      // read here: unpack, then check what it holds
  package,      // a flat installer package: its own signature, then the code its payloads hold
  diskImage,    // a UDIF disk image: its own signature, then what it holds
  unsupported,  // a container not read here
};

// What a path is, by its content (a name like NAME.zip only decides for content recognised as
// nothing at all). *what names an unsupported format ("disk image", ...).
FileFormat fileFormat(const std::string& path, std::string* what = nullptr);

// "ARCHIVE!inner/path" naming one item inside an archive, a disk image or an installer package:
// the container's path and the inner path, when the argument itself does not exist and the text
// before one of its "!" is one.
// Throws ArchiveError (unreadable) when the texts before two of its "!" are archives.
std::optional<std::pair<std::string, std::string>> splitArchiveItem(const std::string& argument);

struct ArchiveItem {
  enum Kind {
    code,
    skipped,
    archive,    // an archive read here, checked as the archive it is
    container,  // a disk image or an installer package: why names which
  };
  std::string path;  // relative to the archive's folder
  Kind kind = code;
  std::string why;  // skipped: why it is not checked; container: what it is
};

// What there is to check under `root` (an unpacked archive, disk image or payload, or a folder
// that is not a bundle), in path order: every outermost bundle and every Mach-O file (or file signed
// through extended attributes) that is not inside one, at any depth; archives and other containers
// as what they are; every other file, every symbolic link and every .dSYM bundle (debug symbols,
// never signed) as skipped. Links are never followed. `named` names root in errors.
std::vector<ArchiveItem> listCodeItems(const std::string& root, const std::string& named);
// The path of one item named inside such a folder (ExtractedArchive::itemPath); `container` names
// it in errors.
std::string unpackedItemPath(const std::string& root, const std::string& container, const std::string& inner);

// A folder to be walked like an archive rather than checked as one code object: it has neither a
// bundle's name nor a bundle's shape.
bool plainFolder(const std::string& path);

class ExtractedArchive {
 public:
  // Unpacks into a new folder inside `folder`; throws ArchiveError (and leaves no folder behind)
  // when it cannot or may not, and (unreadable) when libarchive cannot be loaded.
  ExtractedArchive(const std::string& archive, const std::string& folder, const ArchiveLimits& limits);
  ~ExtractedArchive();
  ExtractedArchive(const ExtractedArchive&) = delete;
  ExtractedArchive& operator=(const ExtractedArchive&) = delete;

  const std::string& root() const { return root_; }

  // What there is to check (listCodeItems).
  std::vector<ArchiveItem> items() const { return listCodeItems(root_, archive_); }

  // The path on this machine of one item named inside the archive; throws ArchiveError when the
  // archive holds no such item or the name leads out of the folder.
  std::string itemPath(const std::string& inner) const;

 private:
  std::string archive_, root_;
};

}  // namespace qv::tool
