#include "codesign/bundle.h"

#include <plist/plist.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/dir.h"
#include "base/file.h"
#include "base/link.h"
#include "base/path.h"
#include "codesign/macho.h"
#include "codesign/rep.h"
#include "codesign/source.h"

namespace qv::cs {

namespace {

using base::joinPath;

bool lstatOk(const std::string& p, struct stat* st) { return ::lstat(p.c_str(), st) == 0; }

bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

// The names in a folder, sorted byte-wise (following a link at the folder's own path, as opening a
// bundle does); empty with *error set when it cannot be listed.
std::vector<std::string> listDir(const std::string& dir, int* error = nullptr) {
  auto entries = base::listDirectory(dir, {.followLink = true});
  if (error) *error = entries ? 0 : entries.error().code;
  std::vector<std::string> names;
  if (!entries) return names;
  for (auto& entry : *entries) names.push_back(std::move(entry.name));
  return names;
}

std::optional<std::string> dictString(plist_t dict, const char* key) {
  if (!dict) return std::nullopt;
  plist_t v = plist_dict_get_item(dict, key);
  if (!v || plist_get_node_type(v) != PLIST_STRING) return std::nullopt;
  char* s = nullptr;
  plist_get_string_val(v, &s);
  if (!s) return std::nullopt;
  std::string out(s);
  free(s);
  return out;
}

// How the bundle directory lays out its support files, as the bundle loader classifies it.
struct Shape {
  BundleLayout layout = BundleLayout::flat;
  std::string supportDir;  // resource base
  std::string infoPlist;   // full path when an Info.plist entry exists
};

Shape classify(const std::string& dir) {
  Shape s;
  struct stat st;
  auto has = [&](const char* name) {
    std::string p = joinPath(dir, name);
    // A directory or a symlink (to anything) counts, as the bundle loader reads directory entries.
    return lstatOk(p, &st) && (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode));
  };
  bool framework = dir.ends_with(".framework");
  if (framework && has("Resources")) {
    s.layout = BundleLayout::shallowResources;
    s.supportDir = dir;
  } else if (has("Contents")) {
    s.layout = BundleLayout::deep;
    s.supportDir = joinPath(dir, "Contents");
  } else if (has("Resources")) {
    s.layout = BundleLayout::shallowResources;
    s.supportDir = dir;
  } else if (has("Support Files")) {
    s.layout = BundleLayout::legacy;
    s.supportDir = joinPath(dir, "Support Files");
  } else {
    s.layout = BundleLayout::flat;
    s.supportDir = dir;
  }
  std::string info = s.layout == BundleLayout::shallowResources ? joinPath(dir, "Resources/Info.plist")
                                                                : joinPath(s.supportDir, "Info.plist");
  if (lstatOk(info, &st) && !S_ISDIR(st.st_mode)) s.infoPlist = info;
  return s;
}

std::string resourcesDirFor(BundleLayout layout) {
  return layout == BundleLayout::flat ? std::string() : std::string("Resources/");
}

// The executable the bundle loader would find: NAME from the Info.plist (CFBundleExecutable, else
// NSExecutable), else the directory name without extension; searched in the layout's places.
// The file must exist (any non-directory entry, so a dangling link is still "found").
std::optional<std::string> findExecutable(const std::string& dir, const Shape& shape, plist_t info) {
  std::optional<std::string> name = dictString(info, "CFBundleExecutable");
  if (!name || name->empty()) name = dictString(info, "NSExecutable");
  if (!name || name->empty()) {
    std::string b(base::lastComponent(dir));
    auto dot = b.find_last_of('.');
    if (dot != std::string::npos && dot > 0) b.resize(dot);
    name = b;
  }
  if (name->empty() || name->find('\0') != std::string::npos) return std::nullopt;
  std::vector<std::string> candidates;
  switch (shape.layout) {
    case BundleLayout::deep:
      candidates = {joinPath(shape.supportDir, "MacOS/" + *name), joinPath(shape.supportDir, *name),
                    joinPath(dir, *name)};
      break;
    case BundleLayout::legacy:
      candidates = {joinPath(shape.supportDir, "MacOS/" + *name), joinPath(shape.supportDir, *name),
                    joinPath(dir, *name)};
      break;
    default:
      candidates = {joinPath(dir, "MacOS/" + *name), joinPath(dir, *name)};
      break;
  }
  // A FIFO, socket or device is not an executable: it counts as missing, like a folder (or a link
  // to one of those) does.
  auto notAnExecutable = [](mode_t mode) { return !S_ISREG(mode) && !S_ISLNK(mode); };
  struct stat st;
  for (const auto& c : candidates) {
    if (lstatOk(c, &st) && !notAnExecutable(st.st_mode)) {
      struct stat target;
      if (S_ISLNK(st.st_mode) && ::stat(c.c_str(), &target) == 0 && notAnExecutable(target.st_mode)) continue;
      return c;
    }
  }
  return std::nullopt;
}

bool isRegularNonExecutable(const struct stat& st) { return S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0; }

// An application's root holds its Contents folder and, next to it, only a few regular files the
// Finder and installers drop there; anything else is unsealed content.
void checkAppRoot(Bundle& b) {
  int e = 0;
  auto names = listDir(b.path, &e);
  if (e != 0) {
    b.recorded.insert(err::unsealedAppRoot);
    return;
  }
  static const std::set<std::string> allowed = {".LSOverride", ".DS_Store", "Icon\r", ".SoftwareDepot.tracking"};
  for (const auto& n : names) {
    struct stat st;
    if (!lstatOk(joinPath(b.path, n), &st)) {
      b.recorded.insert(err::unsealedAppRoot);
      continue;
    }
    if (n == "Contents") {
      if (!S_ISDIR(st.st_mode)) b.recorded.insert(err::unsealedAppRoot);
      continue;
    }
    if (allowed.count(n) && isRegularNonExecutable(st)) continue;
    b.recorded.insert(err::unsealedAppRoot);
  }
}

bool matches(const char* pattern, const std::string& text) {
  regex_t re;
  if (::regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB) != 0) return false;
  bool ok = ::regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
  ::regfree(&re);
  return ok;
}

