// A whole install (copy, verification, flush, swap) of a large synthetic bundle, next to `cp -a`
// and `cp -a` + `sync -f` of the same bundle in the same rounds; the tool's peak memory; a read of
// every file of the `cp -a` copy (cold where the copy is a clone); and, with --flush-methods, the
// ways of flushing a staged tree (syncfs of its file system, fsync of every file and folder).
//
//   bench_install [--rounds N] [--scratch DIR] [--flush-methods] [bench_gen_bundle options...]
//
// The bundle is bench_gen_bundle's, full size by default (--total-mb 500 --main-mb 120
// --frameworks 40 --resources 3000), made into this build's client: its identifier and name, and the
// tool two levels below the root, signed again. Rounds (default 3) run every contender in turn and
// the fastest run of each is reported (the flushes on shared disks are bimodal: fastest against
// fastest is the fair comparison). The tool variant built without its flush is timed as well.
// Everything happens in a scratch folder made under DIR (default /tmp; HOME points there too).
// The last lines are for scripts: "result NAME VALUE".
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_install: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

void makeDirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i)
    if (i == path.size() || path[i] == '/')
      if (::mkdir(path.substr(0, i).c_str(), 0755) != 0 && errno != EEXIST) die("mkdir " + path);
}

void writeText(const std::string& path, const std::string& text) {
  makeDirs(path.substr(0, path.rfind('/')));
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f || std::fputs(text.c_str(), f) < 0 || std::fclose(f) != 0) die("write " + path);
}

void copyFile(const std::string& from, const std::string& to) {
  std::string cmd = "cp '" + from + "' '" + to + "'";
  if (std::system(cmd.c_str()) != 0) die(cmd);
}

struct Run {
  double seconds = 0;
  long peakKiB = 0;
  int status = -1;
};

// Runs argv with HOME set, timing it and reading its peak memory from wait4.
Run run(const std::vector<std::string>& argv, const std::string& home) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::string homeVar = "HOME=" + home;
  std::vector<char*> env = {homeVar.data(), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  auto start = Clock::now();
  pid_t pid;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) die("spawn " + argv[0]);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) < 0) die("wait4");
  Run r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.peakKiB = usage.ru_maxrss;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

Run shell(const std::string& command, const std::string& home) { return run({"/bin/sh", "-c", command}, home); }

void must(const Run& r, const std::string& what) {
  if (r.status != 0) {
    std::fprintf(stderr, "bench_install: %s ended with status %d\n", what.c_str(), r.status);
    std::exit(1);
  }
}

// fsync of every file and folder below root, folders after their contents; optionally with
// write-back of every file started first, so the disk sees one stream rather than one per file.
void fsyncTree(const std::string& root, bool startWriteBackFirst) {
  std::vector<std::pair<std::string, bool>> items;  // path, is folder
  std::function<void(const std::string&)> walk = [&](const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) die("opendir " + dir);
    while (auto* e = ::readdir(d)) {
      if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
      std::string p = dir + "/" + e->d_name;
      struct stat st;
      if (::lstat(p.c_str(), &st) != 0) die("lstat " + p);
      if (S_ISDIR(st.st_mode))
        walk(p);
      else if (S_ISREG(st.st_mode))
        items.emplace_back(p, false);
    }
    ::closedir(d);
    items.emplace_back(dir, true);
  };
  walk(root);
  if (startWriteBackFirst)
    for (const auto& [p, folder] : items) {
      if (folder) continue;
      int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) die("open " + p);
      ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
      ::close(fd);
    }
  for (const auto& [p, folder] : items) {
    int fd = ::open(p.c_str(), (folder ? O_DIRECTORY : 0) | O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) die("fsync " + p);
    ::close(fd);
  }
}

double timed(const std::function<void()>& f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  bool flushMethods = false;
  std::string scratch = "/tmp";
  std::vector<std::string> generator = {QV_BENCH_GENERATOR};
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc)
      rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--scratch" && i + 1 < argc)
      scratch = argv[++i];
    else if (a == "--flush-methods")
      flushMethods = true;
    else
      break;
  }
  if (i < argc) {
    generator.insert(generator.end(), argv + i, argv + argc);
  } else {
    generator.insert(generator.end(),
                     {"--total-mb", "500", "--main-mb", "120", "--frameworks", "40", "--resources", "3000"});
  }

  std::string tmplText = scratch + "/qv-bench-install-XXXXXX";
  std::vector<char> tmpl(tmplText.begin(), tmplText.end());
  tmpl.push_back('\0');
  if (!::mkdtemp(tmpl.data())) die("mkdtemp in " + scratch);
  const std::string root = tmpl.data(), home = root + "/home", src = root + "/src/Sample.app", dst = root + "/dst";
  makeDirs(home);
  makeDirs(dst);

  // The generator's bundle, made into the client this build expects, with the tool beside its
  // main executable.
  generator.insert(generator.begin() + 1, root + "/gen");
  must(run(generator, home), "bench_gen_bundle");
  makeDirs(root + "/src");
  if (::rename((root + "/gen/Bench.app").c_str(), src.c_str()) != 0) die("rename");
  const std::string contents = src + "/Contents";
  writeText(contents + "/Info.plist",
            std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                        "<key>CFBundleIdentifier</key><string>") +
                QV_BENCH_BUNDLE_ID +
                "</string><key>CFBundleName</key><string>Sample</string>"
                "<key>CFBundleExecutable</key><string>Bench</string></dict></plist>\n");
  copyFile(QV_BENCH_TOOL, contents + "/MacOS/quorvel-install");
