/*
 * Implements the whole-install test tools. treeDigest walks a tree depth-first in sorted name
 * order and feeds every item into one SHA-256: its metadata line, its link target, its user.*
 * attributes and its file bytes. Any change in order, content or metadata therefore changes the
 * hex result. OpenGate runs a fanotify loop on its own thread that fires the action once and
 * answers every permission event with allow; its destructor stops that thread through a pipe.
 * TmpfsMount and FailingDisk mount in their constructors, record a reason in unavailable_ instead
 * of throwing when the host cannot, and on destruction undo only the steps that succeeded.
 */
#include "installrun.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "qvtest.h"

namespace qvtest {

namespace {

// Reads errno when building the message, so it must be called straight after the failing call,
// before anything else can overwrite errno.
[[noreturn]] void die(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

struct Sha256 {
  Sha256() : ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr); }
  void add(const void* data, size_t size) { EVP_DigestUpdate(ctx.get(), data, size); }
  // For example, the field pairs "ab","c" and "a","bc" hash different bytes, because each string's
  // terminating NUL is included.
  void add(const std::string& s) { add(s.data(), s.size() + 1); }  // the NUL keeps fields apart
  // Each digest byte becomes two lowercase hex digits, high nibble first: 0x3f gives "3f". A
  // SHA-256 therefore yields 64 characters.
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &n);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
      out += digits[md[i] >> 4];
      out += digits[md[i] & 15];
    }
    return out;
  }
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx;
};

// Names are returned in byte order, so the digest never depends on the order readdir happens to
// use; "." and ".." are dropped.
std::vector<std::string> sortedNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) die("opendir " + dir);
  while (auto* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

void digestAttributes(Sha256& h, const std::string& path) {
  // The first call only asks for the length of the name list. Zero or an error means the item has
  // no attributes, and nothing is hashed for them.
  ssize_t len = ::llistxattr(path.c_str(), nullptr, 0);
  if (len <= 0) return;
  std::string names(static_cast<size_t>(len), '\0');
  len = ::llistxattr(path.c_str(), names.data(), names.size());
  if (len < 0) die("llistxattr " + path);
  std::vector<std::string> list;
  // The list is a run of NUL-terminated names. Only names beginning with "user." are kept, and
  // they are sorted so the hashing order is fixed.
  for (size_t i = 0; i < static_cast<size_t>(len);) {
    std::string name(names.c_str() + i);
    i += name.size() + 1;
    if (name.rfind("user.", 0) == 0) list.push_back(name);
  }
  std::sort(list.begin(), list.end());
  for (const auto& name : list) {
    ssize_t vlen = ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
    // When vlen is zero or less, value stays empty and the second read is skipped.
    std::string value(static_cast<size_t>(std::max<ssize_t>(vlen, 0)), '\0');
    if (vlen > 0 && ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size()) < 0) die("lgetxattr " + path);
    h.add("xattr " + name);
    h.add(value);
  }
}

// rel is empty only for the root, whose line reads "item " with no path. The mode is written in
// octal and the mtime to the nanosecond. Owner ids appear only when owners is set, and size
// appears for everything except directories.
void digestInto(Sha256& h, const std::string& root, const std::string& rel, bool owners) {
  std::string path = rel.empty() ? root : root + "/" + rel;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) die("lstat " + path);
  std::ostringstream line;
  line << "item " << rel << " mode=" << std::oct << st.st_mode << std::dec << " mtime=" << st.st_mtim.tv_sec << "."
       << st.st_mtim.tv_nsec;
  if (owners) line << " uid=" << st.st_uid << " gid=" << st.st_gid;
  if (!S_ISDIR(st.st_mode)) line << " size=" << st.st_size;
  h.add(line.str());
  // For a symlink, the target is hashed in place of attributes or contents, and the link is never
  // followed. The buffer of st_size+1 bytes holds the whole target.
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) die("readlink " + path);
    target.resize(static_cast<size_t>(n));
    h.add("link " + target);
    return;
  }
  digestAttributes(h, path);
  if (S_ISREG(st.st_mode)) {
    // O_NOFOLLOW refuses a path that has turned into a symlink since the lstat.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) die("open " + path);
    std::vector<char> buf(1 << 16);
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      // An interrupted read is retried. Any other error closes the descriptor first and then
      // throws.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        die("read " + path);
      }
      if (n == 0) break;
      h.add(buf.data(), static_cast<size_t>(n));
    }
    ::close(fd);
  } else if (S_ISDIR(st.st_mode)) {
    // Children are passed paths relative to root, such as "Contents/Info.plist", so two identical
    // trees under different roots hash the same.
    for (const auto& name : sortedNames(path)) digestInto(h, root, rel.empty() ? name : rel + "/" + name, owners);
  }
}

}  // namespace