std::optional<std::string> readLink(const std::string& p) {
  auto target = base::readSymbolicLink(p);
  if (!target) return std::nullopt;
  return target.releaseValue();
}

std::string stripDotSlash(std::string s) {
  while (s.rfind("./", 0) == 0) s.erase(0, 2);
  return s;
}

// The root of a versioned framework holds Versions (version folders and a Current link to one of
// them) and links into the current version only; anything else is unsealed content.
void checkFrameworkRoot(Bundle& b) {
  const std::string versions = joinPath(b.path, "Versions");
  struct stat st;
  bool ok = lstatOk(versions, &st) && S_ISDIR(st.st_mode);
  std::string current;
  if (ok) {
    bool hasVersionDir = false;
    bool hasCurrent = false;
    for (const auto& n : listDir(versions)) {
      struct stat est;
      std::string p = joinPath(versions, n);
      if (!lstatOk(p, &est)) {
        ok = false;
        continue;
      }
      if (n == "Current") {
        auto target = S_ISLNK(est.st_mode) ? readLink(p) : std::nullopt;
        if (target && matches("^(\\./)?(\\.\\.[^/]+|\\.?[^\\./][^/]*)$", *target)) {
          hasCurrent = true;
          current = stripDotSlash(*target);
        } else {
          ok = false;
        }
      } else if (S_ISDIR(est.st_mode)) {
        hasVersionDir = true;
      } else if (n == ".DS_Store" && isRegularNonExecutable(est)) {
        // Finder's leftovers are tolerated.
      } else {
        ok = false;
      }
    }
    ok = ok && hasVersionDir && hasCurrent;
  }
  b.currentVersion = current;
  for (const auto& n : listDir(b.path)) {
    if (n == "Versions") continue;
    std::string p = joinPath(b.path, n);
    struct stat est;
    if (!lstatOk(p, &est)) {
      ok = false;
      continue;
    }
    if (n == ".DS_Store" && isRegularNonExecutable(est)) continue;
    if (n == "module.map" && S_ISREG(est.st_mode)) continue;
    if (S_ISLNK(est.st_mode)) {
      auto target = readLink(p);
      if (target) {
        std::string t = stripDotSlash(*target);
        if (t == "Versions/Current/" + n) continue;
        if (!current.empty() && t == "Versions/" + current + "/" + n) continue;
      }
    }
    ok = false;
  }
  if (!ok) b.recorded.insert(err::unsealedFrameworkRoot);
}

