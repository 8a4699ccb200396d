// Shared fixture builders for the unit and end-to-end tests.
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "qvtest.h"

// The process's own environment block, walked by currentEnvironment.
extern char** environ;

namespace qvtest {

namespace {

// Reads errno when it throws, so it must be called straight after the failing call, before
// anything else can change errno.
[[noreturn]] void die(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// Removes one entry relative to the directory descriptor `parent` without following symlinks; a
// missing entry is a no-op and failures along the way are not reported. A directory is first made
// 0700 so a tree left read-only by a test can still be listed and emptied, and its names are all
// collected before recursing so no directory stream stays open during the descent.
void removeAt(int parent, const char* name) {
  struct stat st;
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    ::fchmodat(parent, name, 0700, 0);
    int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      std::vector<std::string> names;
      // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a
      // duplicate and fd stays open for the openat and unlinkat calls of the recursion.
      if (DIR* d = ::fdopendir(::dup(fd))) {
        while (auto* e = ::readdir(d))
          if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.emplace_back(e->d_name);
        ::closedir(d);
      }
      for (const auto& n : names) removeAt(fd, n.c_str());
      ::close(fd);
    }
    ::unlinkat(parent, name, AT_REMOVEDIR);
  } else {
    ::unlinkat(parent, name, 0);
  }
}

// Appends one line per entry below root, depth first, with paths relative to root. It uses lstat,
// so a symlinked directory is listed as a link and not entered; an entry that vanishes between
// readdir and lstat is skipped.
void snapshotInto(const std::string& root, const std::string& rel, std::vector<std::string>& lines) {
  std::string full = rel.empty() ? root : root + "/" + rel;
  DIR* d = ::opendir(full.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (auto* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.emplace_back(e->d_name);
  ::closedir(d);
  for (const auto& n : names) {
    std::string r = rel.empty() ? n : rel + "/" + n;
    std::string p = root + "/" + r;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) continue;
    std::ostringstream line;
    // A regular file gives a line like "a/f mode=100644 size=3 mtime=1700000000.5"; a directory's
    // size is always written as 0, so only its mode and mtime count.
    line << r << " mode=" << std::oct << st.st_mode << std::dec << " size=" << (S_ISDIR(st.st_mode) ? 0 : st.st_size)
         << " mtime=" << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
    if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      ssize_t k = ::readlink(p.c_str(), buf, sizeof buf);
      // readlink does not add a terminating NUL, so the returned length bounds the string; a
      // failed readlink leaves the target empty.
      line << " -> " << std::string(buf, k > 0 ? static_cast<size_t>(k) : 0);
    }
    lines.push_back(line.str());
    if (S_ISDIR(st.st_mode)) snapshotInto(root, r, lines);
  }
}

// Builds the child's envp from the command's map alone, so nothing else from the test's
// environment leaks in except the sanitizer options, and those only when the command does not set
// them itself. The map keeps the strings sorted by key.
std::vector<std::string> environmentStrings(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> all = env;
  // The sanitizer builds read their options from the environment; carry them through.
  for (const char* key : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(key); v && !all.count(key)) all[key] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

struct Launch {
  pid_t pid = -1;
  int outFd = -1;
  int errFd = -1;
};

// Forks and execs the command. With capture, the child's stdout and stderr go to pipes whose read
// ends are returned; without it, stdin and stdout go to /dev/null and stderr is inherited.
Launch launch(const Command& cmd, bool capture) {
  std::vector<std::string> args;
  std::string program = cmd.program;
  if (cmd.asNobody || cmd.asUser) {
    if (!cmd.argv.empty() && cmd.argv[0] != cmd.program)
      throw std::runtime_error("setpriv passes the program path as argv[0]; a custom argv[0] needs root");
    // asUser wins when both are set; asNobody alone uses kNobody.
    std::string id = std::to_string(cmd.asUser ? *cmd.asUser : kNobody);
    args = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--", cmd.program};
    for (size_t i = 1; i < cmd.argv.size(); ++i) args.push_back(cmd.argv[i]);
    program = "/usr/bin/setpriv";
  } else if (!cmd.emptyArgv) {
    // With emptyArgv and no user switch, args stays empty and the child gets an argv holding only
    // the null terminator.
    args = cmd.argv.empty() ? std::vector<std::string>{cmd.program} : cmd.argv;
  }
  // argvp and envp point into the strings of args and envs, so those vectors must outlive execve;
  // the child gets copies of them with the fork.
  std::vector<std::string> envs = environmentStrings(cmd.env);
  std::vector<char*> argvp, envp;
  for (auto& a : args) argvp.push_back(a.data());
  argvp.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  // Both pipes are close-on-exec, so the child keeps only the copies dup2 makes on descriptors 1
  // and 2, which dup2 does not mark close-on-exec.
  if (capture && (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)) die("pipe");
  int devnull = capture ? -1 : ::open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::signal(SIGPIPE, SIG_DFL);
    if (capture) {
      ::dup2(outPipe[1], 1);
      ::dup2(errPipe[1], 2);
    } else {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
    }
    // 126 reports a failed chdir and 127 a failed execve, so the two can be told apart from the
    // program's own exit codes.
    if (!cmd.cwd.empty() && ::chdir(cmd.cwd.c_str()) != 0) ::_exit(126);
    ::execve(program.c_str(), argvp.data(), envp.data());
    ::_exit(127);
  }
  Launch l;
  l.pid = pid;
  // The parent must drop its write ends, or the reads in runProcess would never see end-of-file.
  if (capture) {
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    l.outFd = outPipe[0];
    l.errFd = errPipe[0];
  } else {
    ::close(devnull);
  }
  return l;
}

// Maps a wait status the way a shell does: exit code 3 gives 3, death by SIGKILL (9) gives 137;
// anything else gives -1.
int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

// ---- files ----

ScratchDir::ScratchDir(mode_t mode) {
  char tmpl[] = "/tmp/qv-test-XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp");
  path_ = tmpl;
  // mkdtemp creates the directory as 0700; the requested mode is applied afterwards.
  if (::chmod(path_.c_str(), mode) != 0) die("chmod " + path_);
}

