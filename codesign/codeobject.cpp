#include "codesign/codeobject.h"

#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <set>

#include "base/dir.h"
#include "base/fd.h"
#include "base/file.h"
#include "base/workpool.h"
#include "codesign/blobs.h"
#include "codesign/bundle.h"
#include "codesign/bundle_layout.h"
#include "codesign/digest.h"
#include "codesign/diskimage.h"
#include "codesign/proplist.h"
#include "codesign/requirement.h"
#include "codesign/resource_directory.h"
#include "codesign/resources.h"
#include "codesign/staticcode.h"
#include "codesign/ticket.h"

namespace qv::cs {

namespace {

// The name reports give the code validated with these options.
std::string shownName(const std::string& path, const ValidationOptions& options) {
  return options.shownPath.empty() ? path : options.shownPath;
}

// The requirement a parent's seal places on nested code (or the caller's own), checked in the core
// stage of each slice.
RequirementHook requirementHook(const Requirement& req, const ValidationOptions& options) {
  const bool wantsEntitlements = req.asksForEntitlements();
  const bool wantsTicket = req.asksForTicket();
  Diagnostics* diagnostics = options.diagnostics;
  const std::string subcomponent = options.nested ? options.shownPath : std::string();
  return [&req, wantsEntitlements, wantsTicket, diagnostics, subcomponent](const SliceInfo& slice, CodeRep& rep) {
    RequirementContext ctx;
    ctx.identifier = slice.identifier;
    ctx.cdhash = slice.cdhash;
    ctx.chain = slice.chain;
    // The ticket stapled into the signature (disk images) or to the code's own bundle (one with a
    // Contents folder), read only when asked.
    const auto& base = rep.options().resourceBase;
    if (wantsTicket) {
      CodeHashes hashes;
      for (size_t n = 0; n < slice.hashTypes.size() && n < slice.cdhashes.size(); ++n)
        hashes.emplace_back(slice.hashTypes[n], slice.cdhashes[n]);
      if (auto ticket = rep.stapledTicket())
        ctx.notarized = checkTicketBytes(*ticket, {hashes}).notarized();
      else if (base && base->ends_with("/Contents"))
        ctx.notarized = checkTicketFile(stapledTicketPath(*base), {hashes}).notarized();
    }
    PlistPtr info, entitlements;
    if (auto bytes = rep.infoPlist()) {
      info = parseDictionary(*bytes);
      ctx.info = info.get();
    }
    // Only read when asked: reading a component decides where the signature is stored.
    if (wantsEntitlements) {
      if (auto blob = rep.component(slot::kEntitlements); blob && blob->size() > kBlobHeaderSize) {
        entitlements = parseDictionary(std::span<const uint8_t>(*blob).subspan(kBlobHeaderSize));
        ctx.entitlements = entitlements.get();
      }
    }
    if (req.evaluate(ctx)) return;
    std::optional<RequirementFailure> why = req.explain(ctx);
    std::string detail = "nested code does not satisfy its seal's requirement";
    if (why) {
      detail += "; failed clause: " + why->clause + (why->found.empty() ? "" : ", found " + why->found);
      if (diagnostics) diagnostics->requirementFailed({std::move(*why), subcomponent});
    }
    fail(err::reqFailed, detail);
  };
}

CoreOptions coreOptions(const ValidationOptions& options) {
  CoreOptions core;
  if (options.requirement) core.requirement = requirementHook(*options.requirement, options);
  core.now = options.now;
  core.threads = options.threads;
  return core;
}

void validateFile(const std::string& path, const ValidationOptions& options) {
  validateStandaloneFile(path, options.flags, coreOptions(options));
}

// Nested code of one bundle, validated from the resource walk (possibly on several threads).
bool validateNested(const std::string& fullPath, const std::string& shownPath, const std::string& requirementText,
                    const ValidationOptions& parent) {
  std::optional<Requirement> req;
  try {
    req = Requirement::parse(requirementText);
  } catch (const CSError& e) {
    fail(err::resourcesInvalid, "nested seal requirement does not parse: " + std::string(e.what()));
  }
  ValidationOptions nested = parent;
  nested.requirement = &*req;
  nested.threads = 1;  // the parent's walk already runs nested items side by side
  nested.shownPath = shownPath;
  nested.nested = true;
  try {
    validateCodeAt(fullPath, nested);
    if (parent.nestedVerdict) parent.nestedVerdict(shownPath, err::ok, {});
  } catch (const CSError& e) {
    if (parent.nestedVerdict) parent.nestedVerdict(shownPath, e.code(), e.detail());
    if (e.code() == err::reqFailed) return false;
    throw;
  }
  // A framework's other versions must hold up to the same requirement.
  if ((parent.flags & kSecCSStrictValidate) && fullPath.ends_with(".framework")) {
    const std::string versions = fullPath + "/Versions";
    struct stat st;
    if (::lstat(versions.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      auto current = base::realPath(versions + "/Current");
      auto entries = base::listDirectory(versions);
      // A version that cannot be listed cannot be shown to hold up: the walk stops here, as any
      // other folder of the bundle that cannot be read stops it.
      if (!entries) failSys(entries.error(), "cannot read directory " + versions);
      for (const auto& entry : *entries) {
        const std::string& n = entry.name;
        if (n == "Current") continue;
        std::string p = versions + "/" + n;
        struct stat vst;
        if (::lstat(p.c_str(), &vst) != 0 || !S_ISDIR(vst.st_mode)) continue;
        if (current) {
          auto real = base::realPath(p);
          if (real && *real == *current) continue;
        }
        try {
          nested.shownPath = shownPath + "/Versions/" + n;
          validateCodeAt(p, nested);
        } catch (const CSError& e) {
          fail(err::badFrameworkVersion, "framework version " + n + " is invalid: " + e.detail());
        }
      }
    }
  }
  return true;
}

constexpr size_t kResourceReadPiece = size_t(64) << 10;

// Reads the open file from its start, piece by piece, handing each to `piece` until it returns
// false; returns how many bytes were read, stopping once they are more than kMaxCodeResourcesSize.
template <class F>
uint64_t readPieces(int fd, const std::string& path, uint8_t* buffer, F&& piece) {
  uint64_t total = 0;
  for (;;) {
    const ssize_t n =
        base::retryOnEintr([&] { return ::pread(fd, buffer, kResourceReadPiece, static_cast<off_t>(total)); });
    if (n < 0) failErrno(errno, "cannot read " + path);
    if (n == 0) return total;
    total += uint64_t(n);
    if (total > kMaxCodeResourcesSize || !piece(std::span<const uint8_t>(buffer, size_t(n)))) return total;
  }
}

}  // namespace

// The file is read in pieces and never held whole. A sealed file is hashed and compared with its
// seal before anything of it is parsed, so one that does not match costs a read and no more; then
// it is read again, hashed again and parsed piece by piece, so that what is parsed is exactly what
// was sealed however the file changed in between. The reader refuses what is over its budget as
// malformed. Only when it gives up (a form plist writers do not produce) is the file read once
// more, whole, hashed again and parsed by libplist; that costs many times the file's size, so a
// larger file in such a form is refused.
ResourceDirectory readResourceDirectory(const std::string& path, const ResourceDirectorySeal* seal) {
  auto mismatch = [] { fail(err::resourceDirectoryFailed, "CodeResources does not match the signature"); };
  // Like any other component: missing (or not a regular file) is "not found", other failures are
  // errno codes.
  auto opened = base::openRegularFile(path);
  if (!opened) {
    const auto& e = opened.error();
    if (e.is(base::SysErrorKind::missing) || e.is(base::SysErrorKind::notRegularFile))
      fail(err::resourceDirectoryFailed, "CodeResources is missing");
    failSys(e, "cannot read " + path);
  }
  const base::ScopedFd fd = std::move(opened->fd);
  const struct stat st = opened->status;
  // Over the cap it is refused by its size, unread, as an unreadable seal.
  if (uint64_t(st.st_size) > kMaxCodeResourcesSize) mismatch();
  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kResourceReadPiece);
  std::optional<Digest> digest;
  if (seal) {
    digest.emplace(seal->hashType);
    const uint64_t total = readPieces(fd.get(), path, buffer.get(), [&](std::span<const uint8_t> piece) {
      digest->update(piece);
      return true;
    });
    if (total > kMaxCodeResourcesSize || digest->finish() != seal->digest) mismatch();
  }
  ResourceDirectoryReader reader;
  // Unsealed, the reading ends where the reader stops; sealed, the rest is still hashed, so that a
  // file changed since it was compared is named as such.
  const uint64_t total = readPieces(fd.get(), path, buffer.get(), [&](std::span<const uint8_t> piece) {
    if (digest) digest->update(piece);
    reader.feed(piece);
    return digest || !reader.stopped();
  });
  if (total > kMaxCodeResourcesSize || (digest && digest->finish() != seal->digest)) mismatch();
  if (reader.refusal() != ResourceDirectoryRefusal::none) fail(err::badDictionaryFormat, refusalText(reader.refusal()));
  if (auto dir = reader.finish()) return std::move(*dir);

