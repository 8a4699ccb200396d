#include "bundlefix.h"

#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace qv::test {

ScratchDir::ScratchDir() {
  char tmpl[] = "/tmp/qv-test.XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

ScratchDir::~ScratchDir() { removeTree(path_); }

void makeDirs(const std::string& path) {
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    if (!cur.empty()) ::mkdir(cur.c_str(), 0755);
  }
}

void writeFile(const std::string& path, const std::string& content, unsigned mode) {
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) makeDirs(path.substr(0, slash));
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out << content;
  }
  ::chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void makeSymlink(const std::string& target, const std::string& linkPath) {
  auto slash = linkPath.find_last_of('/');
  if (slash != std::string::npos && slash > 0) makeDirs(linkPath.substr(0, slash));
  if (::symlink(target.c_str(), linkPath.c_str()) != 0) throw std::runtime_error("symlink failed: " + linkPath);
}

std::string infoPlistXml(const std::vector<std::pair<std::string, std::string>>& strings) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  for (const auto& [k, v] : strings) s += "\t<key>" + k + "</key>\n\t<string>" + v + "</string>\n";
  s += "</dict>\n</plist>\n";
  return s;
}

namespace {
int removeOne(const char* p, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_DNR || type == FTW_D || type == FTW_DP) ::chmod(p, 0700);
  (void)st;
  return ::remove(p) == 0 ? 0 : 0;
}
int makeWritable(const char* p, const struct stat*, int type, struct FTW*) {
  if (type == FTW_D || type == FTW_DNR) ::chmod(p, 0700);
  return 0;
}
}  // namespace

void removeTree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  ::nftw(path.c_str(), makeWritable, 16, FTW_PHYS);
  ::nftw(path.c_str(), removeOne, 16, FTW_PHYS | FTW_DEPTH);
}

int run(const std::vector<std::string>& argv, std::string* output, const std::vector<std::string>& env) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envStore;
  std::vector<char*> envp;
  if (!env.empty()) {
    envStore = env;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  int pipefd[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (output) {
    if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  }
  pid_t pid;
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), env.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (output) ::close(pipefd[1]);
  if (rc != 0) {
    if (output) ::close(pipefd[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  if (output) {
    output->clear();
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) output->append(buf, static_cast<size_t>(n));
    ::close(pipefd[0]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace qv::test
