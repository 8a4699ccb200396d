#include "unpack.h"

#include "archive_api.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

namespace qv::tool {

namespace {

// AppleDouble data larger than this is not metadata anyone writes; such a "._NAME" file is kept
// as an ordinary file.
constexpr size_t kMaxAppleDouble = 16u << 20;

struct Xattr {
  std::string name, value;
};

uint32_t be32(const std::string& d, size_t off) {
  auto b = [&](size_t i) { return uint32_t(static_cast<unsigned char>(d[off + i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}
uint16_t be16(const std::string& d, size_t off) {
  return uint16_t((uint32_t(static_cast<unsigned char>(d[off])) << 8) | static_cast<unsigned char>(d[off + 1]));
}

bool isAppleDouble(const std::string& d) { return d.size() >= 26 && be32(d, 0) == 0x00051607; }

// The extended attributes an AppleDouble file carries: the Finder info, the resource fork, and the
// attributes the platform's copy routine appends to the Finder info entry. Anything malformed is
// skipped; the file is metadata and never decides a verdict by its shape.
std::vector<Xattr> appleDoubleAttributes(const std::string& d) {
  std::vector<Xattr> out;
  if (!isAppleDouble(d)) return out;
  const size_t n = be16(d, 24);
  for (size_t i = 0; i < n; ++i) {
    const size_t e = 26 + 12 * i;
    if (e + 12 > d.size()) break;
    const uint32_t id = be32(d, e), off = be32(d, e + 4), len = be32(d, e + 8);
    if (off > d.size() || len > d.size() - off) continue;
    if (id == 2 && len > 0) out.push_back({"com.apple.ResourceFork", d.substr(off, len)});
    if (id != 9 || len < 32) continue;
    const std::string finder = d.substr(off, 32);
    if (finder.find_first_not_of('\0') != std::string::npos) out.push_back({"com.apple.FinderInfo", finder});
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
        out.push_back({name, d.substr(aoff, alen)});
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

void setAttributes(const std::string& path, const std::vector<Xattr>& attrs) {
  struct stat st {};
  if (attrs.empty() || ::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;  // links take no user.* names
  bool opened = false;
  for (const Xattr& x : attrs) {
    auto name = linuxAttributeName(x.name);
    if (!name) continue;
    if (::lsetxattr(path.c_str(), name->c_str(), x.value.data(), x.value.size(), 0) == 0) continue;
    if (errno == EACCES && !opened && ::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR) == 0) {
      opened = true;
      (void)::lsetxattr(path.c_str(), name->c_str(), x.value.data(), x.value.size(), 0);
    }
    // Refused by the file system (no support, no room, too large): the attribute is dropped.
  }
  if (opened) ::chmod(path.c_str(), st.st_mode & 07777);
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

// Whether a symbolic link stays inside the folder whatever the links it passes through resolve
// to: not absolute, and ".." only as leading components that do not climb above the folder. Once
// a name has been passed, a ".." could step back out of a link's target, so it is refused.
bool linkStaysInside(size_t linkDepth, const std::string& target) {
  if (target.empty() || target[0] == '/') return false;
  size_t ups = 0;
  bool named = false;
  for (const std::string& c : pathComponents(target)) {
    if (c == "..") {
      if (named || ++ups > linkDepth) return false;
    } else {
      named = true;
    }
  }
  return true;
}

struct ReadFree {
  const ArchiveApi* la;
  void operator()(struct archive* a) const { la->archive_read_free(a); }
};
struct WriteFree {
  const ArchiveApi* la;
  void operator()(struct archive* a) const { la->archive_write_free(a); }
};

bool removeEntries(int dirfd) {
  bool ok = true;
  DIR* d = ::fdopendir(dirfd);
  if (!d) {
    ::close(dirfd);
    return false;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  for (const std::string& n : names) {
    struct stat st {};
    if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      ::fchmodat(dirfd, n.c_str(), 0700, 0);
      int sub = ::openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0 || !removeEntries(sub)) ok = false;
      if (::unlinkat(dirfd, n.c_str(), AT_REMOVEDIR) != 0) ok = false;
    } else if (::unlinkat(dirfd, n.c_str(), 0) != 0) {
      ok = false;
    }
  }
  ::closedir(d);
  return ok;
}

}  // namespace

bool removeTreeAt(const std::string& path) {
  ::chmod(path.c_str(), 0700);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  bool ok = removeEntries(fd);
  return ::rmdir(path.c_str()) == 0 && ok;
}

bool isArchivePath(const std::string& path) {
  std::string lower = path;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* ext : {".zip", ".tar", ".tar.gz", ".tgz", ".tar.xz"}) {
    const size_t n = std::strlen(ext);
    if (lower.size() > n && lower.compare(lower.size() - n, n, ext) == 0) return true;
  }
  return false;
}

// Every member rule in one body: past the complexity ceiling until the rules become a table of their own.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
ExtractedArchive::ExtractedArchive(const std::string& archive, const ArchiveLimits& limits) {
  auto refuse = [&](const std::string& why) -> void { throw ArchiveError(archive + ": " + why + "; refused", false); };
  auto unreadable = [&](const std::string& why) -> void { throw ArchiveError(archive + ": " + why, true); };

  struct stat ast {};
  if (::stat(archive.c_str(), &ast) != 0) unreadable(std::strerror(errno));
  if (!S_ISREG(ast.st_mode)) unreadable("not a regular file");
  std::string missing;
  const ArchiveApi* api = archiveApi(missing);
  if (!api) unreadable(missing);
  const ArchiveApi& la = *api;
  auto errorText = [&la](struct archive* a) -> const char* {
    const char* s = la.archive_error_string(a);
    return s ? s : "unknown error";
  };

  const char* tmp = std::getenv("TMPDIR");
  std::string parent = tmp && *tmp ? tmp : "/tmp";
  char real[PATH_MAX];
  // Resolved, so that the checks for links on the way to each member see only the archive's own.
  if (!::realpath(parent.c_str(), real)) unreadable("temporary folder " + parent + ": " + std::strerror(errno));
  std::string templ = std::string(real) + "/quorvel-codesign-XXXXXX";
  if (!::mkdtemp(templ.data())) unreadable("cannot make a temporary folder in " + parent + ": " + std::strerror(errno));
  root_ = templ;

  try {
    std::unique_ptr<struct archive, ReadFree> in(la.archive_read_new(), {&la});
    std::unique_ptr<struct archive, WriteFree> out(la.archive_write_disk_new(), {&la});
    if (!in || !out) throw std::bad_alloc();
    la.archive_read_support_format_zip_seekable(in.get());
    la.archive_read_support_format_tar(in.get());
    la.archive_read_support_format_gnutar(in.get());
    la.archive_read_support_filter_gzip(in.get());
    la.archive_read_support_filter_xz(in.get());
    la.archive_read_support_filter_none(in.get());
    la.archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (la.archive_read_open_filename(in.get(), archive.c_str(), 1 << 16) != ARCHIVE_OK)
      unreadable(errorText(in.get()));

    uint64_t total = 0, members = 0;
    std::vector<std::pair<std::string, std::vector<Xattr>>> pending;  // relative path, attributes
    auto charge = [&](uint64_t bytes) {
      if (bytes > limits.maxBytes || total > limits.maxBytes - bytes)
        refuse("unpacks to more than " + std::to_string(limits.maxBytes) + " bytes");
      total += bytes;
    };

    for (;;) {
      archive_entry* entry = nullptr;
      int r = la.archive_read_next_header(in.get(), &entry);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) unreadable(errorText(in.get()));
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

      // AppleDouble metadata becomes attributes of the item it describes.
      const bool underMacosx = (*parts)[0] == "__MACOSX";
      const std::string& base = parts->back();
      const bool dotUnderscore = base.size() > 2 && base.compare(0, 2, "._") == 0;
      if (underMacosx || (dotUnderscore && type == AE_IFREG && !hardlink)) {
        std::string data;
        const la_int64_t declared = la.archive_entry_size_is_set(entry) ? la.archive_entry_size(entry) : 0;
        if (type == AE_IFREG && !hardlink && dotUnderscore && la.archive_entry_size_is_set(entry) && declared >= 0 &&
            uint64_t(declared) <= kMaxAppleDouble) {
          charge(uint64_t(declared));
          data.resize(size_t(declared));
          la_ssize_t got = declared ? la.archive_read_data(in.get(), data.data(), data.size()) : 0;
          if (got < 0) unreadable(errorText(in.get()));
          data.resize(size_t(got));
        }
        if (underMacosx || isAppleDouble(data)) {
          if (!data.empty() && dotUnderscore) {
            std::vector<std::string> target(parts->begin() + (underMacosx ? 1 : 0), parts->end());
            if (!target.empty()) {
              target.back() = target.back().substr(2);
              pending.emplace_back(join(target, target.size()), appleDoubleAttributes(data));
            }
          }
          continue;
        }
        if (la.archive_entry_size_is_set(entry) && data.size() == size_t(declared)) {
          // Named like AppleDouble but not AppleDouble: an ordinary file, written from what was read.
          la.archive_entry_set_pathname(entry, (root_ + "/" + rel).c_str());
          la.archive_entry_set_perm(entry, la.archive_entry_perm(entry) & 01777);
          if (la.archive_write_header(out.get(), entry) < ARCHIVE_WARN ||
              (!data.empty() && la.archive_write_data(out.get(), data.data(), data.size()) < 0) ||
              la.archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
            unreadable(std::string("cannot unpack \"") + name + "\": " + errorText(out.get()));
          continue;
        }
      }

      if (type == AE_IFLNK && !hardlink) {
        const char* target = la.archive_entry_symlink(entry);
        if (!target || !linkStaysInside(parts->size() - 1, target))
          refuse("link \"" + name + "\" -> \"" + (target ? target : "") + "\" points outside the archive's folder");
      }
      if (hardlink) {
        std::string hwhy;
        auto hparts = memberComponents(hardlink, hwhy);
        if (!hparts || hparts->empty()) refuse("hard link \"" + name + "\" -> \"" + hardlink + "\" " + (hwhy.empty() ? "has no target" : hwhy));
        // Its target must be a regular file already unpacked, reached through folders only.
        for (size_t i = 1; i <= hparts->size(); ++i) {
          struct stat st {};
          const std::string p = root_ + "/" + join(*hparts, i);
          if (::lstat(p.c_str(), &st) != 0 || (i < hparts->size() ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)))
            refuse("hard link \"" + name + "\" -> \"" + hardlink + "\" does not name a file unpacked before it");
        }
        la.archive_entry_set_hardlink(entry, (root_ + "/" + join(*hparts, hparts->size())).c_str());
      }
      if (la.archive_entry_size_is_set(entry) && la.archive_entry_size(entry) > 0 && !hardlink)
        charge(uint64_t(la.archive_entry_size(entry)));

      // Attributes stored in the header are mapped like AppleDouble ones, not restored as they are.
      std::vector<Xattr> own;
      la.archive_entry_xattr_reset(entry);
      const char* xname = nullptr;
      const void* xvalue = nullptr;
      size_t xsize = 0;
      while (la.archive_entry_xattr_next(entry, &xname, &xvalue, &xsize) == ARCHIVE_OK)
        if (xname) own.push_back({xname, std::string(static_cast<const char*>(xvalue), xsize)});
      la.archive_entry_xattr_clear(entry);
      size_t macSize = 0;
      if (const void* mac = la.archive_entry_mac_metadata(entry, &macSize); mac && macSize) {
        auto more = appleDoubleAttributes(std::string(static_cast<const char*>(mac), macSize));
        own.insert(own.end(), more.begin(), more.end());
      }
      if (!own.empty()) pending.emplace_back(rel, std::move(own));

      la.archive_entry_set_pathname(entry, (root_ + "/" + rel).c_str());
      la.archive_entry_set_perm(entry, la.archive_entry_perm(entry) & 01777);  // no set-user-ID or set-group-ID
      if (la.archive_write_header(out.get(), entry) < ARCHIVE_WARN)
        refuse("member \"" + name + "\" cannot be unpacked: " +
               (errorText(out.get())));
      if (type == AE_IFREG && !hardlink) {
        uint64_t written = 0, declared = la.archive_entry_size_is_set(entry) ? uint64_t(la.archive_entry_size(entry)) : 0;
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
          declared = std::max(declared, written);
          if (la.archive_write_data_block(out.get(), buf, size, offset) < ARCHIVE_WARN)
            unreadable(std::string("cannot unpack \"") + name + "\": " + errorText(out.get()));
        }
      }
      if (la.archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
        unreadable(std::string("cannot unpack \"") + name + "\": " + errorText(out.get()));
    }
    for (auto& [rel, attrs] : pending) setAttributes(root_ + "/" + rel, attrs);
    // Folder modes and times are applied here, after everything inside them is in place.
    if (la.archive_write_close(out.get()) < ARCHIVE_WARN)
      unreadable(std::string("cannot finish unpacking: ") + errorText(out.get()));
  } catch (...) {
    removeTreeAt(root_);
    throw;
  }
}

ExtractedArchive::~ExtractedArchive() { removeTreeAt(root_); }

std::vector<std::string> ExtractedArchive::topLevel() const {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(root_.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != ".." && n != "__MACOSX") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace qv::tool
