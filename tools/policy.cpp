#include "policy.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "codesign/macho.h"
#include "codesign/bundle.h"
#include "codesign/proplist.h"
#include "codesign/requirement.h"
#include "codesign/source.h"
#include "codesign/staticcode.h"
#include "codesign/status.h"
#include "codesign/verify.h"

namespace qv::tool {

using namespace qv::cs;

namespace {

constexpr uint32_t kRuntimeFlag = 0x10000;

// The rule must hold for every architecture. Every one that fails it is named; those failing for
// the same reason share one mention ("x86_64, arm64: no secure timestamp").
std::optional<std::string> everyArchitecture(
    const SignatureFacts& f, const std::function<std::optional<std::string>(const ArchitectureFacts&)>& check) {
  std::vector<std::pair<std::string, std::string>> failing;  // reason, architectures
  for (const ArchitectureFacts& a : f.architectures) {
    auto why = check(a);
    if (!why) continue;
    auto same = std::find_if(failing.begin(), failing.end(), [&](const auto& x) { return x.first == *why; });
    if (same == failing.end())
      failing.emplace_back(*why, a.cpu);
    else if (!a.cpu.empty())
      same->second += (same->second.empty() ? "" : ", ") + a.cpu;
  }
  if (failing.empty()) return std::nullopt;
  const bool name = f.architectures.size() > 1;
  std::string out;
  for (const auto& [why, cpus] : failing) {
    if (!out.empty()) out += "; ";
    out += name && !cpus.empty() ? cpus + ": " + why : why;
  }
  return out;
}

bool endsWith(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool isFramework(const SignatureFacts& f) {
  if (!f.bundle) return false;
  if (endsWith(f.path, ".framework")) return true;
  PlistPtr info = loadInfoDictionary(infoPlistPath(f.path));
  return info && stringValue(plist_dict_get_item(info.get(), "CFBundlePackageType")) == "FMWK";
}

// The Mach-O file type of the main executable's primary slice; nothing for what is not Mach-O or
// cannot be read.
std::optional<uint32_t> mainFileType(const SignatureFacts& f) {
  try {
    FileSource src(f.mainExecutable);
    if (!isMachOCode(src)) return std::nullopt;
    const MachOFile file = readContainer(src);
    if (!file.universal) return readSlice(src, 0, src.size()).filetype;
    const FatArch& primary = file.archs.at(sliceOrder(file).front());
    return readSlice(src, primary.offset, primary.size).filetype;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Libraries (frameworks, dylibs, loadable bundles) run under the runtime of the process that loads
// them, so only code that starts a process of its own has a runtime to harden. What the code is
// decides, never its name: a framework bundle is a library, and otherwise the Mach-O file type of
// the main executable tells. Code that is not Mach-O has no file type to tell by and is held to it.
bool startsAProcess(const SignatureFacts& f) {
  if (isFramework(f)) return false;
  const std::optional<uint32_t> type = mainFileType(f);
  return !type || *type == macho::MH_EXECUTE;
}

// How an entitlement's value reads in a rule's detail.
std::string entitlementValueText(plist_t value) {
  switch (plist_get_node_type(value)) {
    case PLIST_BOOLEAN:
      return isTrue(value) ? "true" : "false";
    case PLIST_STRING:
      return "\"" + stringValue(value) + "\"";
    case PLIST_UINT: {
      uint64_t n = 0;
      plist_get_uint_val(value, &n);
      return std::to_string(n);
    }
    case PLIST_ARRAY:
      return "an array of " + std::to_string(plist_array_get_size(value));
    case PLIST_DICT:
      return "a dictionary of " + std::to_string(plist_dict_get_size(value));
    default:
      return "a value that is not a boolean";
  }
}

// One rule per function: each says what it finds wrong with one item, or nothing.

PolicyRule teamRule(const std::string& team) {
  return {"team", [team](const SignatureFacts& f) {
            return everyArchitecture(f, [&](const ArchitectureFacts& a) -> std::optional<std::string> {
              if (a.signature != SignatureKind::cms) return "not signed with a certificate";
              if (a.teamID != team) return a.teamID.empty() ? "no team identifier" : "team identifier " + a.teamID;
              return std::nullopt;
            });
          }};
}

PolicyRule runtimeRule() {
  return {"require-runtime", [](const SignatureFacts& f) -> std::optional<std::string> {
            if (!startsAProcess(f)) return std::nullopt;
            return everyArchitecture(f, [](const ArchitectureFacts& a) -> std::optional<std::string> {
              if (!a.signed_() || !(a.codeDirectories[a.best].flags & kRuntimeFlag))
                return "hardened runtime not enabled";
              return std::nullopt;
            });
          }};
}

PolicyRule timestampRule() {
  return {"require-timestamp", [](const SignatureFacts& f) {
            return everyArchitecture(f, [](const ArchitectureFacts& a) -> std::optional<std::string> {
              if (a.timestamp) return std::nullopt;
              return a.signingTime ? "a signing time but no secure timestamp" : "no secure timestamp";
            });
          }};
}

// Why an item that failed the Developer ID requirement failed, as its signature shows it.
std::string notDeveloperId(const SignatureFacts& f) {
  return everyArchitecture(f,
                           [](const ArchitectureFacts& a) -> std::optional<std::string> {
                             if (a.signature != SignatureKind::cms) return "not signed with a certificate";
                             return "signed by " +
                                    (a.authorities.empty() ? std::string("no certificate") : a.authorities.front()) +
                                    ", not a Developer ID Application certificate issued by Apple";
                           })
      .value_or("not a Developer ID Application certificate issued by Apple");
}

// Apple's own definition of a Developer ID Application signature: a leaf that says so, issued by
// the Developer ID intermediate, under Apple's root. The requirement evaluator judges the real
// certificate chain, so a certificate that only names itself "Developer ID" does not pass.
PolicyRule developerIdRule() {
  auto developerId = std::make_shared<const Requirement>(
      Requirement::parse("anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] and "
                         "certificate leaf[field.1.2.840.113635.100.6.1.13]"));
  return {"require-developer-id", [developerId](const SignatureFacts& f) -> std::optional<std::string> {
            ValidationOptions quick;
            quick.flags = kSecCSCheckAllArchitectures;
            quick.requirement = developerId.get();
            std::string detail;
            const OSStatus s = verifyCode(f.path, quick, &detail);
            if (s == err::ok) return std::nullopt;
            if (s != err::reqFailed) return "the certificate chain cannot be judged: " + detail;
            return notDeveloperId(f);
          }};
}

PolicyRule forbiddenEntitlementRule(const std::string& key) {
  return {"forbid-entitlement", [key](const SignatureFacts& f) {
            return everyArchitecture(f, [&](const ArchitectureFacts& a) -> std::optional<std::string> {
              if (!a.entitlementsXml) return std::nullopt;
              const std::string& xml = *a.entitlementsXml;
              PlistPtr dict = parseDictionary(std::span(reinterpret_cast<const uint8_t*>(xml.data()), xml.size()));
              if (!dict) return "entitlements that are not a dictionary";
              // An entitlement set to false grants nothing.
              plist_t value = plist_dict_get_item(dict.get(), key.c_str());
              if (!value || (isType(value, PLIST_BOOLEAN) && !isTrue(value))) return std::nullopt;
              return "entitlement " + key + " = " + entitlementValueText(value);
            });
          }};
}

// A ticket is stapled to the bundle that is shipped; nested code is covered through it, not by a
// ticket of its own.
PolicyRule notarizedRule() {
  return {"require-notarized",
          [](const SignatureFacts& f) -> std::optional<std::string> {
            const TicketState state = f.notarizationTicket.state();
            if (state == TicketState::covers) return std::nullopt;
            return "Notarization Ticket=" + ticketStateText(state);
          },
          true};
}

}  // namespace

std::string codeKind(const SignatureFacts& f) {
  if (f.bundle) {
    if (isFramework(f)) return "framework";
    static const std::pair<std::string_view, const char*> kByExtension[] = {
        {".app", "app"},
        {".xpc", "XPC service"},
        {".appex", "app extension"},
        {".systemextension", "system extension"},
    };
    for (const auto& [extension, kind] : kByExtension)
      if (endsWith(f.path, extension)) return kind;
    return "bundle";
  }
  switch (mainFileType(f).value_or(0)) {
    case 0:
      return "file";
    case macho::MH_EXECUTE:
      return "tool";
    case macho::MH_DYLIB:
      return "dylib";
    case macho::MH_BUNDLE:
      return "loadable bundle";
    default:
      return "Mach-O";
  }
}

std::vector<PolicyRule> policyRules(const PolicyOptions& o) {
  std::vector<PolicyRule> rules;
  if (o.team) rules.push_back(teamRule(*o.team));
  if (o.requireRuntime) rules.push_back(runtimeRule());
  if (o.requireTimestamp) rules.push_back(timestampRule());
  if (o.requireDeveloperId) rules.push_back(developerIdRule());
  for (const std::string& key : o.forbiddenEntitlements) rules.push_back(forbiddenEntitlementRule(key));
  if (o.requireNotarized) rules.push_back(notarizedRule());
  return rules;
}

std::vector<PolicyFailure> checkPolicy(const std::vector<PolicyRule>& rules, const std::string& top,
                                       const std::vector<std::string>& nested) {
  std::vector<PolicyFailure> failures;
  if (rules.empty()) return failures;
  std::vector<std::string> items{top};
  items.insert(items.end(), nested.begin(), nested.end());
  for (const std::string& item : items) {
    SignatureFacts facts;
    try {
      facts = describeCode(item);
    } catch (const std::exception& e) {
      std::string detail;
      statusOf(e, &detail);
      failures.push_back({item, "readable", "the signature cannot be read: " + detail});
      continue;
    }
    for (const PolicyRule& rule : rules) {
      if (rule.topOnly && item != top) continue;
      if (auto why = rule.check(facts)) failures.push_back({item, rule.name, *why});
    }
  }
  return failures;
}

}  // namespace qv::tool
