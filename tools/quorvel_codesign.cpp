// quorvel-codesign: shows, verifies and makes code signatures with the quorvel code-signature
// library. Standard output carries results only (text lines or one JSON object per line), so it
// pipes into other tools; messages go to standard error. Exit status: 0 when every path is valid
// (or was displayed), 1 when any is not, 2 for a usage error or an argument that cannot be read.
#include <malloc.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "unpack.h"
#include "codesign/describe.h"
#include "codesign/macho.h"
#include "codesign/requirement.h"
#include "signing/bundlesigner.h"
#include "signing/cms_sign.h"
#include "signing/signer.h"
#include "codesign/source.h"
#include "codesign/status.h"
#include "codesign/verify.h"

#ifndef QV_VERSION
#define QV_VERSION "0"
#endif

namespace {

using namespace qv::cs;
using Json = nlohmann::ordered_json;

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

constexpr int kExitInvalid = 1, kExitUsage = 2;

uint64_t parseNumber(const std::string& s, const std::string& what) {
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (s.empty() || *end || errno || s[0] == '-') throw UsageError("bad " + what + ": " + s);
  return v;
}

// "100", "64K", "512M", "8G".
uint64_t parseSize(const std::string& s) {
  if (s.empty()) throw UsageError("bad size: empty");
  uint64_t unit = 1;
  std::string digits = s;
  switch (std::toupper(static_cast<unsigned char>(s.back()))) {
    case 'K': unit = uint64_t(1) << 10; break;
    case 'M': unit = uint64_t(1) << 20; break;
    case 'G': unit = uint64_t(1) << 30; break;
    default: break;
  }
  if (unit != 1) digits.pop_back();
  uint64_t v = parseNumber(digits, "size");
  if (v > UINT64_MAX / unit) throw UsageError("size too large: " + s);
  return v * unit;
}

uint8_t parseHash(const std::string& name) {
  if (name == "sha1") return 1;
  if (name == "sha256") return 2;
  if (name == "sha256t" || name == "sha256-truncated") return 3;
  if (name == "sha384") return 4;
  throw UsageError("unknown hash type " + name + " (sha1, sha256, sha256t, sha384)");
}

uint32_t parseFlags(const std::string& text) {
  static const std::map<std::string, uint32_t> names{
      {"host", 0x1},        {"adhoc", 0x2},           {"hard", 0x100},        {"kill", 0x200},
      {"expires", 0x400},   {"restrict", 0x800},      {"enforcement", 0x1000}, {"library", 0x2000},
      {"runtime", 0x10000}, {"linker-signed", 0x20000}};
  uint32_t flags = 0;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) {
    if (auto it = names.find(item); it != names.end()) flags |= it->second;
    else flags |= uint32_t(parseNumber(item, "flags"));
  }
  return flags;
}

std::string isoTime(time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

Json timeOrNull(const std::optional<time_t>& t) { return t ? Json(isoTime(*t)) : Json(nullptr); }

// ---------------------------------------------------------------------------------------------
// Paths and archives

struct Target {
  std::string real;   // where the code lies on this machine
  std::string shown;  // how results name it: the path, or ARCHIVE!INNER
};

// What a command does with one code object; returns its exit status (0, 1).
using PathAction = std::function<int(const Target&, const std::string& archiveRoot)>;

// Runs the action for each path; archives are unpacked first and each item at their top level
// is checked on its own.
int forEachTarget(const std::vector<std::string>& paths, const qv::tool::ArchiveLimits& limits, const PathAction& act) {
  int status = 0;
  for (const std::string& p : paths) {
    if (!qv::tool::isArchivePath(p)) {
      status = std::max(status, act({p, p}, {}));
      // The verdict (-67068, 100000+errno) is reported like any other; the exit status says that
      // the argument itself could not be read.
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0) status = kExitUsage;
      continue;
    }
    try {
      qv::tool::ExtractedArchive x(p, limits);
      auto names = x.topLevel();
      if (names.empty()) {
        std::cerr << "quorvel-codesign: " << p << ": the archive holds no code\n";
        status = std::max(status, kExitInvalid);
      }
      for (const std::string& n : names) status = std::max(status, act({x.root() + "/" + n, p + "!" + n}, x.root()));
    } catch (const qv::tool::ArchiveError& e) {
      std::cerr << "quorvel-codesign: " << e.what() << "\n";
      status = std::max(status, e.unreadable ? kExitUsage : kExitInvalid);
    }
  }
  return status;
}

