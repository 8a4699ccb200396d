// quorvel-codesign: verify and sign code signatures with the quorvel code-signature library.
//
// Commands are tables of options; a new option is one entry with its argument count and a
// function that stores its values.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sys/stat.h>

#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "codesign/signing/bundlesigner.h"
#include "codesign/cms.h"
#include "codesign/signing/cms_sign.h"
#include "codesign/macho.h"
#include "codesign/signing/signer.h"
#include "codesign/source.h"
#include "codesign/staticcode.h"
#include "codesign/status.h"

namespace {

using namespace qv::cs;

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Option {
  std::string name;
  int args;
  std::string help;
  std::function<void(const std::vector<std::string>&)> apply;
};

// Parses argv[from..] against the table; returns the remaining operands.
std::vector<std::string> parse(const std::vector<Option>& table, int argc, char** argv, int from) {
  std::vector<std::string> operands;
  for (int i = from; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      for (++i; i < argc; ++i) operands.push_back(argv[i]);
      break;
    }
    if (a.size() < 2 || a[0] != '-') {
      operands.push_back(a);
      continue;
    }
    std::string value;
    bool inlineValue = false;
    if (auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      inlineValue = true;
    }
    const Option* opt = nullptr;
    for (const Option& o : table)
      if (o.name == a) opt = &o;
    if (!opt) throw UsageError("unknown option " + a);
    std::vector<std::string> vals;
    if (inlineValue) {
      if (opt->args != 1) throw UsageError(a + " does not take '=value'");
      vals.push_back(value);
    } else {
      for (int k = 0; k < opt->args; ++k) {
        if (++i >= argc) throw UsageError(a + " needs " + std::to_string(opt->args) + " argument(s)");
        vals.push_back(argv[i]);
      }
    }
    opt->apply(vals);
  }
  return operands;
}