std::string treeDigest(const std::string& root, bool owners) {
  struct stat st;
  // "absent" is returned only for a missing root. Errors deeper in the tree throw through die.
  if (::lstat(root.c_str(), &st) != 0) return "absent";
  Sha256 h;
  digestInto(h, root, "", owners);
  return h.hex();
}

std::string itemIdentity(const std::string& path) {
  struct stat st;
  // Two calls return the same string only for the same item on the same device. This lets a test
  // see whether a rename left a path naming the original item.
  if (::lstat(path.c_str(), &st) != 0) return "absent";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

std::vector<std::string> stagingLeftovers(const std::string& folder) {
  std::vector<std::string> out;
  struct stat st;
  // A folder that does not exist gives an empty list rather than throwing.
  if (::stat(folder.c_str(), &st) != 0) return out;
  for (const auto& name : sortedNames(folder))
    if (name.rfind(".quorvel-install.", 0) == 0) out.push_back(name);
  return out;
}

void writeRandomFile(const std::string& path, size_t size, unsigned seed, mode_t mode) {
  std::string data(size, '\0');
  // The state is seeded with seed + 1, so seed 0 never starts xorshift at zero, where it would
  // stay zero forever.
  uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
  for (size_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The last step copies only what is left: a size of 10 copies 8 bytes, then 2.
    std::memcpy(data.data() + i, &x, std::min<size_t>(8, size - i));
  }
  // O_EXCL makes the call fail if the file already exists. fchmod afterwards sets mode exactly,
  // without the umask applied at creation.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) die("open " + path);
  for (size_t done = 0; done < size;) {
    ssize_t n = ::write(fd, data.data() + done, size - done);
    if (n < 0) die("write " + path);
    done += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

// ---- OpenGate ----

OpenGate::OpenGate(const std::string& file, std::function<void()> action) : action_(std::move(action)) {
  // Permission events need FAN_CLASS_CONTENT and, normally, CAP_SYS_ADMIN. A failure is recorded
  // in unavailable_ rather than thrown, so the test can skip.
  fan_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC | O_LARGEFILE);
  if (fan_ < 0) {
    unavailable_ = std::string("fanotify permission events are not available: ") + std::strerror(errno);
    return;
  }
  if (::fanotify_mark(fan_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, file.c_str()) != 0) {
    unavailable_ = "cannot watch " + file + ": " + std::strerror(errno);
    ::close(fan_);
    fan_ = -1;
    return;
  }
  // The pipe is created before the thread starts, because loop polls both fan_ and stop_[0] from
  // its first iteration.
  if (::pipe2(stop_, O_CLOEXEC) != 0) die("pipe");
  thread_ = std::thread([this] { loop(); });
}

// One byte written to the pipe wakes loop's poll. The thread is joined before any descriptor is
// closed, so loop never polls a closed descriptor. When the constructor stopped early, no thread
// exists, and only descriptors that were opened are closed.
OpenGate::~OpenGate() {
  if (thread_.joinable()) {
    char c = 0;
    (void)!::write(stop_[1], &c, 1);
    thread_.join();
  }
  for (int fd : {fan_, stop_[0], stop_[1]})
    if (fd >= 0) ::close(fd);
}

void OpenGate::loop() {
  alignas(fanotify_event_metadata) char buf[4096];
  for (;;) {
    struct pollfd fds[2] = {{fan_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents & POLLIN) {
      ssize_t len = ::read(fan_, buf, sizeof buf);
      auto* ev = reinterpret_cast<fanotify_event_metadata*>(buf);
      for (; len > 0 && FAN_EVENT_OK(ev, len); ev = FAN_EVENT_NEXT(ev, len)) {
        // Opens made by this process are ignored. exchange makes the action run at most once. The
        // opener stays blocked while the action runs, because the response below is written only
        // after the action returns.
        if (ev->pid != ::getpid() && !fired_.exchange(true)) action_();
        // Every permission event must be answered; an unanswered one leaves the opening process
        // blocked.
        if (ev->mask & FAN_OPEN_PERM) {
          fanotify_response response{ev->fd, FAN_ALLOW};
          (void)!::write(fan_, &response, sizeof response);
        }
        if (ev->fd >= 0) ::close(ev->fd);
      }
    }
    // Stop only once no open is left waiting for an answer.
    if (fds[1].revents & POLLIN) {
      // After a stop request, the zero-timeout poll checks for events still waiting. The loop
      // returns only when none are left, so no opener stays blocked.
      struct pollfd pending = {fan_, POLLIN, 0};
      if (::poll(&pending, 1, 0) <= 0) return;
    }
  }
}

// ---- TmpfsMount ----

TmpfsMount::TmpfsMount(const std::string& folder, size_t bytes) : folder_(folder) {
  // The mount's own root is made 0755, and bytes caps the tmpfs size.
  std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    unavailable_ = "cannot mount a tmpfs on " + folder + ": " + std::strerror(errno);
    return;
  }
  // mounted_ is set only on success, so the destructor never unmounts something this object did
  // not mount.
  mounted_ = true;
}

TmpfsMount::~TmpfsMount() {
  // MNT_DETACH lets the unmount succeed even while files on the mount are still open.
  if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
}

// Writes and removes a probe file on the mount. If the file cannot be created at all, the result
// is also false.
bool TmpfsMount::keepsUserAttributes() const {
  std::string probe = folder_ + "/.xattr-probe";
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::fsetxattr(fd, "user.probe", "1", 1, 0) == 0;
  ::close(fd);
  ::unlink(probe.c_str());
  return ok;
}

namespace {

ProcessResult runSystemTool(const std::vector<std::string>& argv) {
  Command c;
  c.program = argv[0];
  c.argv = argv;
  // Each tool runs with this fixed PATH as its only environment variable.
  c.env = {{"PATH", "/usr/sbin:/sbin:/usr/bin:/bin"}};
  return runProcess(c);
}

}  // namespace

FailingDisk::FailingDisk(const std::string& folder, const std::string& backingFolder)
    : folder_(folder), backing_(backingFolder) {
  // Room for the file system's own metadata and a small bundle; the image itself is larger, so
  // the file system believes it has space the backing store cannot give.
  if (::mount("tmpfs", backing_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=48m,mode=0700") != 0) {
    unavailable_ = "cannot mount a tmpfs on " + backing_ + ": " + std::strerror(errno);
    return;
  }
  backingMounted_ = true;
  const std::string image = backing_ + "/disk.img";
  // The image is larger than the 48m backing tmpfs; it only uses space as blocks are written.
  ProcessResult r = runSystemTool({"/usr/bin/truncate", "-s", "256M", image});
  // Journal and inode tables written out now, while there is room, so that the file system's own
  // bookkeeping keeps working once the backing store is full: only new data fails to reach it.
  if (r.status == 0)
    r = runSystemTool({"/sbin/mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", image});
  if (r.status != 0) {
    unavailable_ = "cannot make an ext4 image: " + r.err;
    return;
  }
  r = runSystemTool({"/sbin/losetup", "--find", "--show", image});
  if (r.status != 0 || r.out.empty()) {
    unavailable_ = "no loop device here: " + r.err;
    return;
  }
  // losetup --show prints the device path; only its first line is kept.
  loop_ = r.out.substr(0, r.out.find('\n'));
  // With errors=continue, ext4 keeps running after I/O errors instead of remounting read-only.
  if (::mount(loop_.c_str(), folder_.c_str(), "ext4", MS_NOSUID | MS_NODEV | MS_NOATIME, "errors=continue") != 0) {
    unavailable_ = "cannot mount " + loop_ + " on " + folder_ + ": " + std::strerror(errno);
    return;
  }
  mounted_ = true;
  ::chmod(folder_.c_str(), 0755);
}

void FailingDisk::fail() {
  // syncfs writes everything so far out to the image while there is still room, so only later
  // writes fail.
  int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }
  // Fill what is left of the backing store.
  fd = ::open((backing_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::vector<char> block(1 << 20, 'f');
  // Writes 1 MiB blocks until a write returns no progress, which on the full tmpfs leaves no space
  // for the image to grow.
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  ::close(fd);
}

// Undoes the steps in reverse order: the ext4 mount, then the loop device, then the backing tmpfs.
FailingDisk::~FailingDisk() {
  if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  if (!loop_.empty()) runSystemTool({"/sbin/losetup", "--detach", loop_});
  if (backingMounted_) ::umount2(backing_.c_str(), MNT_DETACH);
}

}  // namespace qvtest
