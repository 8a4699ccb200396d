/*
 * Walks the one volume of an APFS container through libfsapfs and hands each item to a visitor as
 * an ApfsEntry. walkApfs opens the container, refuses anything but a single unlocked volume, then
 * pops folders from an explicit stack and reads each child's name, mode, inode number, time and
 * size before calling visit. The entry's readData, linkTarget and attributes callbacks read lazily
 * from the open libfsapfs entry. Every library failure goes through refuse, which turns the
 * library's error into a ContainerError and frees it.
 */
#include "containers/apfs.h"

// Only the path-based opening is used: the declarations that take libbfio handles are left out,
// so that libbfio's headers (a package of their own) are not needed.
#include <libfsapfs/features.h>
#undef LIBFSAPFS_HAVE_BFIO
#include <libfsapfs.h>

#include <algorithm>
#include <set>

#include "containers/udif.h"

namespace qv::containers {

namespace {

// Files reach the sink in pieces of at most 1 MiB, so a large file never needs a buffer of its own
// size.
constexpr size_t kPiece = size_t(1) << 20;
constexpr size_t kMaxLinkTarget = 4096;

// Throws ContainerError with why, followed in brackets by the last line of the library's error
// text when there is one. Trailing newlines are trimmed first, so a text of two lines, each ending
// in a newline, keeps only its second line. The error is freed here, so callers hand it over and
// never free it themselves.
[[noreturn]] void refuse(const std::string& why, libfsapfs_error_t* error = nullptr) {
  std::string detail;
  if (error) {
    char text[512];
    if (libfsapfs_error_sprint(error, text, sizeof text) > 0) {
      detail = text;
      while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
      if (const size_t nl = detail.rfind('\n'); nl != std::string::npos) detail = detail.substr(nl + 1);
    }
    libfsapfs_error_free(&error);
  }
  throw ContainerError(detail.empty() ? why : why + " (" + detail + ")");
}

// Owns one libfsapfs object and frees it when the scope ends, including when refuse throws;
// copying is deleted so that no object is freed twice. Errors from freeing go unreported, since a
// null error pointer is passed.
template <class T, int (*Free)(T**, libfsapfs_error_t**)>
struct Owned {
  T* p = nullptr;
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (p) Free(&p, nullptr);
  }
};
using Container = Owned<libfsapfs_container_t, libfsapfs_container_free>;
using Volume = Owned<libfsapfs_volume_t, libfsapfs_volume_free>;
using Entry = Owned<libfsapfs_file_entry_t, libfsapfs_file_entry_free>;
using Attribute = Owned<libfsapfs_extended_attribute_t, libfsapfs_extended_attribute_free>;

// The library's size counts a terminating NUL, so "abc" arrives as size 4 and leaves as three
// bytes; a size of zero is refused before the size - 1 below, and one over 4096 is refused rather
// than allocated.
std::string entryName(libfsapfs_file_entry_t* e) {
  libfsapfs_error_t* error = nullptr;
  size_t size = 0;
  if (libfsapfs_file_entry_get_utf8_name_size(e, &size, &error) != 1 || size == 0 || size > 4096)
    refuse("an APFS name cannot be read", error);
  std::string name(size, '\0');
  if (libfsapfs_file_entry_get_utf8_name(e, reinterpret_cast<uint8_t*>(name.data()), size, &error) != 1)
    refuse("an APFS name cannot be read", error);
  name.resize(size - 1);
  return name;
}

// The decmpfs header is not returned but marks the file as compressed. It may be listed after the
// resource fork, so the fork is removed only once the whole list is read.
std::vector<HfsAttribute> attributesOf(libfsapfs_file_entry_t* e, const std::string& path, uint64_t maxBytes) {
  libfsapfs_error_t* error = nullptr;
  int count = 0;
  if (libfsapfs_file_entry_get_number_of_extended_attributes(e, &count, &error) != 1)
    refuse("\"" + path + "\": its extended attributes cannot be read", error);
  std::vector<HfsAttribute> out;
  bool compressed = false;
  uint64_t total = 0;
  for (int i = 0; i < count; ++i) {
    Attribute a;
    if (libfsapfs_file_entry_get_extended_attribute_by_index(e, i, &a.p, &error) != 1)
      refuse("\"" + path + "\": an extended attribute cannot be read", error);
    size_t nameSize = 0;
    if (libfsapfs_extended_attribute_get_utf8_name_size(a.p, &nameSize, &error) != 1 || nameSize == 0 || nameSize > 1024)
      refuse("\"" + path + "\": an extended attribute's name cannot be read", error);
    std::string name(nameSize, '\0');
    if (libfsapfs_extended_attribute_get_utf8_name(a.p, reinterpret_cast<uint8_t*>(name.data()), nameSize, &error) != 1)
      refuse("\"" + path + "\": an extended attribute's name cannot be read", error);
    name.resize(nameSize - 1);
    if (name == "com.apple.decmpfs") {
      compressed = true;
      continue;
    }
    size64_t size = 0;
    if (libfsapfs_extended_attribute_get_size(a.p, &size, &error) != 1)
      refuse("\"" + path + "\": an extended attribute cannot be read", error);
    total += size;
    // Both the single size and the running total are checked, so many small attributes cannot add
    // up past the limit, and an oversized value is refused before it is allocated.
    if (size > maxBytes || total > maxBytes)
      refuse("\"" + path + "\" carries more extended attributes than the limit");
    std::string value(size_t(size), '\0');
    if (size && libfsapfs_extended_attribute_read_buffer_at_offset(a.p, value.data(), value.size(), 0, &error) !=
                    ssize_t(value.size()))
      refuse("\"" + path + "\": an extended attribute cannot be read", error);
    out.push_back({std::move(name), std::move(value)});
  }
  // A compressed file's resource fork holds its data; macOS hides it.
  if (compressed)
    out.erase(std::remove_if(out.begin(), out.end(), [](const HfsAttribute& a) { return a.name == "com.apple.ResourceFork"; }),
              out.end());
  return out;
}

}  // namespace