// The top-level view of a framework and its current version must name the same files, or the
// bundle is ambiguous.
// [inferred] A file found through one view only counts as a difference.
void compareFrameworkFiles(Bundle& b, const std::optional<std::string>& top,
                           const std::optional<std::string>& inVersion) {
  if (!top && !inVersion) return;
  if (!top || !inVersion) {
    b.recorded.insert(err::ambiguousBundleFormat);
    return;
  }
  auto rt = base::realPath(*top);
  auto rv = base::realPath(*inVersion);
  if (!rt || !rv) fail(err::ambiguousBundleFormat, "cannot resolve framework file " + (!rt ? *top : *inVersion));
  if (*rt != *rv) b.recorded.insert(err::ambiguousBundleFormat);
}

// Whether the main executable is Mach-O code, by the same sniff that picks its representation.
bool sniffMachO(const std::string& path) {
  try {
    FileSource src(path);
    return isMachOCode(src);
  } catch (const CSError&) {
    return false;
  }
}

// An installer package keeps a single *.dist file among its resources.
std::optional<std::string> findDist(const Shape& shape) {
  std::string resources =
      shape.layout == BundleLayout::flat ? shape.supportDir : joinPath(shape.supportDir, "Resources");
  if (shape.layout == BundleLayout::shallowResources) resources = joinPath(shape.supportDir, "Resources");
  std::optional<std::string> found;
  for (const auto& n : listDir(resources)) {
    if (!n.ends_with(".dist") || n.size() == 5) continue;
    struct stat st;
    std::string p = joinPath(resources, n);
    if (!(::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode))) continue;
    if (found) return std::nullopt;  // several: ambiguous, no package
    found = p;
  }
  return found;
}

std::string relativeTo(const std::string& base, const std::string& full) {
  std::string prefix = base.back() == '/' ? base : base + "/";
  if (full.rfind(prefix, 0) == 0) return full.substr(prefix.size());
  return {};
}