// A path under an unpacked archive, named as ARCHIVE!INNER.
std::string shownPath(const std::string& real, const Target& t) {
  if (real.compare(0, t.real.size(), t.real) == 0) return t.shown + real.substr(t.real.size());
  return real;
}

// ---------------------------------------------------------------------------------------------
// verify

struct VerifyArgs {
  std::vector<std::string> paths;
  std::optional<std::string> requirement;
  bool json = false, verbose = false;
  std::string archiveLimit;
};

int runVerify(const VerifyArgs& a, const qv::tool::ArchiveLimits& limits) {
  std::optional<Requirement> req;
  if (a.requirement) {
    try {
      req = Requirement::parse(*a.requirement);
    } catch (const CSError& e) {
      throw UsageError("invalid requirement: " + e.detail());
    }
  }
  return forEachTarget(a.paths, limits, [&](const Target& t, const std::string&) {
    ValidationOptions options;
    options.requirement = req ? &*req : nullptr;
    std::mutex mu;
    std::vector<std::tuple<std::string, OSStatus, std::string>> nested;
    if (a.verbose)
      options.nestedVerdict = [&](const std::string& path, OSStatus s, const std::string& detail) {
        std::lock_guard<std::mutex> lock(mu);
        nested.emplace_back(path, s, detail);
      };
    std::string detail;
    const OSStatus s = verifyCode(t.real, options, &detail);
    if (a.json) {
      Json j;
      j["path"] = t.shown;
      j["valid"] = s == err::ok;
      j["status"] = s;
      j["description"] = describeStatus(s);
      j["detail"] = s == err::ok ? Json(nullptr) : Json(detail);
      std::cout << j.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
    } else {
      std::cout << t.shown << ": " << (s == err::ok ? std::string("valid") : describeStatus(s)) << "\n";
    }
    std::cout.flush();
    if (a.verbose) {
      // Nested code is validated side by side; the report is in path order.
      std::sort(nested.begin(), nested.end());
      for (auto& [path, ns, nd] : nested)
        std::cerr << t.shown << ": nested " << shownPath(path, t) << ": "
                  << (ns == err::ok ? std::string("valid") : nd + " (" + std::to_string(ns) + ")") << "\n";
      if (s != err::ok) std::cerr << t.shown << ": " << (detail.empty() ? "no detail" : detail) << " (" << s << ")\n";
    }
    return s == err::ok ? 0 : kExitInvalid;
  });
}

// ---------------------------------------------------------------------------------------------
// display

struct DisplayArgs {
  std::vector<std::string> paths;
  bool json = false, entitlements = false, requirements = false;
  std::string archiveLimit;
};

std::string hexOf(const Bytes& b) { return toHex(b); }

std::string versionHex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

Json factsJson(const SignatureFacts& f, const Target& t) {
  const ArchitectureFacts& primary = f.primary();
  Json j;
  j["path"] = t.shown;
  j["identifier"] = primary.signed_() ? Json(primary.identifier) : Json(nullptr);
  j["format"] = f.format;
  j["mainExecutable"] = shownPath(f.mainExecutable, t);
  j["teamIdentifier"] = primary.teamID.empty() ? Json(nullptr) : Json(primary.teamID);
  Json archs = Json::array();
  for (const ArchitectureFacts& a : f.architectures) {
    Json x;
    x["cpu"] = a.cpu.empty() ? Json(nullptr) : Json(a.cpu);
    x["cdhash"] = a.signed_() ? Json(hexOf(a.cdhash20())) : Json(nullptr);
    Json cds = Json::array();
    for (const CodeDirectoryFacts& cd : a.codeDirectories) {
      Json c;
      c["version"] = "0x" + versionHex(cd.version);
      c["hashType"] = hashTypeName(cd.hashType);
      c["flags"] = codeDirectoryFlagList(cd.flags);
      c["pageSize"] = cd.pageSize;
      c["codeSlots"] = cd.codeSlots;
      c["specialSlots"] = cd.specialSlots;
      c["cdhash"] = cd.cdhash.empty() ? Json(nullptr) : Json(hexOf(cd.cdhash));
      cds.push_back(std::move(c));
    }
    x["codeDirectories"] = std::move(cds);
    x["signature"] = a.signature == SignatureKind::cms ? "cms" : a.signature == SignatureKind::adhoc ? "adhoc" : "none";
    x["authorities"] = a.authorities;
    x["signingTime"] = timeOrNull(a.signingTime);
    x["timestamp"] = timeOrNull(a.timestamp);
    x["entitlements"] = a.entitlementsXml ? Json(*a.entitlementsXml) : Json(nullptr);
    x["designatedRequirement"] = a.designatedRequirement ? Json(*a.designatedRequirement) : Json(nullptr);
    archs.push_back(std::move(x));
  }
  j["architectures"] = std::move(archs);
  if (f.sealedResources)
    j["sealedResources"] = {{"version", f.sealedResources->version},
                            {"rules", f.sealedResources->rules},
                            {"files", f.sealedResources->files}};
  else
    j["sealedResources"] = nullptr;
  j["notarizationTicket"] = f.notarizationTicket ? Json("stapled") : Json(nullptr);
  j["nested"] = f.nested;
  return j;
}