ScratchDir::~ScratchDir() { removeTree(path_); }

// Splits the path at its last slash and removes the last component through a descriptor on its
// parent: "/tmp/x" removes "x" in "/tmp", and "/x" uses "/" as the parent. An unopenable parent
// makes this a silent no-op.
void removeTree(const std::string& path) {
  std::string parent = path.substr(0, path.rfind('/'));
  std::string name = path.substr(path.rfind('/') + 1);
  int fd = ::open(parent.empty() ? "/" : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  removeAt(fd, name.c_str());
  ::close(fd);
}

// Creates every prefix that ends just before a '/' and then the whole path; "/a/b" tries "/a" and
// then "/a/b". Starting at index 1 skips the root's own slash. Directories that already exist keep
// their mode.
void makeDirs(const std::string& path, mode_t mode) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    std::string p = path.substr(0, i);
    if (::mkdir(p.c_str(), mode) == 0) {
      ::chmod(p.c_str(), mode);  // not narrowed by the umask
    } else if (errno != EEXIST) {
      die("mkdir " + p);
    }
  }
}

// slash > 0 keeps a file directly under "/" from asking for an empty directory name.
static void makeParentDirs(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) makeDirs(path.substr(0, slash));
}

void writeFile(const std::string& path, const std::string& content, mode_t mode) {
  makeParentDirs(path);
  // The file is created 0600 and given `mode` with fchmod only after its contents are written, so
  // the umask does not narrow the final mode; an existing file is truncated and gets the new mode
  // too. O_NOFOLLOW makes the open fail when the last component is a symlink.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) die("open " + path);
  size_t done = 0;
  // write may write fewer bytes than asked, so it loops until the whole content is out.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) die("write " + path);
    done += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<uint8_t> readFileBytes(const std::string& path) {
  std::string text = readFile(path);
  return {text.begin(), text.end()};
}

// Flips the lowest bit of the middle byte of the 64-bit ELF file's .comment section, which must
// not be SHF_ALLOC and so is not mapped into memory: the file's bytes change while the loaded
// program does not. For a section at offset 0x1000 with size 0x2b, the byte at 0x1015 is changed.
void flipUnloadedElfByte(const std::string& path) {
  std::vector<uint8_t> bytes = readFileBytes(path);
  auto fail = [&](const char* why) { throw std::runtime_error(path + ": " + why); };
  Elf64_Ehdr eh;
  if (bytes.size() < sizeof eh) fail("too short for an ELF header");
  std::memcpy(&eh, bytes.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64)
    fail("not a 64-bit ELF file");
  // Each section header is bounds-checked against the file before it is copied, and the entry size
  // must match Elf64_Shdr.
  auto section = [&](size_t i) {
    Elf64_Shdr sh;
    size_t at = eh.e_shoff + i * sizeof sh;
    if (eh.e_shentsize != sizeof sh || at + sizeof sh > bytes.size()) fail("section table out of bounds");
    std::memcpy(&sh, bytes.data() + at, sizeof sh);
    return sh;
  };
  // e_shstrndx names the section whose data holds the section names; each sh_name is an offset
  // into it.
  Elf64_Shdr names = section(eh.e_shstrndx);
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh = section(i);
    if (names.sh_offset + sh.sh_name >= bytes.size()) fail("section name out of bounds");
    const char* name = reinterpret_cast<const char*>(bytes.data() + names.sh_offset + sh.sh_name);
    // The length limit keeps the comparison inside the buffer; because the terminating NUL of
    // ".comment" takes part, a name such as ".comment.x" does not match.
    if (std::strncmp(name, ".comment", bytes.size() - names.sh_offset - sh.sh_name) != 0) continue;
    if ((sh.sh_flags & SHF_ALLOC) != 0 || sh.sh_size == 0 || sh.sh_offset + sh.sh_size > bytes.size())
      fail("unusable .comment section");
    bytes[sh.sh_offset + sh.sh_size / 2] ^= 1;
    std::string text(bytes.begin(), bytes.end());
    writeFile(path, text, 0755);
    return;
  }
  fail("no .comment section");
}

