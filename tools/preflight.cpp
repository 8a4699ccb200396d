/*
 * Checks every Mach-O file under a bundle or single file for what the notary service refuses, and
 * reports each problem as a PolicyFailure under kNotarizationRule. notarizationPreflight starts
 * walk, which collects regular files without following links, sorts them by shown path, hands each
 * Mach-O file to checkMachO, and unpacks archives so their members are walked too. checkMachO
 * joins two views of one file: the load-command facts of each slice from readSliceFacts, and the
 * per-architecture signature facts from describeCode, matched by CPU type. Problems gathers one
 * file's findings so that a single line names every architecture that shares a sentence and found
 * value.
 */
#include "preflight.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include "base/dir.h"
#include "base/path.h"
#include "cleanup.h"
#include "codesign/describe.h"
#include "codesign/macho.h"
#include "codesign/proplist.h"
#include "codesign/requirement.h"
#include "codesign/source.h"
#include "codesign/staticcode.h"
#include "codesign/status.h"
#include "codesign/verify.h"
#include "unpack.h"

namespace qv::tool {

using namespace qv::cs;

namespace {

// The hardened-runtime bit of the code directory flags, the same value the sign command's
// "runtime" flag name sets.
constexpr uint32_t kRuntimeFlag = 0x10000;
// Load command numbers of LC_BUILD_VERSION and LC_VERSION_MIN_MACOSX, the two records
// readSliceFacts takes versions from.
constexpr uint32_t kBuildVersion = 0x32, kVersionMinMacOS = 0x24;
constexpr uint32_t kPlatformMacOS = 1;
// Versions pack major, minor and patch into 16, 8 and 8 bits, so 10.9 is 0x000A0900; any smaller
// SDK value fails the check.
constexpr uint32_t kOldestSdk = (10u << 16) | (9u << 8);  // 10.9, as the load commands encode it
// Archives are opened only while depth is below this, so members up to four archives deep are
// checked; an archive found at depth 4 is not Mach-O and is passed over without a report.
constexpr int kMaxArchiveNesting = 4;

// The notary's own sentences, as its log words them.
constexpr const char* kNotSigned = "The binary is not signed.";
constexpr const char* kNotDeveloperId = "The binary is not signed with a valid Developer ID certificate.";
constexpr const char* kNoTimestamp = "The signature does not include a secure timestamp.";
constexpr const char* kOldSdk = "The binary uses an SDK older than the 10.9 SDK.";
constexpr const char* kGetTaskAllow = "The executable requests the com.apple.security.get-task-allow entitlement.";
constexpr const char* kNoRuntime = "The executable does not have the hardened runtime enabled.";
// Used both when a file's signature cannot be read at all and when the chain evaluation ends in an
// error other than an unmet requirement.
constexpr const char* kInvalid = "The signature of the binary is invalid.";

// Reads four bytes as little-endian and byte-swaps the result for a slice of the other byte order:
// bytes 01 00 00 00 give 1, or 0x01000000 when swapped.
uint32_t rd32(const uint8_t* p, bool swapped) {
  const uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  return swapped ? __builtin_bswap32(v) : v;
}

// If the load commands cannot be read, only CPU type, subtype and the executable flag are
// returned. The walk stops at the first command whose size is below 8 or runs past the bytes read,
// keeping whatever was found before it.
SliceFacts readSliceFacts(const ByteSource& src, const MachOSlice& s) {
  SliceFacts f;
  f.cputype = s.cputype;
  f.cpusubtype = s.cpusubtype;
  f.executable = s.filetype == macho::MH_EXECUTE;
  Bytes cmds;
  if (!src.readBytes(s.base + s.headerSize, s.sizeofcmds, cmds)) return f;
  size_t off = 0;
  for (uint32_t i = 0; i < s.ncmds && off + 8 <= cmds.size(); ++i) {
    const uint32_t cmd = rd32(&cmds[off], s.swapped), size = rd32(&cmds[off + 4], s.swapped);
    if (size < 8 || off + size > cmds.size()) break;
    // The build-version record holds platform, minimum OS and SDK at offsets 8, 12 and 16. It
    // overwrites values taken from an earlier version-min command, while a version-min command met
    // after it is ignored because platform is then set.
    if (cmd == kBuildVersion && size >= 24) {
      f.platform = rd32(&cmds[off + 8], s.swapped);
      f.minOS = rd32(&cmds[off + 12], s.swapped);
      f.sdk = rd32(&cmds[off + 16], s.swapped);
    } else if (cmd == kVersionMinMacOS && size >= 16 && !f.platform) {
      // The version-min command carries no platform field; its command kind alone says macOS.
      f.platform = kPlatformMacOS;
      f.minOS = rd32(&cmds[off + 8], s.swapped);
      f.sdk = rd32(&cmds[off + 12], s.swapped);
    }
    off += size;
  }
  return f;
}

}  // namespace

// Major from the top 16 bits, minor from the next byte, and patch only when nonzero: 0x000E0201
// gives "14.2.1" and 0x000A0900 gives "10.9".
std::string versionText(uint32_t v) {
  std::string out = std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 0xff);
  if (v & 0xff) out += "." + std::to_string(v & 0xff);
  return out;
}