void printFacts(std::ostream& out, const SignatureFacts& f, const Target& t, const DisplayArgs& a) {
  const ArchitectureFacts& primary = f.primary();
  out << "Executable=" << shownPath(f.mainExecutable, t) << "\n";
  if (primary.signed_()) out << "Identifier=" << primary.identifier << "\n";
  out << "Format=" << f.format << "\n";
  for (const ArchitectureFacts& arch : f.architectures) {
    if (!arch.cpu.empty() && f.architectures.size() > 1) out << "Architecture=" << arch.cpu << "\n";
    if (!arch.signed_()) {
      out << "Signature=none\n";
      continue;
    }
    const CodeDirectoryFacts& best = arch.codeDirectories[arch.best];
    out << "CodeDirectory v=" << versionHex(best.version) << " size=" << best.size << " flags=0x" << versionHex(best.flags)
        << "(" << codeDirectoryFlagNames(best.flags) << ") hashes=" << best.codeSlots << "+" << best.specialSlots
        << " location=embedded\n";
    out << "Hash type=" << hashTypeName(best.hashType) << " size=" << unsigned(best.hashSize) << "\n";
    std::vector<const CodeDirectoryFacts*> byType;
    for (const CodeDirectoryFacts& cd : arch.codeDirectories) byType.push_back(&cd);
    std::sort(byType.begin(), byType.end(), [](auto* x, auto* y) { return x->hashType < y->hashType; });
    for (const CodeDirectoryFacts* cd : byType)
      if (cd->cdhash.size() >= 20)
        out << "CandidateCDHash " << hashTypeName(cd->hashType) << "=" << toHex(std::span(cd->cdhash).first(20)) << "\n";
    out << "CDHash=" << toHex(arch.cdhash20()) << "\n";
    if (arch.signature == SignatureKind::adhoc) out << "Signature=adhoc\n";
    else if (arch.signature == SignatureKind::cms) out << "Signature size=" << arch.signatureSize << "\n";
    else out << "Signature=none\n";
    for (const std::string& name : arch.authorities) out << "Authority=" << name << "\n";
    if (arch.timestamp) out << "Timestamp=" << isoTime(*arch.timestamp) << "\n";
    else if (arch.signingTime) out << "Signed Time=" << isoTime(*arch.signingTime) << "\n";
  }
  if (f.infoPlistEntries) out << "Info.plist entries=" << *f.infoPlistEntries << "\n";
  else out << "Info.plist=not bound\n";
  out << "TeamIdentifier=" << (primary.teamID.empty() ? std::string("not set") : primary.teamID) << "\n";
  if (f.sealedResources)
    out << "Sealed Resources version=" << f.sealedResources->version << " rules=" << f.sealedResources->rules
        << " files=" << f.sealedResources->files << "\n";
  else
    out << "Sealed Resources=none\n";
  if (f.notarizationTicket) out << "Notarization Ticket=stapled\n";
  if (primary.requirementSetSize)
    out << "Internal requirements count=" << primary.requirements.size() << " size=" << *primary.requirementSetSize << "\n";
  else
    out << "Internal requirements=none\n";
  if (primary.designatedRequirement)
    out << (primary.designatedImplicit ? "# designated => " : "designated => ") << *primary.designatedRequirement << "\n";
  if (a.requirements)
    for (const InternalRequirement& r : primary.requirements)
      if (r.type != reqtype::kDesignated) out << requirementTypeName(r.type) << " => " << r.text << "\n";
  if (a.entitlements && primary.entitlementsXml) {
    out << *primary.entitlementsXml;
    if (!primary.entitlementsXml->empty() && primary.entitlementsXml->back() != '\n') out << "\n";
  }
}