void copyFileTo(const std::string& from, const std::string& to, mode_t mode) { writeFile(to, readFile(from), mode); }

void makeSymlink(const std::string& target, const std::string& linkPath) {
  makeParentDirs(linkPath);
  if (::symlink(target.c_str(), linkPath.c_str()) != 0) die("symlink " + linkPath);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// lchown changes a symlink itself, never its target, and only real directories are descended into.
void chownTree(const std::string& path, uid_t uid, gid_t gid) {
  if (::lchown(path.c_str(), uid, gid) != 0) die("lchown " + path);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  DIR* d = ::opendir(path.c_str());
  if (!d) die("opendir " + path);
  std::vector<std::string> names;
  while (auto* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.emplace_back(e->d_name);
  ::closedir(d);
  for (const auto& n : names) chownTree(path + "/" + n, uid, gid);
}

// Sorting makes the text independent of readdir order, so two snapshots of the same tree compare
// equal as strings.
std::string snapshot(const std::string& root) {
  std::vector<std::string> lines;
  snapshotInto(root, "", lines);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Checks that every ancestor directory of path, up to and including "/", has the execute bit for
// others; the path itself is not checked. For "/a/b/c" it stats "/a/b", "/a" and "/". stat follows
// symlinks, and a failing stat counts as unreachable.
bool nobodyCanReach(const std::string& path) {
  std::string p = path;
  while (!p.empty()) {
    p = p.substr(0, p.rfind('/'));
    struct stat st;
    if (::stat(p.empty() ? "/" : p.c_str(), &st) != 0) return false;
    if (!(st.st_mode & S_IXOTH)) return false;
  }
  return true;
}

// ---- plists and bundles ----

std::string xmlEscape(const std::string& text) {
  // Only &, < and > are replaced; every other character, quotes included, is copied as is.
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string plistString(const std::string& text) { return "<string>" + xmlEscape(text) + "</string>"; }

// Keys are escaped, but each value is inserted verbatim as an XML element, so callers pass values
// already built by plistString or raw XML of their own.
std::string xmlPlist(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  for (const auto& [key, value] : entries) out += "\t<key>" + xmlEscape(key) + "</key>\n\t" + value + "\n";
  out += "</dict>\n</plist>\n";
  return out;
}

// A rawInfoPlist replaces the generated Info.plist entirely. Otherwise CFBundleIdentifier and
// CFBundleName are written only when given, CFBundleName as raw XML. The host is copied only when
// hostProgram is set, and the tool only when both its path and its program are set.
std::string makeSampleApp(const std::string& parent, const SampleApp& app) {
  std::string bundle = parent + "/" + app.bundleName;
  makeDirs(bundle + "/Contents/MacOS", 0755);
  std::string plist;
  if (app.rawInfoPlist) {
    plist = *app.rawInfoPlist;
  } else {
    std::vector<std::pair<std::string, std::string>> entries;
    if (app.identifier) entries.emplace_back("CFBundleIdentifier", plistString(*app.identifier));
    if (app.bundleNameXml) entries.emplace_back("CFBundleName", *app.bundleNameXml);
    entries.emplace_back("CFBundleExecutable", plistString(app.executable));
    entries.emplace_back("CFBundlePackageType", plistString("APPL"));
    plist = xmlPlist(entries);
  }
  writeFile(bundle + "/Contents/Info.plist", plist, 0644);
  if (!app.hostProgram.empty()) copyFileTo(app.hostProgram, bundle + "/Contents/MacOS/" + app.executable, 0755);
  if (!app.toolRelativePath.empty() && !app.toolProgram.empty()) {
    std::string tool = bundle + "/" + app.toolRelativePath;
    makeDirs(tool.substr(0, tool.rfind('/')), 0755);
    copyFileTo(app.toolProgram, tool, 0755);
  }
  return bundle;
}

// ---- processes ----

int inPrivateMountNamespace(const std::function<int()>& body, std::string* unavailable) {
  // Runs body in a forked child with its own mount namespace whose mounts are made recursively
  // private, so mounts made by body do not propagate outside it. If the child cannot set this up,
  // it writes the reason to the pipe, and the parent stores that text in *unavailable and returns
  // -1. Otherwise the child closes the write end before body runs, the parent's read sees
  // end-of-file, and the result is body's exit status (0–255) or 128 plus the signal number.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    std::string why;
    if (::unshare(CLONE_NEWNS) != 0)
      why = std::string("no mount namespace of its own here: ") + std::strerror(errno);
    else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      why = std::string("cannot make the mounts private: ") + std::strerror(errno);
    if (!why.empty()) {
      (void)!::write(report[1], why.data(), why.size());
      ::_exit(255);
    }
    ::close(report[1]);
    ::_exit(body());
  }
  ::close(report[1]);
  char buf[256];
  // One read is enough because the child writes its whole reason at once; a reason longer than 256
  // bytes would be cut short.
  ssize_t n = ::read(report[0], buf, sizeof buf);
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (n > 0) {
    *unavailable = std::string(buf, static_cast<size_t>(n));
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Drains stdout and stderr together with poll until both reach end-of-file, so a child filling one
// pipe never blocks while the other is read; only then is the child reaped.
ProcessResult runProcess(const Command& cmd) {
  Launch l = launch(cmd, true);
  ProcessResult r;
  struct pollfd fds[2] = {{l.outFd, POLLIN, 0}, {l.errFd, POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      die("poll");
    }
    for (int i = 0; i < 2; ++i) {
      // POLLHUP is included because a closed write end may be reported as a hang-up without
      // POLLIN; the read then returns 0 and the pipe is closed.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status;
  while (::waitpid(l.pid, &status, 0) < 0)
    if (errno != EINTR) die("waitpid");
  r.status = decodeStatus(status);
  return r;
}

// Output is not captured: stdin and stdout go to /dev/null and stderr is shared with the test.
BackgroundProcess::BackgroundProcess(const Command& cmd) { pid_ = launch(cmd, false).pid; }

// Kills and reaps a child that wait() has not reaped, so no process or zombie outlives the object.
BackgroundProcess::~BackgroundProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

// Polls /proc/PID/exe every 5 ms until it names exe, for example once the child has passed its own
// execve. It returns false if the process exits first, and loops on while neither happens.
bool BackgroundProcess::waitForExe(const std::string& exe) const {
  std::string link = "/proc/" + std::to_string(pid_) + "/exe";
  for (;;) {
    char buf[4096];
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    if (n > 0 && std::string(buf, static_cast<size_t>(n)) == exe) return true;
    // With WNOHANG, waitid also returns 0 when no child has exited and leaves si_pid at 0, so the
    // zeroed info and the pid check separate the two cases; WNOWAIT leaves the child to be reaped
    // later.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Blocks until the child exits, without reaping it, so its pid stays valid for later calls.
bool BackgroundProcess::waitUntilZombie() const {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0;
}

bool BackgroundProcess::hasExited() const {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

// reaped_ keeps the destructor from sending SIGKILL to a pid that may have been reused since.
int BackgroundProcess::wait() {
  int status;
  while (::waitpid(pid_, &status, 0) < 0)
    if (errno != EINTR) return -1;
  reaped_ = true;
  return decodeStatus(status);
}

// A minimal environment: HOME as given and a fixed PATH.
std::map<std::string, std::string> baseEnvironment(const std::string& home) {
  return {{"HOME", home}, {"PATH", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"}};
}

// ASan's check that its runtime comes first in the load order would reject a preloaded library, so
// the check is turned off, and any ASAN_OPTIONS already set are kept in front. Since the key is
// now set, environmentStrings leaves this value alone.
void preloadShim(Command& command, const std::string& library) {
  command.env["LD_PRELOAD"] = library;
  const char* asan = std::getenv("ASAN_OPTIONS");
  command.env["ASAN_OPTIONS"] = std::string(asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
}

// Entries without '=' are skipped; for a repeated name the first entry wins, because emplace does
// not overwrite.
std::map<std::string, std::string> currentEnvironment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    size_t eq = entry.find('=');
    if (eq != std::string::npos) env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

// A name with a slash, or an empty name, is returned unchanged. An empty PATH element means the
// current directory, so with PATH "a::b" it tries "a/x", "./x" and "b/x". If nothing matches, the
// bare name comes back.
std::string findProgram(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = (end > start ? dirs.substr(start, end - start) : ".") + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return name;
}

// ---- sysroot ----

Sysroot::Sysroot(std::string root) : root_(std::move(root)) { reset(); }

Sysroot::~Sysroot() { reset(); }

// Ensures root_ exists with mode 0755 and deletes the tree at applications(). It runs in both the
// constructor and the destructor, so each test starts and ends without that tree.
void Sysroot::reset() const {
  makeDirs(root_, 0755);
  ::chmod(root_.c_str(), 0755);
  removeTree(applications());
}

}  // namespace qvtest
