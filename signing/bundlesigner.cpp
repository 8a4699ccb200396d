/*
 * Signs code on disk and reads back the seals that parents record. signCodeAt chooses by file
 * type. signBundle builds and writes a bundle's CodeResources, then signs its main executable.
 * sealOf reads a cdhash and designated requirement from code that is already signed. Nested code
 * reaches signCodeAt or sealOf again through the sealNested callback, so signing recurses
 * inside-out. Each signer returns sealOf of what it has just written.
 */
#include "signing/bundlesigner.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/dir.h"
#include "base/path.h"
#include "base/tree.h"
#include "base/xattr.h"
#include "codesign/bundle.h"
#include "codesign/requirement.h"
#include "codesign/source.h"
#include "codesign/staticcode.h"
#include "signing/resource_builder.h"

namespace qv::cs {

namespace {

std::string realPathOf(const std::string& p) {
  auto real = base::realPath(p);
  if (!real) failSys(real.error(), "cannot resolve " + p);
  return *real;
}

void removeTree(const std::string& path) {
  if (auto removed = base::removeTreeByPath(path); !removed) failSys(removed.error(), "cannot remove " + path);
}

// Old signature attributes on a file that is about to get a detached signature would be read
// before the files and mix two signatures.
void dropSignatureXattrs(const std::string& path) {
  // When the attributes cannot be listed, nothing is removed and no error is raised.
  auto names = base::listExtendedAttributes(path);
  if (!names) return;
  for (const std::string& name : *names) {
    // rfind at position 0 is a prefix test, so only attributes under this prefix are removed and
    // other user attributes stay.
    if (name.rfind("user.com.apple.cs.", 0) == 0 && ::removexattr(path.c_str(), name.c_str()) != 0)
      failErrno(errno, "cannot remove " + name);
  }
}

// The seal comes from the first slice, so slices must not be empty. That slice gives the cdhash,
// and also a certificate requirement when it has a chain and is not ad hoc.
CodeSeal sealFromSlices(const std::vector<SliceInfo>& slices) {
  CodeSeal seal;
  const SliceInfo& primary = slices.front();
  seal.cdhash = primary.cdhash;
  if (primary.adhoc() || primary.chain.empty()) {
    // An ad hoc requirement lists every 20-byte cdhash of every slice, so that any slice satisfies
    // it and not only the primary one.
    std::vector<Bytes> all;
    for (const auto& s : slices)
      for (const auto& h : s.cdhashes)
        if (h.size() == 20) all.push_back(h);  // CodeDirectories of unknown types have no cdhash
    seal.requirement = adhocDesignatedRequirement(all);
  } else {
    // The requirement uses the identifier and the last certificate of the primary slice's chain.
    seal.requirement = certificateDesignatedRequirement(primary.identifier, primary.chain.back());
  }
  return seal;
}

std::string bundleIdentifier(const Bundle& b) {
  // Example: Foo.app with no CFBundleIdentifier yields Foo. A name such as .hidden stays whole,
  // because the dot must be past position 0.
  if (auto id = infoString(b, "CFBundleIdentifier"); id && !id->empty()) return *id;
  std::string name = std::string(base::lastComponent(b.path));
  auto dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

bool isMachOFile(const std::string& path) {
  FileSource src(path);
  return isMachOCode(src);
}

}  // namespace

// A directory is validated through its bundle's main executable, with the Info.plist, signature
// folder and resource base passed so that detached components are found. A file is opened
// directly.
CodeSeal sealOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) failErrno(errno, "cannot examine " + path);
  if (S_ISDIR(st.st_mode)) {
    Bundle b = openBundle(path);
    RepOptions rep;
    if (!b.infoPlist.empty()) rep.infoPlistPath = b.infoPlist;
    rep.signatureDir = b.metaDir;
    rep.resourceBase = b.resourceBase;
    auto code = CodeFile::open(b.mainExecutable, rep);
    return sealFromSlices(code->validateSlices(true));
  }
  auto code = CodeFile::open(path);
  return sealFromSlices(code->validateSlices(true));
}

CodeSeal signCodeAt(const std::string& path, const BundleSignOptions& options) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) failErrno(errno, "cannot examine " + path);
  if (S_ISDIR(st.st_mode)) return signBundle(path, options);
  // A single file is identified by its own name. The bundle-only Info.plist and CodeResources
  // bindings are cleared, so options meant for a bundle do not carry over to it.
  SignOptions o = options.sign;
  o.identifier = std::string(base::lastComponent(path));
  o.infoPlist.reset();
  o.codeResources.reset();
  if (isMachOFile(path))
    signMachOFile(path, o);
  else
    signFileWithXattrs(path, o);
  // The seal is read back from disk, so it reflects what was written.
  return sealOf(path);
}

CodeSeal signBundle(const std::string& dir, const BundleSignOptions& options) {
  Bundle b = openBundle(dir);
  SignOptions o = options.sign;
  o.identifier = bundleIdentifier(b);

  // The old signature goes first, so that no stale component outlives the new one.
  removeTree(b.metaDir);

  ResourceBuild build;
  build.base = realPathOf(b.resourceBase);
  build.resourcesDirRel = b.resourcesDirRel;
  build.mainExecutableRel = b.mainExecutableRel;
  build.hashTypes = o.hashTypes;
  build.flat = b.layout == BundleLayout::flat;
  build.customRules2 = options.customRules2;
  build.writeV2 = options.writeV2;
  // Nested code never gets the editor; only the top bundle's CodeResources text is rewritten.
  BundleSignOptions nestedOptions = options;
  nestedOptions.editCodeResources = nullptr;
  // buildCodeResources calls this for each nested item. With deep, the item is signed recursively;
  // otherwise it must already be signed, and only its seal is read.
  build.sealNested = [&](const std::string& fullPath) {
    CodeSeal seal = options.deep ? signCodeAt(fullPath, nestedOptions) : sealOf(fullPath);
    return NestedSeal{seal.cdhash, seal.requirement};
  };
  Bytes codeResources = buildCodeResources(build);
  if (options.editCodeResources) codeResources = options.editCodeResources(std::move(codeResources));

  // An existing folder is tolerated through EEXIST.
  if (::mkdir(b.metaDir.c_str(), 0755) != 0 && errno != EEXIST) failErrno(errno, "cannot create " + b.metaDir);
  writeWholeFile(b.metaDir + "/CodeResources", codeResources);

  // The same bytes that were written to CodeResources are bound into the signature, so the file
  // and its hash agree.
  o.codeResources = codeResources;
  if (!b.infoPlist.empty()) o.infoPlist = loadInfoPlist(b);
  // Only an executable main that is Mach-O gets an embedded signature. Any other main file has its
  // old signature attributes dropped and gets detached components in the signature folder.
  if (b.mainKind == MainKind::executable && isMachOFile(b.mainExecutable)) {
    signMachOFile(b.mainExecutable, o);
  } else {
    dropSignatureXattrs(b.mainExecutable);
    signFileToDirectory(b.mainExecutable, b.metaDir, o);
  }
  return sealOf(dir);
}

}  // namespace qv::cs