std::string platformName(uint32_t platform) {
  static const char* const names[] = {"unknown", "macOS", "iOS", "tvOS", "watchOS", "bridgeOS", "Mac Catalyst",
                                      "iOS Simulator", "tvOS Simulator", "watchOS Simulator", "DriverKit"};
  // Numbers past the end of the table are shown as "platform N".
  return platform < std::size(names) ? names[platform] : "platform " + std::to_string(platform);
}

// A thin file is read as one slice spanning the whole file; a universal file gives one slice per
// architecture entry, each read at its own offset and size.
std::vector<SliceFacts> sliceFacts(const std::string& file) {
  FileSource src(file);
  const MachOFile container = readContainer(src);
  std::vector<SliceFacts> out;
  if (!container.universal) {
    out.push_back(readSliceFacts(src, readSlice(src, 0, src.size())));
    return out;
  }
  for (const FatArch& a : container.archs) out.push_back(readSliceFacts(src, readSlice(src, a.offset, a.size)));
  return out;
}

namespace {
// Problems of one file, grouped: one line per sentence and value, naming the architectures.
class Problems {
 public:
  // universal decides whether each emitted line is prefixed with the CPU names.
  Problems(std::string item, bool universal) : item_(std::move(item)), universal_(universal) {}
  // Keyed by sentence and found value, so slices with the same problem and value share one entry
  // whose CPU list grows: x86_64 then arm64 give "x86_64, arm64". The linear search in order_
  // keeps keys in first-seen order, which the map alone would sort away.
  void add(const std::string& cpu, const std::string& sentence, const std::string& found) {
    std::string& cpus = found_[{sentence, found}];
    if (!cpu.empty()) cpus += (cpus.empty() ? "" : ", ") + cpu;
    if (std::find(order_.begin(), order_.end(), std::make_pair(sentence, found)) == order_.end())
      order_.emplace_back(sentence, found);
  }
  // Emits one failure per key in first-seen order, as "cpus: sentence Found: value"; the CPU
  // prefix is dropped for a thin file or when no CPU name was recorded.
  void addTo(std::vector<PolicyFailure>& out) const {
    for (const auto& key : order_) {
      const std::string& cpus = found_.at(key);
      out.push_back({item_, kNotarizationRule,
                     (universal_ && !cpus.empty() ? cpus + ": " : std::string()) + key.first + " Found: " +
                         key.second});
    }
  }