uint64_t parseNumber(const std::string& s, const std::string& what) {
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (s.empty() || *end || errno || s[0] == '-') throw UsageError("bad " + what + ": " + s);
  return v;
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


const char* kHelp =
    "usage: quorvel-codesign verify [-v] PATH...\n"
    "       quorvel-codesign sign [options] PATH\n"
    "       quorvel-codesign sign [--identity KEY.pem CHAIN.pem] [--deep] BUNDLE\n"
    "       quorvel-codesign universal -o OUT THIN...   (combine thin Mach-O files, like lipo)\n"
    "\n"
    "A developer tool for the quorvel code-signature library. It checks and makes Apple-format code\n"
    "signatures for tests and demonstrations. It is NOT a replacement for Apple's codesign, nor for\n"
    "Apple's signing and notarisation: signatures it makes are not trusted by macOS Gatekeeper.\n"
    "\n"
    "verify: strict static validation of all architectures and nested code; one line per path,\n"
    "  'PATH: valid' or 'PATH: <reason>'; exit status 0 only when every path is valid.\n"
    "  -v  also print the English detail of a failure to standard error.\n"
    "\n"
    "sign: a directory is signed as a bundle: nested code must already be signed (or --deep signs it\n"
    "  first), CodeResources seals the resources, and the main executable carries the signature\n"
    "  (embedded for Mach-O, as files in _CodeSignature for any other executable).\n"
    "\n"
    "sign options (ad hoc unless --identity is given):\n";

int verify(int argc, char** argv) {
  bool verbose = false;
  std::vector<Option> table{{"-v", 0, "print the detail of failures", [&](auto&) { verbose = true; }},
                            {"--verbose", 0, "same as -v", [&](auto&) { verbose = true; }}};
  std::vector<std::string> paths = parse(table, argc, argv, 2);
  if (paths.empty()) throw UsageError("verify needs at least one path");
  int status = 0;
  for (const std::string& p : paths) {
    std::string detail;
    OSStatus s = checkStaticValidity(p, kSecCSCheckAllArchitectures | kSecCSCheckNestedCode | kSecCSStrictValidate, &detail);
    if (s == err::ok) {
      std::cout << p << ": valid\n";
    } else {
      std::cout << p << ": " << describeStatus(s) << "\n";
      if (verbose) std::cerr << p << ": " << (detail.empty() ? "no detail" : detail) << " (" << s << ")\n";
      status = 1;
    }
  }
  std::cout.flush();
  return status;
}

struct SignRequest {
  SignOptions options;
  std::optional<std::pair<std::string, std::string>> identity, tsa;
  bool xattr = false;
  std::optional<std::string> signatureDir;
  std::vector<uint8_t> hashes;
  bool deep = false;
};

std::vector<Option> signTable(SignRequest& r) {
  return {
      {"--identity", 2, "KEY.pem CHAIN.pem  sign with this key and certificate chain (leaf first)",
       [&](auto& v) { r.identity = std::pair(v[0], v[1]); }},
      {"--identifier", 1, "ID  signing identifier (default: the file name)", [&](auto& v) { r.options.identifier = v[0]; }},
      {"--team", 1, "TEAMID  team identifier", [&](auto& v) { r.options.teamID = v[0]; }},
      {"--hash", 1, "LIST  CodeDirectory hash types: sha1,sha256,sha256t,sha384 (default sha256)",
       [&](auto& v) {
         std::stringstream ss(v[0]);
         std::string h;
         while (std::getline(ss, h, ',')) r.hashes.push_back(parseHash(h));
       }},
      {"--page-size", 1, "N  page size in bytes (power of two) or 0 for one hash over the whole file",
       [&](auto& v) {
         uint64_t n = parseNumber(v[0], "page size");
         if (n == 0) r.options.pageSizeLog2 = 0;
         else if (n & (n - 1) || n < 2) throw UsageError("page size must be 0 or a power of two");
         else r.options.pageSizeLog2 = uint8_t(__builtin_ctzll(n));
       }},
      {"--flags", 1, "FLAGS  CodeDirectory flags: a number or names (runtime,expires,...)",
       [&](auto& v) { r.options.flags = parseFlags(v[0]); }},
      {"--cd-version", 1, "V  force the CodeDirectory version (e.g. 0x20400)",
       [&](auto& v) { r.options.version = uint32_t(parseNumber(v[0], "version")); }},
      {"--info-plist", 1, "FILE  bind this Info.plist (special slot 1)", [&](auto& v) { r.options.infoPlist = readWholeFile(v[0]); }},
      {"--resources", 1, "FILE  bind this CodeResources (special slot 3)", [&](auto& v) { r.options.codeResources = readWholeFile(v[0]); }},
      {"--requirements", 1, "FILE  requirement-set blob to embed (default: empty set)",
       [&](auto& v) { r.options.requirements = readWholeFile(v[0]); }},
      {"--entitlements", 1, "FILE  XML entitlements plist", [&](auto& v) { r.options.entitlementsXML = readWholeFile(v[0]); }},
      {"--entitlements-der", 1, "FILE  DER entitlements", [&](auto& v) { r.options.entitlementsDER = readWholeFile(v[0]); }},
      {"--xattr", 0, "non-Mach-O files: store the signature in user.com.apple.cs.* attributes", [&](auto&) { r.xattr = true; }},
      {"--signature-dir", 1, "DIR  non-Mach-O files: store the signature as files in DIR", [&](auto& v) { r.signatureDir = v[0]; }},
      {"--timestamp-authority", 2, "KEY.pem CHAIN.pem  add a timestamp made by this authority",
       [&](auto& v) { r.tsa = std::pair(v[0], v[1]); }},
      {"--timestamp-time", 1, "T  time of the timestamp (seconds since 1970)",
       [&](auto& v) { r.options.cms.timestampTime = time_t(parseNumber(v[0], "time")); }},
      {"--signing-time", 1, "T  signing time attribute (seconds since 1970)",
       [&](auto& v) { r.options.cms.signingTime = time_t(parseNumber(v[0], "time")); }},
      {"--deep", 0, "bundles: sign every nested code object first (inside-out)", [&](auto&) { r.deep = true; }},
      {"--no-signing-time", 0, "omit the signing time attribute", [&](auto&) { r.options.cms.omitSigningTime = true; }},
  };
}

int sign(int argc, char** argv) {
  SignRequest r;
  std::vector<std::string> paths = parse(signTable(r), argc, argv, 2);
  if (paths.size() != 1) throw UsageError("sign takes exactly one path");
  const std::string& path = paths[0];
  if (!r.hashes.empty()) r.options.hashTypes = r.hashes;
  if (r.options.identifier.empty()) {
    auto slash = path.find_last_of('/');
    r.options.identifier = slash == std::string::npos ? path : path.substr(slash + 1);
  }
  if (r.xattr && r.signatureDir) throw UsageError("--xattr and --signature-dir exclude each other");
  std::optional<SigningIdentity> identity, tsa;
  if (r.identity) {
    identity.emplace(loadSigningIdentity(r.identity->first, r.identity->second));
    r.options.identity = &*identity;
  }
  if (r.tsa) {
    if (!r.identity) throw UsageError("--timestamp-authority needs --identity");
    tsa.emplace(loadSigningIdentity(r.tsa->first, r.tsa->second));
    r.options.cms.timestampAuthority = &*tsa;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (r.xattr || r.signatureDir) throw UsageError("--xattr and --signature-dir are for single files");
    BundleSignOptions bundle;
    bundle.sign = r.options;
    bundle.deep = r.deep;
    signBundle(path, bundle);
    std::cout << path << ": signed bundle" << (r.identity ? "" : " (ad hoc)") << "\n";
    return 0;
  }
  bool isMachO = false;
  {
    FileSource src(path);
    isMachO = isMachOCode(src);
  }
  if (isMachO) {
    if (r.xattr || r.signatureDir) throw UsageError("--xattr and --signature-dir are for non-Mach-O files");
    signMachOFile(path, r.options);
  } else if (r.signatureDir) {
    signFileToDirectory(path, *r.signatureDir, r.options);
  } else if (r.xattr) {
    signFileWithXattrs(path, r.options);
  } else {
    throw UsageError(path + " is not Mach-O: choose --xattr or --signature-dir DIR");
  }
  std::cout << path << ": signed" << (r.identity ? "" : " (ad hoc)") << "\n";
  return 0;
}

int universal(int argc, char** argv) {
  std::optional<std::string> out;
  std::vector<Option> table{{"-o", 1, "OUT  the universal file to write", [&](auto& v) { out = v[0]; }}};
  std::vector<std::string> inputs = parse(table, argc, argv, 2);
  if (!out || inputs.empty()) throw UsageError("universal needs -o OUT and at least one thin Mach-O file");
  std::vector<Bytes> thin;
  for (const std::string& p : inputs) thin.push_back(readWholeFile(p));
  writeWholeFile(*out, makeUniversal(thin), 0755);
  std::cout << *out << ": " << inputs.size() << " slice(s)\n";
  return 0;
}

void printHelp() {
  std::cout << kHelp;
  SignRequest dummy;
  for (const Option& o : signTable(dummy)) std::cout << "  " << o.name << " " << o.help << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc < 2) throw UsageError("missing command");
    std::string cmd = argv[1];
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
      printHelp();
      return 0;
    }
    if (cmd == "verify") return verify(argc, argv);
    if (cmd == "sign") return sign(argc, argv);
    if (cmd == "universal") return universal(argc, argv);
    throw UsageError("unknown command " + cmd);
  } catch (const UsageError& e) {
    std::cerr << "quorvel-codesign: " << e.what() << "\n(run 'quorvel-codesign --help' for usage)\n";
    return 2;
  } catch (const CSError& e) {
    std::cerr << "quorvel-codesign: " << describeStatus(e.code()) << "\n  " << e.detail() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "quorvel-codesign: " << e.what() << "\n";
    return 1;
  }
}
