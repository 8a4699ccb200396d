// Fixture builders shared by the unit and end-to-end tests: scratch trees, test bundles, processes
// (also as the unprivileged user "nobody"), the shared scratch system folder.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qvtest {

inline constexpr uid_t kNobody = 65534;

// ---- files ----

// A fresh folder under /tmp (mkdtemp), removed with everything in it when the object goes, whatever
// modes were left on the folders inside.
class ScratchDir {
 public:
  // mode is applied to the folder itself (mkdtemp makes it 0700; 0755 lets "nobody" in).
  explicit ScratchDir(mode_t mode = 0700);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Removes a tree without following links; opens up folders whose modes deny access first.
void removeTree(const std::string& path);
// Creates the folder and missing parents with the given mode (parents too).
void makeDirs(const std::string& path, mode_t mode = 0755);
// Writes `content` to `path` (never through a link there), creating missing parent folders (0755);
// `mode` applies to the file.
void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644);
// The one whole-file reader of the tests; std::runtime_error when the file cannot be read.
std::string readFile(const std::string& path);
std::vector<uint8_t> readFileBytes(const std::string& path);
void copyFileTo(const std::string& from, const std::string& to, mode_t mode);
// Changes one byte of an ELF program where the loaded program never looks: the middle of its
// ".comment" section (the compiler's note, not mapped at run time). The file's hash changes, what it
// does when run does not, wherever the build put its code and data. std::runtime_error when the file
// is not a 64-bit ELF file with such a section.
void flipUnloadedElfByte(const std::string& path);
// Creates missing parent folders (0755) first.
void makeSymlink(const std::string& target, const std::string& linkPath);
bool exists(const std::string& path);  // lstat succeeds
// A path inside the shared corpus, read in place. Test binaries get QV_CORPUS_DIR; the support
// library itself does not.
#ifdef QV_CORPUS_DIR
inline std::string corpusPath(const std::string& relative) { return std::string(QV_CORPUS_DIR) + "/" + relative; }
#endif
// chown -R (links themselves, not their targets).
void chownTree(const std::string& path, uid_t uid, gid_t gid);

// One line per item below root, sorted: relative path, type, mode, size, mtime, link target. Equal
// snapshots mean nothing was created, removed or changed.
std::string snapshot(const std::string& root);

// Whether every folder above `path` lets others search it, so "nobody" can reach it.
bool nobodyCanReach(const std::string& path);

// ---- plists and bundles ----

std::string xmlEscape(const std::string& text);
// "<string>text</string>"
std::string plistString(const std::string& text);
// An XML plist whose root dictionary holds the entries in order; values are raw XML.
std::string xmlPlist(const std::vector<std::pair<std::string, std::string>>& entries);

struct SampleApp {
  std::string bundleName = "Sample.app";  // folder name in the parent
  // CFBundleIdentifier; none leaves the key out.
  std::optional<std::string> identifier;
  // Raw XML of the CFBundleName value; none leaves the key out.
  std::optional<std::string> bundleNameXml = plistString("Sample");
  std::string executable = "Sample";  // CFBundleExecutable and the host's file name in Contents/MacOS
  // When set, written as Contents/Info.plist instead of the generated one.
  std::optional<std::string> rawInfoPlist;
  // Where the tool goes, relative to the bundle root (two folders down); empty: no tool.
  std::string toolRelativePath = "Contents/MacOS/quorvel-install";
  std::string hostProgram;  // path of the built test host
  std::string toolProgram;  // path of the built test tool
};

// Builds the bundle inside `parent` (folders 0755, programs 0755) and returns its path.
std::string makeSampleApp(const std::string& parent, const SampleApp& app);

// ---- processes ----

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct Command {
  // Every member has its default, so a command can name only what it sets.
  std::string program{};                     // what is executed
  std::vector<std::string> argv{};           // the whole argument vector, argv[0] included; empty: {program}
  bool emptyArgv = false;                    // run with argc == 0
  std::map<std::string, std::string> env{};  // the whole environment (sanitizer options are added)
  std::string cwd{};                         // empty: inherit
  bool asNobody = false;                     // through setpriv --reuid=65534 --regid=65534 --clear-groups
  std::optional<uid_t> asUser{};             // the same for another user and group id (need not exist)
};

// Runs to the end, capturing stdout and stderr.
ProcessResult runProcess(const Command& cmd);

// A process left running; killed and reaped when the object goes.
class BackgroundProcess {
 public:
  explicit BackgroundProcess(const Command& cmd);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  pid_t pid() const { return pid_; }
  // Waits until /proc/PID/exe names `exe` (the process has exec'd it). False if it died first.
  bool waitForExe(const std::string& exe) const;
  // Waits until the process has exited, without reaping it, so it stays a zombie.
  bool waitUntilZombie() const;
  // Whether it has exited (a zombie not yet reaped counts), without waiting or reaping.
  bool hasExited() const;
  // Reaps it; returns its status as ProcessResult::status does.
  int wait();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Runs `body` in a child process that has a mount namespace of its own, every mount in it private:
// what it mounts is seen by it and its children only, and goes with it. The body's result, or -1
// with *unavailable saying why no such namespace can be had here (no right to make one).
int inPrivateMountNamespace(const std::function<int()>& body, std::string* unavailable);

// A minimal environment: HOME as given and a PATH.
std::map<std::string, std::string> baseEnvironment(const std::string& home);
// This process's own environment.
std::map<std::string, std::string> currentEnvironment();
// Loads the shim library in front of the C library when the command runs (LD_PRELOAD). A sanitizer
// build wants its own runtime loaded first and stops otherwise; the shim only passes calls on, so
// that check is turned off for the run, the sanitizer's other options kept.
void preloadShim(Command& command, const std::string& library);
// The program's path: a name without "/" is looked up in this process's PATH; none found gives the
// name back (the run then fails with status 127).
std::string findProgram(const std::string& name);

// ---- the shared scratch system folder ----

// The sysroot of the test tool variant; its Applications folder is the tool's system folder.
// Reset (Applications removed) when made and when it goes.
class Sysroot {
 public:
  explicit Sysroot(std::string root);
  ~Sysroot();
  Sysroot(const Sysroot&) = delete;
  Sysroot& operator=(const Sysroot&) = delete;
  const std::string& root() const { return root_; }
  std::string applications() const { return root_ + "/Applications"; }
  void reset() const;

 private:
  std::string root_;
};

}  // namespace qvtest
