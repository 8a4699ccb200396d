#include "bundlefix.h"

#include <fcntl.h>
#include <ftw.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace qvtest {

std::string infoPlistXml(const std::vector<std::pair<std::string, std::string>>& strings) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& [key, value] : strings) entries.emplace_back(key, plistString(value));
  return xmlPlist(entries);
}

int run(const std::vector<std::string>& argv, std::string* output) {
  Command c;
  c.program = findProgram(argv.at(0));
  c.argv = argv;
  c.env = currentEnvironment();
  ProcessResult r = runProcess(c);
  if (output) *output = r.out + r.err;
  return r.status;
}

namespace {
std::vector<std::string> g_walk;
int collect(const char* p, const struct stat*, int, struct FTW*) {
  g_walk.emplace_back(p);
  return 0;
}

bool isRegular(const std::string& p, off_t* size = nullptr) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (size) *size = st.st_size;
  return true;
}

bool replaceWithLink(const std::string& p, const std::string& target) {
  if (::unlink(p.c_str()) != 0) return false;
  return ::symlink(target.c_str(), p.c_str()) == 0;
}

void sealedLinks(plist_t files, const std::string& base, std::vector<std::pair<std::string, std::string>>& out) {
  if (!files || plist_get_node_type(files) != PLIST_DICT) return;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(files, &it);
  char* key = nullptr;
  plist_t val = nullptr;
  for (plist_dict_next_item(files, it, &key, &val); key; plist_dict_next_item(files, it, &key, &val)) {
    if (plist_get_node_type(val) == PLIST_DICT) {
      plist_t link = plist_dict_get_item(val, "symlink");
      if (link && plist_get_node_type(link) == PLIST_STRING) {
        char* t = nullptr;
        plist_get_string_val(link, &t);
        if (t) out.emplace_back(base + "/" + key, t);
        free(t);
      }
    }
    free(key);
    key = nullptr;
  }
  free(it);
}
}  // namespace

int restoreCorpusSymlinks(const std::string& root) {
  g_walk.clear();
  ::nftw(root.c_str(), collect, 16, FTW_PHYS);
  std::vector<std::string> walk = std::move(g_walk);
  std::vector<std::pair<std::string, std::string>> links;
  for (const auto& p : walk) {
    auto slash = p.find_last_of('/');
    std::string dir = p.substr(0, slash), name = p.substr(slash + 1);
    off_t size = 0;
    if (name == "CodeResources" && dir.size() > 15 && dir.compare(dir.size() - 15, 15, "/_CodeSignature") == 0) {
      std::string bytes = readFile(p);
      plist_t plist = nullptr;
      plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &plist);
      if (plist) {
        std::string base = dir.substr(0, dir.size() - 15);
        sealedLinks(plist_dict_get_item(plist, "files2"), base, links);
        sealedLinks(plist_dict_get_item(plist, "files"), base, links);
        plist_free(plist);
      }
      continue;
    }
    if (!isRegular(p, &size) || size == 0 || size > 255) continue;
    std::string content = readFile(p);
    if (content.find('\n') != std::string::npos || content.find('\0') != std::string::npos) continue;
    bool inFramework = dir.size() > 10 && dir.compare(dir.size() - 10, 10, ".framework") == 0;
    bool isCurrent = name == "Current" && dir.size() > 9 && dir.compare(dir.size() - 9, 9, "/Versions") == 0;
    if ((inFramework && content.rfind("Versions/", 0) == 0) || (isCurrent && content.find('/') == std::string::npos))
      links.emplace_back(p, content);
  }
  int restored = 0;
  std::set<std::string> done;
  for (const auto& [p, target] : links) {
    if (done.count(p) || !isRegular(p) || readFile(p) != target) continue;
    if (replaceWithLink(p, target)) {
      ++restored;
      done.insert(p);
    }
  }
  return restored;
}

std::string copyCorpusItem(const std::string& src, const std::string& dir) {
  std::string dst = dir + "/" + src.substr(src.find_last_of('/') + 1);
  if (run({"cp", "-a", src, dst}) != 0) throw std::runtime_error("cannot copy " + src);
  run({"chmod", "-R", "u+w", dst});
  restoreCorpusSymlinks(dst);
  return dst;
}

}  // namespace qvtest