 private:
  std::string item_;
  bool universal_;
  std::map<std::pair<std::string, std::string>, std::string> found_;
  std::vector<std::pair<std::string, std::string>> order_;
};

// Reports the get-task-allow entitlement unless the entitlements are absent, do not parse as a
// dictionary, lack the key, or hold boolean false; any non-boolean value counts as requesting it.
std::optional<std::string> getTaskAllow(const ArchitectureFacts& a) {
  if (!a.entitlementsXml) return std::nullopt;
  const std::string& xml = *a.entitlementsXml;
  PlistPtr dict = parseDictionary(std::span(reinterpret_cast<const uint8_t*>(xml.data()), xml.size()));
  if (!dict) return std::nullopt;
  plist_t value = plist_dict_get_item(dict.get(), "com.apple.security.get-task-allow");
  if (!value || (isType(value, PLIST_BOOLEAN) && !isTrue(value))) return std::nullopt;
  return isType(value, PLIST_BOOLEAN) ? std::string("true") : std::string("a value that is not false");
}

// Parsed once on first use and kept for the process, so the address placed in validation options
// stays valid.
const Requirement& developerIdRequirement() {
  static const Requirement r =
      Requirement::parse("anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] and "
                         "certificate leaf[field.1.2.840.113635.100.6.1.13]");
  return r;
}

// Any exception while reading slices or describing the signature yields a single invalid-signature
// line for the file carrying the status detail, and no other check runs.
void checkMachO(const std::string& file, const std::string& item, std::vector<PolicyFailure>& out) {
  std::vector<SliceFacts> slices;
  SignatureFacts facts;
  try {
    slices = sliceFacts(file);
    facts = describeCode(file);
  } catch (const std::exception& e) {
    std::string detail;
    statusOf(e, &detail);
    out.push_back({item, kNotarizationRule, std::string(kInvalid) + " Found: " + detail});
    return;
  }
  Problems problems(item, slices.size() > 1);
  // The chain is judged once for the file, by the platform's own evaluation of the requirement.
  std::optional<std::string> chain;
  // chain stays empty when no architecture has a CMS signature or the requirement is met; it
  // becomes an empty string when the requirement fails, meaning a non-Developer ID certificate,
  // and the validation detail for any other failure.
  const bool anyCms = std::any_of(facts.architectures.begin(), facts.architectures.end(),
                                  [](const ArchitectureFacts& a) { return a.signature == SignatureKind::cms; });
  if (anyCms) {
    ValidationOptions quick;
    // All architectures are validated in one call, so the single verdict is applied to every
    // CMS-signed slice below.
    quick.flags = kSecCSCheckAllArchitectures;
    quick.requirement = &developerIdRequirement();
    std::string detail;
    const OSStatus s = verifyCode(file, quick, &detail);
    if (s != err::ok && s != err::reqFailed) chain = detail;
    if (s == err::reqFailed) chain = "";
  }
  for (const SliceFacts& slice : slices) {
    const std::string cpu = cpuName(slice.cputype, slice.cpusubtype);
    auto arch = std::find_if(facts.architectures.begin(), facts.architectures.end(), [&](const ArchitectureFacts& a) {
      // Subtypes are compared on their low 24 bits, so a difference in the top byte alone does not
      // stop a match.
      return a.cputype == slice.cputype && (a.cpusubtype & 0xffffff) == (slice.cpusubtype & 0xffffff);
    });
    // A slice with no matching architecture in the signature facts is reported as unsigned.
    if (arch == facts.architectures.end() || !arch->signed_()) {
      problems.add(cpu, kNotSigned, "no signature");
    } else {
      // Every problem of a signed slice is named, not the first one only.
      if (arch->signature == SignatureKind::adhoc) problems.add(cpu, kNotDeveloperId, "an ad hoc signature");
      if (arch->signature == SignatureKind::cms && chain && !chain->empty()) problems.add(cpu, kInvalid, *chain);
      if (arch->signature == SignatureKind::cms && chain && chain->empty())
        problems.add(cpu, kNotDeveloperId,
                     "signed by " + (arch->authorities.empty() ? std::string("no certificate") : arch->authorities[0]));
      // A signing time without a secure timestamp still fails; the found value tells the two cases
      // apart.
      if (!arch->timestamp)
        problems.add(cpu, kNoTimestamp, arch->signingTime ? "a signing time only" : "no timestamp");
      if (auto value = getTaskAllow(*arch)) problems.add(cpu, kGetTaskAllow, "com.apple.security.get-task-allow = " + *value);
      // Only executables need the runtime flag, read from the code directory that best selects.
      if (slice.executable && !(arch->codeDirectories[arch->best].flags & kRuntimeFlag))
        problems.add(cpu, kNoRuntime, "flags " + codeDirectoryFlagNames(arch->codeDirectories[arch->best].flags));
    }
    // A slice recording no platform is judged as macOS, and one with no SDK version fails the SDK
    // check; slices of other platforms are exempt.
    const bool macOS = !slice.platform || *slice.platform == kPlatformMacOS;
    if (macOS && (!slice.sdk || *slice.sdk < kOldestSdk))
      problems.add(cpu, kOldSdk, slice.sdk ? "SDK " + versionText(*slice.sdk) : "no SDK version");
  }
  problems.addTo(out);
}

// Any failure to open or read the file counts as not Mach-O, so the file may still be tried as an
// archive.
bool machO(const std::string& path) {
  try {
    FileSource src(path);
    return isMachOCode(src);
  } catch (const std::exception&) {
    return false;
  }
}

// Every regular file under root (or root itself), links never followed, in path order.
void walk(const std::string& root, const std::string& shownRoot, const char* sep, int depth,
          std::vector<PolicyFailure>& out) {
  // Pairs of the path read on disk and the name reported, which differ inside an unpacked archive.
  std::vector<std::pair<std::string, std::string>> files;  // real, shown
  struct stat st {};
  // lstat, so a symbolic link at root or below is neither file nor folder and is passed over.
  if (::lstat(root.c_str(), &st) != 0) return;
  if (S_ISREG(st.st_mode)) {
    files.emplace_back(root, shownRoot);
  } else if (S_ISDIR(st.st_mode)) {
    // Folders still to list, as paths relative to root, starting with root itself as the empty
    // path; a folder that cannot be listed is skipped without a report.
    std::vector<std::string> folders{""};
    while (!folders.empty()) {
      const std::string rel = std::move(folders.back());
      folders.pop_back();
      auto entries = base::listDirectory(rel.empty() ? root : root + "/" + rel);
      if (!entries) continue;
      for (const base::DirectoryEntry& e : *entries) {
        const std::string child = base::joinPath(rel, e.name);
        struct stat cst {};
        if (::lstat((root + "/" + child).c_str(), &cst) != 0) continue;
        if (S_ISDIR(cst.st_mode))
          folders.push_back(child);
        else if (S_ISREG(cst.st_mode))
          files.emplace_back(root + "/" + child, shownRoot + sep + child);
      }
    }
  }
  // Sorted by shown name, so reports come in path order whatever order the directory listing
  // gives.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  for (const auto& [real, shown] : files) {
    if (machO(real)) {
      checkMachO(real, shown, out);
      continue;
    }
    // An archive shipped inside the code holds binaries the notary unpacks and checks too.
    if (depth < kMaxArchiveNesting && fileFormat(real) == FileFormat::archive) {
      try {
        ExtractedArchive x(real, runTemporaryFolder(), ArchiveLimits{});
        walk(x.root(), shown, "!", depth + 1, out);
      } catch (const ArchiveError& e) {
        out.push_back({shown, kNotarizationRule, std::string("The archive cannot be read. Found: ") + e.what()});
      }
    }
  }
}

}  // namespace

// The argument serves as both the path read and the name shown, with / joining the names found
// below it.
std::vector<PolicyFailure> notarizationPreflight(const std::string& top) {
  std::vector<PolicyFailure> out;
  walk(top, top, "/", 0, out);
  return out;
}

}  // namespace qv::tool
