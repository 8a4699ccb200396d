// sign and universal: signatures and universal files for tests and demonstrations.
#include <sys/stat.h>

#include <map>
#include <sstream>

#include "codesign/macho.h"
#include "codesign/source.h"
#include "commands.h"
#include "output.h"
#include "signing/bundlesigner.h"
#include "signing/cms_sign.h"
#include "signing/signer.h"

namespace qv::tool {

using namespace qv::cs;

namespace {

// Maps each accepted hash name to its hash-type code, with sha256-truncated an alias of sha256t;
// any other name is a usage error listing the choices.
uint8_t parseHash(const std::string& name) {
  if (name == "sha1") return 1;
  if (name == "sha256") return 2;
  if (name == "sha256t" || name == "sha256-truncated") return 3;
  if (name == "sha384") return 4;
  throw UsageError("unknown hash type " + name + " (sha1, sha256, sha256t, sha384)");
}

// Comma-separated flag names and numbers are ORed together: "runtime,kill" gives 0x10200. A piece
// that is no known name is handed to parseNumber.
uint32_t parseFlags(const std::string& text) {
  static const std::map<std::string, uint32_t> names{{"host", 0x1},           {"adhoc", 0x2},
                                                     {"hard", 0x100},         {"kill", 0x200},
                                                     {"expires", 0x400},      {"restrict", 0x800},
                                                     {"enforcement", 0x1000}, {"library", 0x2000},
                                                     {"runtime", 0x10000},    {"linker-signed", 0x20000}};
  uint32_t flags = 0;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) {
    if (auto it = names.find(item); it != names.end())
      flags |= it->second;
    else
      flags |= uint32_t(parseNumber(item, "flags"));
  }
  return flags;
}

// The options the command line gives, but for the identities, which the caller holds.
SignOptions optionsFrom(const SignArgs& a) {
  SignOptions options;
  // A list such as sha1,sha256 becomes the hash types in the order given.
  if (!a.hashes.empty()) {
    std::vector<uint8_t> types;
    std::stringstream ss(a.hashes);
    std::string h;
    while (std::getline(ss, h, ',')) types.push_back(parseHash(h));
    options.hashTypes = types;
  }
  if (!a.pageSize.empty()) {
    // A page size of 0 is kept as 0; otherwise it must be a power of two of at least 2 and is
    // stored as its log2, so 4096 gives 12 while 1 or 3000 is refused.
    uint64_t n = parseNumber(a.pageSize, "page size");
    if (n == 0)
      options.pageSizeLog2 = 0;
    else if (n & (n - 1) || n < 2)
      throw UsageError("page size must be 0 or a power of two");
    else
      options.pageSizeLog2 = uint8_t(__builtin_ctzll(n));
  }
  if (!a.flags.empty()) options.flags = parseFlags(a.flags);
  if (!a.cdVersion.empty()) options.version = uint32_t(parseNumber(a.cdVersion, "version"));
  if (!a.timestampTime.empty()) options.cms.timestampTime = time_t(parseNumber(a.timestampTime, "time"));
  if (!a.signingTime.empty()) options.cms.signingTime = time_t(parseNumber(a.signingTime, "time"));
  options.cms.omitSigningTime = a.noSigningTime;
  options.teamID = a.team;
  options.identifier = a.identifier;
  // Without an identifier, the last component of the path is used: /tmp/App.app gives App.app.
  if (options.identifier.empty()) {
    auto slash = a.path.find_last_of('/');
    options.identifier = slash == std::string::npos ? a.path : a.path.substr(slash + 1);
  }
  if (!a.infoPlist.empty()) options.infoPlist = readWholeFile(a.infoPlist);
  if (!a.resources.empty()) options.codeResources = readWholeFile(a.resources);
  if (!a.requirements.empty()) options.requirements = readWholeFile(a.requirements);
  if (!a.entitlements.empty()) options.entitlementsXML = readWholeFile(a.entitlements);
  if (!a.entitlementsDer.empty()) options.entitlementsDER = readWholeFile(a.entitlementsDer);
  return options;
}

// A single file: a Mach-O file carries its signature; any other file keeps it in extended
// attributes or in a folder of its own, as asked.
void signOneFile(const SignArgs& a, const SignOptions& options) {
  bool isMachO = false;
  {
    // The source lives only inside this block, so its lifetime ends before the file is signed.
    FileSource src(a.path);
    isMachO = isMachOCode(src);
  }
  if (isMachO) {
    // A Mach-O file embeds its signature, so the options for detached signatures are refused for
    // it.
    if (a.xattr || !a.signatureDir.empty()) throw UsageError("--xattr and --signature-dir are for non-Mach-O files");
    signMachOFile(a.path, options);
  } else if (!a.signatureDir.empty()) {
    signFileToDirectory(a.path, a.signatureDir, options);
  } else if (a.xattr) {
    signFileWithXattrs(a.path, options);
  } else {
    // A non-Mach-O file must be told where its signature goes; there is no default.
    throw UsageError(a.path + " is not Mach-O: choose --xattr or --signature-dir DIR");
  }
}

}  // namespace

// Option conflicts are checked before anything is read. The identity and timestamp authority are
// loaded into locals whose addresses the options hold, so those locals must outlive the signing
// calls below.
int runSign(const SignArgs& a) {
  if (a.xattr && !a.signatureDir.empty()) throw UsageError("--xattr and --signature-dir exclude each other");
  if (!a.tsa.empty() && a.identity.empty()) throw UsageError("--timestamp-authority needs --identity");
  SignOptions options = optionsFrom(a);
  std::optional<SigningIdentity> identity, tsa;
  if (!a.identity.empty()) {
    identity.emplace(loadSigningIdentity(a.identity[0], a.identity[1]));
    options.identity = &*identity;
  }
  if (!a.tsa.empty()) {
    tsa.emplace(loadSigningIdentity(a.tsa[0], a.tsa[1]));
    options.cms.timestampAuthority = &*tsa;
  }
  // Without an identity the signature is ad hoc, which the result line states.
  const char* adhoc = identity ? "" : " (ad hoc)";
  struct stat st {};
  // stat follows links, so a link to a folder is signed as a bundle; a path that cannot be stat'ed
  // goes on as a single file.
  if (::stat(a.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (a.xattr || !a.signatureDir.empty()) throw UsageError("--xattr and --signature-dir are for single files");
    BundleSignOptions bundle;
    bundle.sign = options;
    bundle.deep = a.deep;
    signBundle(a.path, bundle);
    writeOut(escapeText(a.path) + ": signed bundle" + adhoc + "\n");
    return 0;
  }
  signOneFile(a, options);
  writeOut(escapeText(a.path) + ": signed" + adhoc + "\n");
  return 0;
}

// Each input is read whole and joined into one universal file written with mode 0755; the count
// reported is the number of inputs.
int runUniversal(const UniversalArgs& a) {
  std::vector<Bytes> thin;
  for (const std::string& p : a.inputs) thin.push_back(readWholeFile(p));
  writeWholeFile(a.out, makeUniversal(thin), 0755);
  writeOut(escapeText(a.out) + ": " + std::to_string(a.inputs.size()) + " slice(s)\n");
  return 0;
}

}  // namespace qv::tool