#ifdef QV_BENCH_TOOL_NO_FLUSH
  copyFile(QV_BENCH_TOOL_NO_FLUSH, contents + "/MacOS/quorvel-install-noflush");
  const bool haveNoFlush = true;
#else
  const bool haveNoFlush = false;
#endif
  Run signing = run({QV_BENCH_CODESIGN, "sign", "--deep", src}, home);
  must(signing, "signing");
  must(shell("du -sm '" + src + "' | cut -f1 > '" + root + "/size'", home), "du");
  FILE* f = std::fopen((root + "/size").c_str(), "r");
  long totalMiB = 0;
  if (!f || std::fscanf(f, "%ld", &totalMiB) != 1) die("size");
  std::fclose(f);
  std::string shape;
  for (size_t i = 2; i < generator.size(); ++i) shape += " " + generator[i];
  std::printf("bundle:%s, with the tool: %ld MiB; signed again in %.2f s\n", shape.c_str(), totalMiB, signing.seconds);

  const std::string installed = home + "/Applications/Sample.app";
  // Every contender starts from the same state: source in the page cache, nothing dirty.
  auto settle = [&] {
    must(shell("rm -rf '" + dst + "/Sample.app' '" + home + "/Applications'; find '" + src +
                   "' -type f -exec cat {} + > /dev/null; sync -f '" + root + "'",
               home),
         "settle");
  };

  // The tool refuses (status 10) while any process of a client with this identifier runs on the
  // machine, such as a test suite's; such a run is not a measurement, so it waits and runs again.
  auto runInstall = [&](const std::string& tool) {
    for (int attempt = 0;; ++attempt) {
      settle();
      Run r = run({tool}, home);
      if (r.status != 10 || attempt == 60) return r;
      if (attempt == 0)
        std::fprintf(stderr, "bench_install: an instance of the client is running elsewhere; waiting\n");
      ::sleep(2);
    }
  };

  std::map<std::string, std::vector<double>> times;
  long peakKiB = 0, peakKiBNoFlush = 0;
  for (int round = 0; round < rounds; ++round) {
    settle();
    times["cp -a"].push_back(run({"/bin/cp", "-a", src, dst + "/Sample.app"}, home).seconds);
    times["cp -a + sync -f"].push_back(times["cp -a"].back() + run({"/bin/sync", "-f", dst}, home).seconds);
    times["read every file of the cp -a copy"].push_back(
        shell("find '" + dst + "/Sample.app' -type f -exec cat {} + > /dev/null", home).seconds);

    Run install = runInstall(contents + "/MacOS/quorvel-install");
    must(install, "install");
    times["install"].push_back(install.seconds);
    peakKiB = std::max(peakKiB, install.peakKiB);

    if (haveNoFlush) {
      Run fast = runInstall(contents + "/MacOS/quorvel-install-noflush");
      must(fast, "install without flush");
      times["install, no flush"].push_back(fast.seconds);
      peakKiBNoFlush = std::max(peakKiBNoFlush, fast.peakKiB);
    }

    if (!flushMethods) continue;
    // The two ways to flush a freshly copied tree.
    settle();
    must(run({"/bin/cp", "-a", src, dst + "/Sample.app"}, home), "cp");
    times["flush: syncfs"].push_back(timed([&] {
      int fd = ::open(dst.c_str(), O_RDONLY | O_DIRECTORY);
      if (fd < 0 || ::syncfs(fd) != 0) die("syncfs");
      ::close(fd);
    }));
    settle();
    must(run({"/bin/cp", "-a", src, dst + "/Sample.app"}, home), "cp");
    times["flush: fsync each item"].push_back(timed([&] { fsyncTree(dst + "/Sample.app", false); }));
    settle();
    must(run({"/bin/cp", "-a", src, dst + "/Sample.app"}, home), "cp");
    times["flush: start write-back, then fsync each item"].push_back(
        timed([&] { fsyncTree(dst + "/Sample.app", true); }));
  }
  settle();

  for (const auto& [name, v] : times)
    std::printf("%-48s %7.3f s  (fastest of %zu)\n", name.c_str(), fastest(v), v.size());
  std::printf("tool peak memory: %.1f MiB", peakKiB / 1024.0);
  if (haveNoFlush) std::printf("; without flush: %.1f MiB", peakKiBNoFlush / 1024.0);
  std::printf("\n");
  std::printf("result install/cp-sync %.3f\n", fastest(times["install"]) / fastest(times["cp -a + sync -f"]));
  if (haveNoFlush)
    std::printf("result install-noflush/cp %.3f\n", fastest(times["install, no flush"]) / fastest(times["cp -a"]));
  std::printf("result peak-mib %.1f\n", std::max(peakKiB, peakKiBNoFlush) / 1024.0);
  must(shell("rm -rf '" + root + "'", home), "clean-up");
  return 0;
}