int runDisplay(const DisplayArgs& a, const qv::tool::ArchiveLimits& limits) {
  return forEachTarget(a.paths, limits, [&](const Target& t, const std::string&) {
    SignatureFacts facts;
    try {
      facts = describeCode(t.real);
    } catch (const std::exception& e) {
      std::string detail;
      OSStatus s = statusOf(e, &detail);
      std::cerr << "quorvel-codesign: " << t.shown << ": " << describeStatus(s) << "\n  " << detail << "\n";
      return kExitInvalid;
    }
    if (a.json) std::cout << factsJson(facts, t).dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
    else printFacts(std::cout, facts, t, a);
    std::cout.flush();
    if (!facts.isSigned()) {
      std::cerr << "quorvel-codesign: " << t.shown << ": " << describeStatus(err::unsigned_) << "\n";
      return kExitInvalid;
    }
    return 0;
  });
}

// ---------------------------------------------------------------------------------------------
// sign and universal

struct SignArgs {
  std::string path;
  std::vector<std::string> identity, tsa;
  std::string identifier, team, hashes, pageSize, flags, cdVersion, infoPlist, resources, requirements, entitlements,
      entitlementsDer, signatureDir, timestampTime, signingTime;
  bool xattr = false, deep = false, noSigningTime = false;
};

int runSign(const SignArgs& a) {
  SignOptions options;
  if (!a.hashes.empty()) {
    std::vector<uint8_t> types;
    std::stringstream ss(a.hashes);
    std::string h;
    while (std::getline(ss, h, ',')) types.push_back(parseHash(h));
    options.hashTypes = types;
  }
  if (!a.pageSize.empty()) {
    uint64_t n = parseNumber(a.pageSize, "page size");
    if (n == 0) options.pageSizeLog2 = 0;
    else if (n & (n - 1) || n < 2) throw UsageError("page size must be 0 or a power of two");
    else options.pageSizeLog2 = uint8_t(__builtin_ctzll(n));
  }
  if (!a.flags.empty()) options.flags = parseFlags(a.flags);
  if (!a.cdVersion.empty()) options.version = uint32_t(parseNumber(a.cdVersion, "version"));
  if (!a.timestampTime.empty()) options.cms.timestampTime = time_t(parseNumber(a.timestampTime, "time"));
  if (!a.signingTime.empty()) options.cms.signingTime = time_t(parseNumber(a.signingTime, "time"));
  options.cms.omitSigningTime = a.noSigningTime;
  options.teamID = a.team;
  options.identifier = a.identifier;
  if (options.identifier.empty()) {
    auto slash = a.path.find_last_of('/');
    options.identifier = slash == std::string::npos ? a.path : a.path.substr(slash + 1);
  }
  if (a.xattr && !a.signatureDir.empty()) throw UsageError("--xattr and --signature-dir exclude each other");
  if (!a.tsa.empty() && a.identity.empty()) throw UsageError("--timestamp-authority needs --identity");
  if (!a.infoPlist.empty()) options.infoPlist = readWholeFile(a.infoPlist);
  if (!a.resources.empty()) options.codeResources = readWholeFile(a.resources);
  if (!a.requirements.empty()) options.requirements = readWholeFile(a.requirements);
  if (!a.entitlements.empty()) options.entitlementsXML = readWholeFile(a.entitlements);
  if (!a.entitlementsDer.empty()) options.entitlementsDER = readWholeFile(a.entitlementsDer);
  std::optional<SigningIdentity> identity, tsa;
  if (!a.identity.empty()) {
    identity.emplace(loadSigningIdentity(a.identity[0], a.identity[1]));
    options.identity = &*identity;
  }
  if (!a.tsa.empty()) {
    tsa.emplace(loadSigningIdentity(a.tsa[0], a.tsa[1]));
    options.cms.timestampAuthority = &*tsa;
  }
  const char* adhoc = identity ? "" : " (ad hoc)";
  struct stat st {};
  if (::stat(a.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (a.xattr || !a.signatureDir.empty()) throw UsageError("--xattr and --signature-dir are for single files");
    BundleSignOptions bundle;
    bundle.sign = options;
    bundle.deep = a.deep;
    signBundle(a.path, bundle);
    std::cout << a.path << ": signed bundle" << adhoc << "\n";
    return 0;
  }
  bool isMachO = false;
  {
    FileSource src(a.path);
    isMachO = isMachOCode(src);
  }
  if (isMachO) {
    if (a.xattr || !a.signatureDir.empty()) throw UsageError("--xattr and --signature-dir are for non-Mach-O files");
    signMachOFile(a.path, options);
  } else if (!a.signatureDir.empty()) {
    signFileToDirectory(a.path, a.signatureDir, options);
  } else if (a.xattr) {
    signFileWithXattrs(a.path, options);
  } else {
    throw UsageError(a.path + " is not Mach-O: choose --xattr or --signature-dir DIR");
  }
  std::cout << a.path << ": signed" << adhoc << "\n";
  return 0;
}

int runUniversal(const std::string& out, const std::vector<std::string>& inputs) {
  std::vector<Bytes> thin;
  for (const std::string& p : inputs) thin.push_back(readWholeFile(p));
  writeWholeFile(out, makeUniversal(thin), 0755);
  std::cout << out << ": " << inputs.size() << " slice(s)\n";
  return 0;
}

const char* kDescription =
    "quorvel-codesign: shows and checks Apple code signatures on any machine, and makes them for tests.\n"
    "\n"
    "verify gives the strict verdict of the platform's static validation (all architectures, nested\n"
    "code, strict checks), offline: certificate revocation and notarization are not consulted.\n"
    "display shows what a signature says without hashing the code. Both accept .zip, .tar, .tar.gz,\n"
    ".tgz and .tar.xz archives and check each item at their top level as ARCHIVE!ITEM.\n"
    "\n"
    "Signatures it makes are NOT a replacement for Apple's codesign, nor for Apple's signing and\n"
    "notarisation: macOS Gatekeeper does not trust them.";

const char* kFooter =
    "Exit status: 0 when every path is valid (or was displayed), 1 when any is not, 2 for a usage\n"
    "error or an argument that cannot be read. Run 'quorvel-codesign COMMAND --help' for a command.";

}  // namespace