// The root is not counted against maxItems; each child is counted as soon as it is fetched, before
// visit sees it.
void walkApfs(const std::string& path, uint64_t maxItems, const std::function<void(const ApfsEntry&)>& visit) {
  libfsapfs_error_t* error = nullptr;
  Container container;
  if (libfsapfs_container_initialize(&container.p, &error) != 1) refuse("the APFS reader cannot start", error);
  if (libfsapfs_container_open(container.p, path.c_str(), LIBFSAPFS_OPEN_READ, &error) != 1)
    refuse("the APFS container cannot be read", error);
  int volumes = 0;
  if (libfsapfs_container_get_number_of_volumes(container.p, &volumes, &error) != 1)
    refuse("the APFS container cannot be read", error);
  // Zero volumes and several are both refused, so index 0 below is the only volume.
  if (volumes != 1) refuse("the APFS container holds " + std::to_string(volumes) + " volumes, not one");
  Volume volume;
  if (libfsapfs_container_get_volume_by_index(container.p, 0, &volume.p, &error) != 1)
    refuse("the APFS volume cannot be read", error);
  // Any answer other than 0 is refused: 1 is reported as encryption, anything else as a read
  // failure.
  const int locked = libfsapfs_volume_is_locked(volume.p, &error);
  if (locked != 0) refuse(locked == 1 ? "the APFS volume is encrypted" : "the APFS volume cannot be read", error);

  // A folder waiting to be listed: its open entry, its path from the root (empty for the root) and
  // its depth, checked against kMaxDepth when a subfolder is queued.
  struct Pending {
    std::unique_ptr<Entry> entry;
    std::string path;
    size_t depth;
  };
  std::vector<Pending> stack;
  {
    auto root = std::make_unique<Entry>();
    if (libfsapfs_volume_get_root_directory(volume.p, &root->p, &error) != 1)
      refuse("the APFS volume's root cannot be read", error);
    stack.push_back({std::move(root), "", 0});
  }
  // Inode numbers of regular files already met. A file's first name is reported as its own; each
  // later name is reported as a hard link.
  std::set<uint64_t> seen;
  uint64_t items = 0;
  while (!stack.empty()) {
    Pending folder = std::move(stack.back());
    stack.pop_back();
    int children = 0;
    if (libfsapfs_file_entry_get_number_of_sub_file_entries(folder.entry->p, &children, &error) != 1)
      refuse("\"" + folder.path + "\" cannot be listed", error);
    std::vector<Pending> subfolders;
    for (int i = 0; i < children; ++i) {
      auto child = std::make_unique<Entry>();
      if (libfsapfs_file_entry_get_sub_file_entry_by_index(folder.entry->p, i, &child->p, &error) != 1)
        refuse("\"" + folder.path + "\" cannot be listed", error);
      if (++items > maxItems) refuse("the APFS volume holds more items than the limit of " + std::to_string(maxItems));
      libfsapfs_file_entry_t* e = child->p;
      ApfsEntry item;
      const std::string name = entryName(e);
      item.path = folder.path.empty() ? name : folder.path + "/" + name;
      uint16_t mode = 0;
      int64_t modified = 0;
      size64_t size = 0;
      if (libfsapfs_file_entry_get_file_mode(e, &mode, &error) != 1 ||
          libfsapfs_file_entry_get_identifier(e, &item.id, &error) != 1 ||
          libfsapfs_file_entry_get_modification_time(e, &modified, &error) != 1 ||
          libfsapfs_file_entry_get_size(e, &size, &error) != 1)
        refuse("\"" + item.path + "\" cannot be read", error);
      item.mode = mode;
      // libfsapfs gives nanoseconds; integer division keeps whole seconds, so 1700000000500000000
      // becomes 1700000000.
      item.modified = modified / 1000000000;
      item.size = size;
      // The POSIX file-type bits decide the kind: 040000 is a folder, 0120000 a symbolic link and
      // 0100000 a regular file. Sockets, devices and pipes are refused.
      const uint16_t type = mode & 0170000;
      if (type == 0040000) {
        item.kind = HfsItem::folder;
      } else if (type == 0120000) {
        item.kind = HfsItem::symlink;
      } else if (type == 0100000) {
        item.kind = HfsItem::file;
        item.hardLink = !seen.insert(item.id).second;
      } else {
        refuse("\"" + item.path + "\" is a special file, which a disk image does not hold");
      }
      // The callbacks capture the entry pointer and this item by reference, so they work only
      // while visit runs. Afterwards item is gone, and the entry of a file or link is freed with
      // child at the end of the iteration.
      item.readData = [e, &item](const std::function<void(const uint8_t*, size_t)>& sink) {
        // A zero-length file allocates nothing and skips the loop. Every read must return exactly
        // the bytes asked for; otherwise the whole walk ends with a ContainerError.
        std::vector<uint8_t> buffer(size_t(std::min<uint64_t>(kPiece, item.size)));
        for (uint64_t at = 0; at < item.size;) {
          const size_t n = size_t(std::min<uint64_t>(kPiece, item.size - at));
          libfsapfs_error_t* readError = nullptr;
          if (libfsapfs_file_entry_read_buffer_at_offset(e, buffer.data(), n, off64_t(at), &readError) != ssize_t(n))
            refuse("\"" + item.path + "\" cannot be read", readError);
          sink(buffer.data(), n);
          at += n;
        }
      };
      item.linkTarget = [e, &item]() {
        libfsapfs_error_t* linkError = nullptr;
        size_t n = 0;
        if (libfsapfs_file_entry_get_utf8_symbolic_link_target_size(e, &n, &linkError) != 1 || n == 0 ||
            n > kMaxLinkTarget)
          refuse("\"" + item.path + "\": its link cannot be read", linkError);
        std::string target(n, '\0');
        if (libfsapfs_file_entry_get_utf8_symbolic_link_target(e, reinterpret_cast<uint8_t*>(target.data()), n,
                                                              &linkError) != 1)
          refuse("\"" + item.path + "\": its link cannot be read", linkError);
        target.resize(n - 1);
        return target;
      };
      item.attributes = [e, &item](uint64_t maxBytes) { return attributesOf(e, item.path, maxBytes); };
      visit(item);
      // A subfolder is queued only after its own visit, so a folder is always reported before
      // anything inside it.
      if (item.kind == HfsItem::folder) {
        if (folder.depth + 1 > kMaxDepth) refuse("the APFS folders nest deeper than any volume");
        subfolders.push_back({std::move(child), item.path, folder.depth + 1});
      }
    }
    // Children in reverse onto the stack, so that they come off it in the volume's order.
    for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) stack.push_back(std::move(*it));
  }
}

}  // namespace qv::containers
