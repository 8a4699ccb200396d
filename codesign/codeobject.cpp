#include "codesign/codeobject.h"

#include <dirent.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <set>
#include <thread>

#include "codesign/blobs.h"
#include "codesign/bundle.h"
#include "codesign/bundle_layout.h"
#include "codesign/digest.h"
#include "codesign/proplist.h"
#include "codesign/requirement.h"
#include "codesign/resources.h"
#include "codesign/staticcode.h"

namespace qv::cs {

namespace {

struct PlistHolder {
  plist_t node = nullptr;
  ~PlistHolder() {
    if (node) plist_free(node);
  }
};

plist_t parsePlist(const uint8_t* data, size_t size) {
  if (size == 0 || size > UINT32_MAX) return nullptr;
  return parsePropertyList(std::span<const uint8_t>(data, size));
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::optional<std::string> realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

// The requirement a parent's seal places on nested code, checked in the core stage of each slice.
RequirementHook requirementHook(const Requirement& req) {
  const bool wantsEntitlements = req.text().find("entitlement") != std::string::npos;
  return [&req, wantsEntitlements](const SliceInfo& slice, CodeRep& rep) {
    RequirementContext ctx;
    ctx.identifier = slice.identifier;
    ctx.cdhash = slice.cdhash;
    ctx.chain = slice.chain;
    PlistHolder info, entitlements;
    if (auto bytes = rep.infoPlist()) {
      info.node = parsePlist(bytes->data(), bytes->size());
      if (info.node && plist_get_node_type(info.node) == PLIST_DICT) ctx.info = info.node;
    }
    // Only read when asked: reading a component decides where the signature is stored.
    if (wantsEntitlements) {
      if (auto blob = rep.component(5); blob && blob->size() > 8) {
        entitlements.node = parsePlist(blob->data() + 8, blob->size() - 8);
        if (entitlements.node && plist_get_node_type(entitlements.node) == PLIST_DICT) ctx.entitlements = entitlements.node;
      }
    }
    if (!req.evaluate(ctx)) fail(err::reqFailed, "nested code does not satisfy its seal's requirement");
  };
}

CoreOptions coreOptions(const ValidationOptions& options) {
  CoreOptions core;
  if (options.requirement) core.requirement = requirementHook(*options.requirement);
  core.now = options.now;
  core.threads = options.threads;
  return core;
}

void validateFile(const std::string& path, const ValidationOptions& options) {
  validateStandaloneFile(path, options.flags, coreOptions(options));
}

// Nested code of one bundle, validated from the resource walk (possibly on several threads).
bool validateNested(const std::string& fullPath, const std::string& requirementText, const ValidationOptions& parent) {
  std::optional<Requirement> req;
  try {
    req = Requirement::parse(requirementText);
  } catch (const CSError& e) {
    fail(err::resourcesInvalid, "nested seal requirement does not parse: " + std::string(e.what()));
  }
  ValidationOptions nested = parent;
  nested.requirement = &*req;
  nested.threads = 1;  // the parent's walk already runs nested items side by side
  try {
    validateCodeAt(fullPath, nested);
  } catch (const CSError& e) {
    if (e.code() == err::reqFailed) return false;
    throw;
  }
  // A framework's other versions must hold up to the same requirement.
  if ((parent.flags & kSecCSStrictValidate) && endsWith(fullPath, ".framework")) {
    const std::string versions = fullPath + "/Versions";
    struct stat st;
    if (::lstat(versions.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      auto current = realPath(versions + "/Current");
      std::vector<std::string> others;
      if (DIR* d = ::opendir(versions.c_str())) {
        while (dirent* e = ::readdir(d)) {
          std::string n = e->d_name;
          if (n == "." || n == ".." || n == "Current") continue;
          others.push_back(n);
        }
        ::closedir(d);
      }
      std::sort(others.begin(), others.end());
      for (const auto& n : others) {
        std::string p = versions + "/" + n;
        struct stat vst;
        if (::lstat(p.c_str(), &vst) != 0 || !S_ISDIR(vst.st_mode)) continue;
        if (current && realPath(p) == current) continue;
        try {
          validateCodeAt(p, nested);
        } catch (const CSError& e) {
          fail(err::badFrameworkVersion, "framework version " + n + " is invalid: " + e.detail());
        }
      }
    }
  }
  return true;
}

// The stage that binds and checks CodeResources (codesign.md 4.4).
void validateBundleResources(Bundle& bundle, const SliceInfo& primary, const ValidationOptions& options,
                             std::set<std::string>& used) {
  if (!primary.resourceSlotBound) fail(err::resourcesNotFound, "the signature does not seal the bundle's resources");
  used.insert("CodeResources");
  const std::string file = bundle.metaDir + "/CodeResources";
  std::optional<Bytes> bytes;
  {
    // Read like any other component: missing is "not found", other failures are errno codes.
    FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) {
      if (errno == ENOENT || errno == ENOTDIR) fail(err::resourceDirectoryFailed, "CodeResources is missing");
      fail(err::errnoBase + errno, "cannot open " + file);
    }
    Bytes data;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
    bool bad = std::ferror(f);
    std::fclose(f);
    if (bad) fail(err::errnoBase + EIO, "cannot read " + file);
    bytes = std::move(data);
  }
  if (Digest::of(primary.bestHashType, *bytes) != primary.resourceSlotHash)
    fail(err::resourceDirectoryFailed, "CodeResources does not match the signature");
  PlistHolder root;
  root.node = parsePlist(bytes->data(), bytes->size());
  if (!root.node || plist_get_node_type(root.node) != PLIST_DICT)
    fail(err::badDictionaryFormat, "CodeResources is not a property list dictionary");
  for (const char* key : {"rules", "files"}) {
    plist_t v = plist_dict_get_item(root.node, key);
    if (!v || plist_get_node_type(v) != PLIST_DICT) fail(err::resourcesNotFound, std::string("CodeResources lacks ") + key);
  }
  auto base = realPath(bundle.resourceBase);
  if (!base) fail(err::errnoBase + errno, "cannot resolve " + bundle.resourceBase);
  ResourceCheck check;
  check.base = *base;
  check.codeResources = root.node;
  check.hashTypes = primary.hashTypes;
  check.bestHashType = primary.bestHashType;
  check.mainExecutableRel = bundle.mainExecutableRel;
  check.resourcesDirRel = bundle.resourcesDirRel;
  check.strict = (options.flags & kSecCSStrictValidate) != 0;
  check.threads = options.threads;
  check.validateNested = [&options](const std::string& fullPath, const std::string& requirement) {
    return validateNested(fullPath, requirement, options);
  };
  validateResources(check);
}

// What the resources stage takes from the primary slice's best CodeDirectory.
struct ResourceKeys {
  SliceInfo info;  // only hashTypes, bestHashType, resourceSlotBound and resourceSlotHash are set
  // What a validation fetches from a detached signature: slot 0, the alternate CodeDirectories,
  // the special slots up to the best CD's count (bound or not), and the CMS unless ad hoc.
  uint32_t alternates = 0;
  uint32_t nSpecialSlots = 0;
  bool adhoc = false;
  bool matches(const SliceInfo& s) const {
    return s.hashTypes == info.hashTypes && s.bestHashType == info.bestHashType &&
           s.resourceSlotBound == info.resourceSlotBound && s.resourceSlotHash == info.resourceSlotHash;
  }
};

// Reads the primary slice's CodeDirectories without validating anything; nullopt whenever they
// are not plainly usable (the core stage will then say why).
std::optional<ResourceKeys> peekResourceKeys(const CodeFile& code) {
  try {
    auto rep = code.rep(0);
    std::vector<CodeDirectory> cds;
    auto first = rep->component(0);
    if (!first) return std::nullopt;
    cds.emplace_back(std::move(*first));
    for (uint32_t slot = 0x1000; slot <= 0x1004; ++slot) {
      auto alt = rep->component(slot);
      if (!alt) break;
      cds.emplace_back(std::move(*alt));
    }
    const CodeDirectory* best = nullptr;
    for (const auto& cd : cds) {
      cd.checkIntegrity();
      if (hashTypeRank(cd.hashType()) > 0 && (!best || hashTypeRank(cd.hashType()) > hashTypeRank(best->hashType())))
        best = &cd;
    }
    if (!best) return std::nullopt;
    ResourceKeys keys;
    keys.alternates = static_cast<uint32_t>(cds.size() - 1);
    keys.nSpecialSlots = best->nSpecialSlots();
    keys.adhoc = (best->flags() & 0x2) != 0;
    for (const auto& cd : cds) keys.info.hashTypes.push_back(cd.hashType());
    std::sort(keys.info.hashTypes.begin(), keys.info.hashTypes.end());
    keys.info.bestHashType = best->hashType();
    keys.info.resourceSlotBound = best->slotIsPresent(3);
    if (keys.info.resourceSlotBound) {
      auto h = best->specialSlot(3);
      if (!h) return std::nullopt;
      keys.info.resourceSlotHash.assign(h->begin(), h->end());
    }
    return keys;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Names of the _CodeSignature files a validation of a detached signature has read.
void addDetachedComponents(const Bundle& bundle, const ResourceKeys& keys, std::set<std::string>& used) {
  auto present = [&](uint32_t slot) {
    std::string name = componentName(slot);
    struct stat st;
    if (!name.empty() && ::lstat((bundle.metaDir + "/" + name).c_str(), &st) == 0) used.insert(name);
  };
  present(0);
  for (uint32_t i = 0; i < keys.alternates; ++i) present(0x1000 + i);
  for (uint32_t slot = 2; slot <= std::min<uint32_t>(keys.nSpecialSlots, 11); ++slot)
    if (slot != 3) present(slot);
  if (!keys.adhoc) present(0x10000);
}

}  // namespace

void validateBundle(const std::string& dir, const ValidationOptions& options) {
  Bundle bundle = openBundle(dir);
  const bool strict = (options.flags & kSecCSStrictValidate) != 0;

  RepOptions rep;
  if (!bundle.infoPlist.empty()) rep.infoPlistPath = bundle.infoPlist;
  rep.signatureDir = bundle.metaDir;
  rep.resourceBase = bundle.resourceBase;
  rep.useXattrs = true;
  auto code = CodeFile::open(bundle.mainExecutable, rep);

  // The Info.plist is loaded whenever slot 1 is examined; every bundle that gets as far as the
  // strict stage has had it examined, so its file type is noted here.
  if (!bundle.infoPlist.empty()) {
    struct stat st;
    if (::lstat(bundle.infoPlist.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) bundle.recorded.insert(err::regularFile);
  }

  // The resources stage only needs what the primary CodeDirectory says, so it runs while the core
  // stage hashes the main executable's pages. Core errors still come first: they are reported
  // whenever the core stage fails, whatever the resources stage found meanwhile.
  std::optional<ResourceKeys> early = peekResourceKeys(*code);
  std::vector<SliceInfo> slices;
  std::exception_ptr coreError;
  std::thread core;
  auto runCore = [&] {
    try {
      slices = code->validateSlices((options.flags & kSecCSCheckAllArchitectures) != 0, coreOptions(options));
    } catch (...) {
      coreError = std::current_exception();
    }
  };
  std::set<std::string> used;
  std::exception_ptr resourceError;
  auto runResources = [&] {
    try {
      validateBundleResources(bundle, early->info, options, used);
    } catch (...) {
      resourceError = std::current_exception();
    }
  };
  if (early && options.threads != 1) {
    core = std::thread(runCore);
    runResources();
    core.join();
  } else {
    // One thread asked for (nested code, whose parent already runs items side by side): the same
    // two stages in turn, skipping resources when the core stage has already decided the verdict.
    runCore();
    if (early && !coreError) runResources();
  }
  if (coreError) std::rethrow_exception(coreError);
  const SliceInfo& primary = slices.front();
  if (!early || !early->matches(primary)) {
    // Not known in advance (or, impossibly, known differently): the stage runs now, in order.
    used.clear();
    resourceError = nullptr;
    validateBundleResources(bundle, primary, options, used);
  }
  if (resourceError) std::rethrow_exception(resourceError);

  if (!strict) return;
  {
    // Was the signature read from the executable or from _CodeSignature?
    auto first = code->rep(0);
    bool embedded = false;
    if (code->isMachO()) {
      embedded = first->slice() && first->slice()->codeSignature.has_value();
    } else {
      XattrStore xattrs(bundle.mainExecutable);
      embedded = xattrs.get(componentName(0)).has_value();
    }
    if (!embedded && early) addDetachedComponents(bundle, *early, used);
  }
  checkMetaDirectory(bundle, used);
  throwRecordedErrors(bundle);
  code->validateStrict(primary);
}

std::optional<std::string> bundleOfMainExecutable(const std::string& path) {
  auto split = splitMainExecutablePath(path);
  if (!split) return std::nullopt;
  const std::string& bundle = split->bundle;
  try {
    Bundle b = openBundle(bundle);
    if (b.mainKind != MainKind::executable) return std::nullopt;
    auto exe = realPath(b.mainExecutable), self = realPath(path);
    if (exe && self && *exe == *self) return bundle;
  } catch (const CSError&) {
    // Not a bundle after all: the file stands alone.
  }
  return std::nullopt;
}

void validateCodeAt(const std::string& path, const ValidationOptions& options) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) fail(err::staticCodeNotFound, "no code at " + path);
    fail(err::errnoBase + errno, "cannot examine " + path + ": " + std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    validateBundle(path, options);
    return;
  }
  if (auto bundle = bundleOfMainExecutable(path)) {
    validateBundle(*bundle, options);
    return;
  }
  validateFile(path, options);
}

}  // namespace qv::cs