// Every command runs inside the handlers below; before them only the parser's set-up, fixed when
// the tool is built, and allocation can throw.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  // Signatures and page chunks are read into buffers of a few MiB, path after path. Served from
  // fresh mappings, every one of their pages is a fault on first touch, which costs more than
  // reading the signature; kept in the heap, they are reused.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  CLI::App app{kDescription, "quorvel-codesign"};
  app.set_version_flag("--version", "quorvel-codesign " QV_VERSION);
  app.require_subcommand(1, 1);
  app.footer(kFooter);

  qv::tool::ArchiveLimits limits;
  auto addArchiveLimit = [&](CLI::App* cmd, std::string& into) {
    cmd->add_option("--archive-limit", into,
                    "most bytes an archive may unpack to (default 8G; suffixes K, M, G)")
        ->type_name("SIZE");
  };

  VerifyArgs va;
  CLI::App* verify = app.add_subcommand("verify", "Check signatures strictly; one line (or JSON object) per path.");
  verify->add_flag("-v,--verbose", va.verbose,
                   "also report on standard error each nested code object checked, and the English detail of a failure");
  verify->add_option("-R,--requirement", va.requirement,
                     "each path must also satisfy this code requirement, e.g. "
                     "'anchor apple generic and certificate leaf[subject.OU] = \"ABCDE12345\"'")
      ->type_name("REQUIREMENT");
  verify->add_flag("--json", va.json, "one JSON object per path: path, valid, status, description, detail");
  addArchiveLimit(verify, va.archiveLimit);
  verify->add_option("paths", va.paths, "bundles, executables or archives")->required()->type_name("PATH");
  verify->footer("Example: quorvel-codesign verify --json -R 'anchor apple generic' Client.zip | jq .valid");

  DisplayArgs da;
  CLI::App* display = app.add_subcommand("display", "Show what each signature says, without hashing the code.");
  display->add_flag("--json", da.json, "one JSON object per path");
  display->add_flag("--entitlements", da.entitlements, "add the entitlements (XML)");
  display->add_flag("--requirements", da.requirements, "add every internal requirement as text");
  addArchiveLimit(display, da.archiveLimit);
  display->add_option("paths", da.paths, "bundles, executables or archives")->required()->type_name("PATH");
  display->footer("Example: quorvel-codesign display --json Client.app | jq -r '.architectures[].cdhash'");

  SignArgs sa;
  CLI::App* sign = app.add_subcommand(
      "sign",
      "Sign a file or a bundle (ad hoc unless --identity). A directory is signed as a bundle: nested code must\n"
      "already be signed (or --deep signs it first), CodeResources seals the resources, and the main executable\n"
      "carries the signature (embedded for Mach-O, as files in _CodeSignature for any other executable).");
  sign->add_option("--identity", sa.identity, "sign with this key and certificate chain (leaf first)")
      ->expected(2)
      ->type_name("KEY.pem CHAIN.pem");
  sign->add_option("--identifier", sa.identifier, "signing identifier (default: the file name)")->type_name("ID");
  sign->add_option("--team", sa.team, "team identifier")->type_name("TEAMID");
  sign->add_option("--hash", sa.hashes, "CodeDirectory hash types: sha1,sha256,sha256t,sha384 (default sha256)")
      ->type_name("LIST");
  sign->add_option("--page-size", sa.pageSize, "page size in bytes (power of two) or 0 for one hash over the whole file")
      ->type_name("N");
  sign->add_option("--flags", sa.flags, "CodeDirectory flags: a number or names (runtime,expires,...)")->type_name("FLAGS");
  sign->add_option("--cd-version", sa.cdVersion, "force the CodeDirectory version (e.g. 0x20400)")->type_name("V");
  sign->add_option("--info-plist", sa.infoPlist, "bind this Info.plist (special slot 1)")->type_name("FILE");
  sign->add_option("--resources", sa.resources, "bind this CodeResources (special slot 3)")->type_name("FILE");
  sign->add_option("--requirements", sa.requirements, "requirement-set blob to embed (default: empty set)")->type_name("FILE");
  sign->add_option("--entitlements", sa.entitlements, "XML entitlements plist")->type_name("FILE");
  sign->add_option("--entitlements-der", sa.entitlementsDer, "DER entitlements")->type_name("FILE");
  sign->add_flag("--xattr", sa.xattr, "non-Mach-O files: store the signature in user.com.apple.cs.* attributes");
  sign->add_option("--signature-dir", sa.signatureDir, "non-Mach-O files: store the signature as files in DIR")
      ->type_name("DIR");
  sign->add_option("--timestamp-authority", sa.tsa, "add a timestamp made by this authority")
      ->expected(2)
      ->type_name("KEY.pem CHAIN.pem");
  sign->add_option("--timestamp-time", sa.timestampTime, "time of the timestamp (seconds since 1970)")->type_name("T");
  sign->add_option("--signing-time", sa.signingTime, "signing time attribute (seconds since 1970)")->type_name("T");
  sign->add_flag("--deep", sa.deep, "bundles: sign every nested code object first (inside-out)");
  sign->add_flag("--no-signing-time", sa.noSigningTime, "omit the signing time attribute");
  sign->add_option("path", sa.path, "the file or bundle to sign")->required()->type_name("PATH");

  std::string universalOut;
  std::vector<std::string> universalIn;
  CLI::App* universal = app.add_subcommand("universal", "Combine thin Mach-O files into one universal file (like lipo).");
  universal->add_option("-o", universalOut, "the universal file to write")->required()->type_name("OUT");
  universal->add_option("thin", universalIn, "thin Mach-O files")->required()->type_name("THIN");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version: on standard output
    std::cerr << "quorvel-codesign: " << e.what() << "\n(run 'quorvel-codesign --help' for usage)\n";
    return kExitUsage;
  }

  try {
    if (*verify) {
      if (!va.archiveLimit.empty()) limits.maxBytes = parseSize(va.archiveLimit);
      return runVerify(va, limits);
    }
    if (*display) {
      if (!da.archiveLimit.empty()) limits.maxBytes = parseSize(da.archiveLimit);
      return runDisplay(da, limits);
    }
    if (*sign) return runSign(sa);
    if (*universal) return runUniversal(universalOut, universalIn);
    throw UsageError("missing command");
  } catch (const UsageError& e) {
    std::cerr << "quorvel-codesign: " << e.what() << "\n(run 'quorvel-codesign --help' for usage)\n";
    return kExitUsage;
  } catch (const CSError& e) {
    std::cerr << "quorvel-codesign: " << describeStatus(e.code()) << "\n  " << e.detail() << "\n";
    return kExitInvalid;
  } catch (const std::exception& e) {
    std::cerr << "quorvel-codesign: " << e.what() << "\n";
    return kExitInvalid;
  }
}