std::string cleanDir(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace

std::string infoPlistPath(const std::string& dir) { return classify(cleanDir(dir)).infoPlist; }

bool isDirectoryPath(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> infoString(const Bundle& bundle, const char* key) {
  return dictString(static_cast<plist_t>(bundle.info.get()), key);
}

namespace {

// Where the bundle's own files begin: the bundle itself, or the current version of a versioned
// framework; the root checks of the layout found.
void findRoot(Bundle& b) {
  b.root = b.path;
  if (exists(joinPath(b.path, "Contents"))) {
    checkAppRoot(b);
  } else if (exists(joinPath(b.path, "Support Files"))) {
    // Obsolete layout: read as the loader classifies it, without root checks.
  } else if (exists(joinPath(b.path, "Versions/Current/."))) {
    auto current = base::realPath(joinPath(b.path, "Versions/Current/."));
    if (!current || !isDirectoryPath(*current)) fail(err::staticCodeNotFound, "current framework version unusable");
    b.versionsDir = joinPath(b.path, "Versions");
    b.root = *current;
    checkFrameworkRoot(b);
  }
}

// The file that carries the signature, in the order the loader looks: a web bundle's page, the
// executable, the Info.plist, an installer package's distribution.
void findMainFile(Bundle& b, const Shape& shape) {
  plist_t info = static_cast<plist_t>(b.info.get());
  std::optional<std::string> exe;
  if (info && plist_dict_get_item(info, "MainHTML")) {
    auto html = dictString(info, "MainHTML");
    if (!html) fail(err::badBundleFormat, "MainHTML is not a string");
    b.mainKind = MainKind::html;
    exe = joinPath(shape.supportDir, *html);
  } else if ((exe = findExecutable(b.root, shape, info))) {
    b.mainKind = MainKind::executable;
  } else if (!b.infoPlist.empty()) {
    b.mainKind = MainKind::infoPlist;
    exe = b.infoPlist;
  } else if ((exe = findDist(shape))) {
    b.mainKind = MainKind::dist;
  } else {
    fail(err::badBundleFormat, "no executable, Info.plist or installer package in " + b.path);
  }
  b.mainExecutable = *exe;
  b.mainExecutableRel = relativeTo(b.resourceBase, b.mainExecutable);
}

// The main executable must be a plain file; a link or anything else is noted for strict checks.
void checkMainFile(Bundle& b) {
  struct stat st;
  if (!lstatOk(b.mainExecutable, &st)) {
    failErrno(errno, "cannot open main executable " + b.mainExecutable);
  }
  if (!S_ISREG(st.st_mode)) b.recorded.insert(err::regularFile);
  {
    // Opened only to learn whether it can be; something other than a regular file is left to the
    // code file itself to refuse.
    auto opened = base::openRegularFile(b.mainExecutable);
    if (!opened && !opened.error().is(base::SysErrorKind::notRegularFile))
      failSys(opened.error(), "cannot open main executable " + b.mainExecutable);
  }
  b.mainIsMachO = b.mainKind == MainKind::executable && sniffMachO(b.mainExecutable);
}

// A versioned framework's top-level executable and Info.plist must be the current version's.
void compareVersionedTop(Bundle& b) {
  Shape top = classify(b.path);
  PlistPtr topInfo = loadInfoDictionary(top.infoPlist);
  auto topExe = findExecutable(b.path, top, static_cast<plist_t>(topInfo.get()));
  // The version directory's own executable, searched the same way as for the top level.
  auto versionExe = b.mainKind == MainKind::executable ? std::optional<std::string>(b.mainExecutable) : std::nullopt;
  compareFrameworkFiles(b, topExe, versionExe);
  compareFrameworkFiles(b, top.infoPlist.empty() ? std::nullopt : std::optional<std::string>(top.infoPlist),
                        b.infoPlist.empty() ? std::nullopt : std::optional<std::string>(b.infoPlist));
}

}  // namespace

Bundle openBundle(const std::string& dirIn) {
  Bundle b;
  b.path = cleanDir(dirIn);
  {
    int e = 0;
    listDir(b.path, &e);
    if (e == ENOENT) failReachingCode(e, "no such bundle " + b.path);
    if (e != 0) fail(err::badBundleFormat, "cannot read bundle directory " + b.path + ": " + std::strerror(e));
  }
  findRoot(b);
  const Shape shape = classify(b.root);
  b.layout = b.root != b.path ? BundleLayout::versionedFramework : shape.layout;
  b.resourceBase = shape.supportDir;
  b.resourcesDirRel = resourcesDirFor(shape.layout);
  b.infoPlist = shape.infoPlist;
  b.metaDir = joinPath(b.resourceBase, "_CodeSignature");
  b.info = loadInfoDictionary(b.infoPlist);
  findMainFile(b, shape);
  checkMainFile(b);
  if (b.layout == BundleLayout::versionedFramework) compareVersionedTop(b);
  return b;
}

std::optional<Bytes> loadInfoPlist(Bundle& b) {
  if (b.infoPlist.empty()) return std::nullopt;
  struct stat st;
  if (lstatOk(b.infoPlist, &st) && !S_ISREG(st.st_mode)) b.recorded.insert(err::regularFile);
  auto data = base::readFileWithMaxSize<Bytes>(b.infoPlist, kMaxInfoPlistSize);
  if (data) return data.releaseValue();
  const auto& e = data.error();
  if (e.is(base::SysErrorKind::notRegularFile) || e.is(base::SysErrorKind::tooLarge))
    fail(err::invalidSymlink, "cannot load " + b.infoPlist);
  failSys(e, "cannot read " + b.infoPlist);
}

void checkMetaDirectory(Bundle& b, const std::set<std::string>& used) {
  int e = 0;
  auto names = listDir(b.metaDir, &e);
  if (e == ENOENT || e == ENOTDIR) return;
  if (e != 0) failErrno(e, "cannot read " + b.metaDir);
  for (const auto& n : names) {
    struct stat st;
    std::string p = joinPath(b.metaDir, n);
    if (!lstatOk(p, &st) || !S_ISREG(st.st_mode))
      fail(err::unsealedAppRoot, "not a regular file in _CodeSignature: " + n);
    if (used.count(n)) continue;
    if (n == "CodeSignature" && st.st_size == 0) continue;
    b.recorded.insert(err::unsealedAppRoot);
  }
}

void throwRecordedErrors(const Bundle& b) {
  if (!b.recorded.empty())
    fail(*b.recorded.begin(), "bundle structure: strict validation error " + std::to_string(*b.recorded.begin()));
}

}  // namespace qv::cs