  if (std::max(total, uint64_t(st.st_size)) > kMaxLibplistResourceDirectory)
    fail(err::badDictionaryFormat, "CodeResources is not plain XML, and too large to read in another form");
  std::optional<Bytes> bytes = readSignatureFile(path, kMaxLibplistResourceDirectory);
  if (!bytes) fail(err::resourceDirectoryFailed, "CodeResources is missing");
  if (seal && Digest::of(seal->hashType, *bytes) != seal->digest) mismatch();
  ResourceDirectoryRefusal refusal = ResourceDirectoryRefusal::none;
  auto dir = parseResourceDirectoryWithLibplist(*bytes, &refusal);
  if (!dir)
    fail(err::badDictionaryFormat, refusal != ResourceDirectoryRefusal::none
                                       ? refusalText(refusal)
                                       : std::string("CodeResources is not a property list dictionary"));
  return std::move(*dir);
}

namespace {

// The resource base under the name the caller gave the code (a framework's through
// Versions/<current>, as the walk itself reads the real current version).
std::string shownResourceBase(const Bundle& b, const ValidationOptions& options) {
  const std::string top = shownName(b.path, options);
  if (b.root != b.path && !b.currentVersion.empty() && b.resourceBase.starts_with(b.root))
    return top + "/Versions/" + b.currentVersion + b.resourceBase.substr(b.root.size());
  if (b.resourceBase.starts_with(b.path)) return top + b.resourceBase.substr(b.path.size());
  return b.resourceBase;
}

// The stage that binds CodeResources to the signature, then checks the resource base against it:
// the signature must seal it (slot 3), its bytes must hash to the sealed value, and it must be a
// dictionary with "rules" and "files".
void validateBundleResources(Bundle& bundle, const SliceInfo& primary, const ValidationOptions& options,
                             std::set<std::string>& used) {
  if (!primary.resourceSlotBound) fail(err::resourcesNotFound, "the signature does not seal the bundle's resources");
  used.insert(componentName(slot::kResourceDir));
  const ResourceDirectorySeal seal{primary.bestHashType, primary.resourceSlotHash};
  ResourceDirectory dir = readResourceDirectory(codeResourcesPath(bundle.resourceBase), &seal);
  if (plist_t rules = plist_dict_get_item(dir.others(), "rules"); !isType(rules, PLIST_DICT))
    fail(err::resourcesNotFound, "CodeResources lacks rules");
  if (dir.section(1) != ResourceDirectory::Section::dictionary)
    fail(err::resourcesNotFound, "CodeResources lacks files");
  auto resourceBase = base::realPath(bundle.resourceBase);
  if (!resourceBase) failSys(resourceBase.error(), "cannot resolve " + bundle.resourceBase);
  ResourceCheck check;
  check.base = *resourceBase;
  check.codeResources = &dir;
  check.hashTypes = primary.hashTypes;
  check.bestHashType = primary.bestHashType;
  check.mainExecutableRel = bundle.mainExecutableRel;
  check.resourcesDirRel = bundle.resourcesDirRel;
  check.strict = (options.flags & kSecCSStrictValidate) != 0;
  check.threads = options.threads;
  // Reports name the resource base as the caller named the code: the bundle's path as given, not
  // the real path the walk reads.
  const std::string shownBase = shownResourceBase(bundle, options);
  check.validateNested = [&options, shownBase, base = check.base](const std::string& fullPath,
                                                                  const std::string& requirement) {
    const std::string shown = fullPath.starts_with(base) ? shownBase + fullPath.substr(base.size()) : fullPath;
    return validateNested(fullPath, shown, requirement, options);
  };
  if (Diagnostics* d = options.diagnostics) {
    check.difference = [d, shownBase, subcomponent = options.nested ? options.shownPath : std::string()](
                           Difference::Kind kind, const std::string& rel) {
      d->difference({kind, shownBase + "/" + rel, subcomponent});
    };
  }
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
    auto first = rep->component(slot::kCodeDirectory);
    if (!first) return std::nullopt;
    cds.emplace_back(std::move(*first));
    for (uint32_t s = slot::kAlternateCD; s <= slot::kAlternateCDMax; ++s) {
      auto alt = rep->component(s);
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
    keys.adhoc = (best->flags() & cdflag::kAdhoc) != 0;
    for (const auto& cd : cds) keys.info.hashTypes.push_back(cd.hashType());
    std::sort(keys.info.hashTypes.begin(), keys.info.hashTypes.end());
    keys.info.bestHashType = best->hashType();
    keys.info.resourceSlotBound = best->slotIsPresent(slot::kResourceDir);
    if (keys.info.resourceSlotBound) {
      auto h = best->specialSlot(slot::kResourceDir);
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
  present(slot::kCodeDirectory);
  for (uint32_t i = 0; i < keys.alternates; ++i) present(slot::kAlternateCD + i);
  for (uint32_t k = slot::kRequirements; k <= std::min(keys.nSpecialSlots, slot::kMaxSpecial); ++k)
    if (k != slot::kResourceDir) present(k);
  if (!keys.adhoc) present(slot::kSignature);
}

// The bundle's main executable, its signature read from wherever the bundle keeps it.
std::unique_ptr<CodeFile> openBundleCode(Bundle& bundle) {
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
  return code;
}

// The core stage (every slice's CodeDirectory and pages) and the resources stage. The resources
// stage only needs what the primary CodeDirectory says, so it runs while the core stage hashes the
// main executable's pages. Core errors still come first: they are reported whenever the core stage
// fails, whatever the resources stage found meanwhile. Returns the slices; `used` gets the
// _CodeSignature files the resources stage read.
std::vector<SliceInfo> validateCoreAndResources(Bundle& bundle, const CodeFile& code,
                                                const std::optional<ResourceKeys>& early,
                                                const ValidationOptions& options, std::set<std::string>& used) {
  std::vector<SliceInfo> slices;
  bool coreDone = false;
  auto stage = [&](size_t index) {
    if (index == 0) {
      slices = code.validateSlices((options.flags & kSecCSCheckAllArchitectures) != 0, coreOptions(options));
      coreDone = true;
    } else {
      validateBundleResources(bundle, early->info, options, used);
    }
    return true;
  };
  // One thread asked for (nested code, whose parent already runs items side by side): the same two
  // stages in turn, skipping resources when the core stage has already decided the verdict.
  const unsigned stageThreads = options.threads == 1 ? 1 : 2;
  bool resourcesDone = false;
  try {
    (void)base::parallelFor(stageThreads, early ? 2 : 1, stage);
    resourcesDone = early.has_value();
  } catch (...) {
    // A resources failure found with keys that turn out not to be the primary's does not count:
    // the stage runs again below with the right ones.
    if (!coreDone || early->matches(slices.front())) throw;
  }
  if (!resourcesDone || !early->matches(slices.front())) {
    // Not known in advance (or, impossibly, known differently): the stage runs now, in order.
    used.clear();
    validateBundleResources(bundle, slices.front(), options, used);
  }
  return slices;
}

// Whether the signature was read from the executable itself rather than from _CodeSignature.
bool signatureIsEmbedded(const Bundle& bundle, const CodeFile& code) {
  auto first = code.rep(0);
  if (code.isMachO()) return first->slice() && first->slice()->codeSignature.has_value();
  XattrStore xattrs(bundle.mainExecutable);
  return xattrs.get(componentName(slot::kCodeDirectory)).has_value();
}

}  // namespace

void validateBundle(const std::string& dir, const ValidationOptions& options) {
  Bundle bundle = openBundle(dir);
  auto code = openBundleCode(bundle);
  const std::optional<ResourceKeys> early = peekResourceKeys(*code);
  std::set<std::string> used;
  const std::vector<SliceInfo> slices = validateCoreAndResources(bundle, *code, early, options, used);
  if ((options.flags & kSecCSStrictValidate) == 0) return;
  const bool embedded = signatureIsEmbedded(bundle, *code);
  if (!embedded && early) addDetachedComponents(bundle, *early, used);
  checkMetaDirectory(bundle, used);
  throwRecordedErrors(bundle);
  code->validateStrict(slices.front());
}

std::optional<std::string> bundleOfMainExecutable(const std::string& path) {
  // The candidate is the file's folder, or the bundle above Contents/MacOS.
  std::string dir;
  if (auto split = splitMainExecutablePath(path)) {
    dir = split->bundle;
  } else {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
      dir = ".";
    else if (slash == 0)
      dir = "/";
    else
      dir = path.substr(0, slash);
  }
  struct stat st;
  if (::stat((dir + "/Contents").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    // Without Contents any folder would do, so the folder must hold an Info.plist with something
    // in it; that is checked by size first so that an ordinary folder is never listed.
    const std::string info = infoPlistPath(dir);
    if (info.empty() || ::stat(info.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return std::nullopt;
  }
  try {
    Bundle b = openBundle(dir);
    if (b.mainKind != MainKind::executable) return std::nullopt;
    if (b.layout != BundleLayout::deep) {
      plist_t info = static_cast<plist_t>(b.info.get());
      if (!info || plist_get_node_type(info) != PLIST_DICT || plist_dict_get_size(info) == 0) return std::nullopt;
    }
    auto exe = base::realPath(b.mainExecutable), self = base::realPath(path);
    if (exe && self && *exe == *self) return dir;
  } catch (const CSError&) {
    // Not a bundle after all: the file stands alone.
  }
  return std::nullopt;
}

void validateCodeAt(const std::string& path, const ValidationOptions& options) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) failReachingCode(errno, "cannot find code object on disk: " + path);
  if (S_ISDIR(st.st_mode)) {
    validateBundle(path, options);
    return;
  }
  if (auto bundle = bundleOfMainExecutable(path)) {
    validateBundle(*bundle, options);
    return;
  }
  if (S_ISREG(st.st_mode) && isDiskImageFile(path)) {
    validateDiskImage(path, options.flags, coreOptions(options));
    return;
  }
  validateFile(path, options);
}

}  // namespace qv::cs
