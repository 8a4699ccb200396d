// verify: the platform's strict verdict on each item, then the caller's requirements and policy.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <tuple>

#include "base/file.h"
#include "bundle_version.h"
#include "codesign/codeobject.h"
#include "codesign/describe.h"
#include "codesign/diagnostics.h"
#include "codesign/requirement.h"
#include "codesign/requirement_blob.h"
#include "codesign/status.h"
#include "codesign/verify.h"
#include "commands.h"
#include "output.h"
#include "package.h"
#include "preflight.h"
#include "targets.h"

namespace qv::tool {

using namespace qv::cs;

namespace {

constexpr uint32_t kRequirementBlobMagic = 0xfade0c00;
constexpr size_t kMaxRequirementFile = size_t(1) << 20;

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Where -R names a file rather than holds requirement text.
bool looksLikeFile(const std::string& value) {
  return value.find('/') != std::string::npos || endsWith(value, ".req") || endsWith(value, ".txt");
}

// -R: "=TEXT" is text; a regular file holds text or a compiled requirement; anything else is text.
Requirement loadRequirement(const std::string& value) {
  try {
    if (!value.empty() && value[0] == '=') return Requirement::parse(value.substr(1));
    struct stat st {};
    const int found = ::stat(value.c_str(), &st) == 0 ? 0 : errno;
    // A value that is no requirement text but names a file was meant as a file: say why that file
    // cannot be read, not why it does not parse.
    if (found != 0 && looksLikeFile(value)) {
      try {
        return Requirement::parse(value);
      } catch (const CSError&) {
        throw UsageError("requirement file " + value + ": " + std::strerror(found));
      }
    }
    if (found == 0 && S_ISREG(st.st_mode)) {
      auto read = base::readFileWithMaxSize<Bytes>(value, kMaxRequirementFile);
      if (!read) {
        const base::SysError& e = read.error();
        throw UsageError("requirement file " + value + ": " +
                         (e.is(base::SysErrorKind::tooLarge)         ? "too large"
                          : e.is(base::SysErrorKind::notRegularFile) ? "not a regular file"
                                                                     : std::strerror(e.code)));
      }
      const Bytes& bytes = *read;
      const bool blob = bytes.size() >= 8 && ((uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) |
                                              (uint32_t(bytes[2]) << 8) | bytes[3]) == kRequirementBlobMagic;
      if (blob) return Requirement::parse(requirementBlobText(bytes));
      return Requirement::parse(std::string(bytes.begin(), bytes.end()));
    }
    return Requirement::parse(value);
  } catch (const CSError& e) {
    throw UsageError("invalid requirement: " + e.detail());
  }
}

// The designated requirement of the one code item OLD stands for (a bundle or file, or the one
// item an archive, disk image or package holds), and its versions.
std::string previousDesignatedRequirement(const std::string& old, const ArchiveLimits& limits,
                                          BundleVersions* versions) {
  std::vector<std::string> found;
  std::string why;
  Tally t = forEachTarget({old}, limits, Reporter{false, false, {}}, [&](const Target& item) {
    // A disk image's own signature is the container's, not the previous version of the code.
    if (item.container) return Outcome::skipped;
    try {
      SignatureFacts facts = describeCode(item.real);
      if (facts.isSigned() && facts.primary().designatedRequirement) {
        found.push_back(*facts.primary().designatedRequirement);
        *versions = bundleVersions(facts.path);
        return Outcome::valid;
      }
      why = item.shown + " is not signed";
    } catch (const std::exception& e) {
      statusOf(e, &why);
      why = item.shown + ": " + why;
    }
    return Outcome::invalid;
  });
  if (t.errors || t.invalid) throw UsageError("--previous " + old + ": " + (why.empty() ? "cannot be read" : why));
  if (found.size() != 1)
    throw UsageError("--previous " + old + ": holds " + std::to_string(found.size()) + " code items, not one");
  return found.front();
}

bool isErrnoStatus(OSStatus s) { return s > err::errnoBase && s < err::errnoBase + 4096; }

// A nested item as messages name it: "In subcomponent: ITEM: " before what is wrong with it.
std::string subcomponentPrefix(const std::string& item, const Target& t) {
  return item == t.real ? std::string() : "In subcomponent: " + escapeText(shownPath(item, t)) + ": ";
}

// One of the caller's requirements (-R, or the previous version's designated requirement) and
// whether the item's own signature satisfies it, judged apart from the seal of its resources.
struct RequirementCheck {
  std::string name;  // "requirement" (-R) or "previous"
  const Requirement* requirement = nullptr;
  std::string why;                      // when not satisfied
  std::optional<bool> satisfied;        // nothing: the signature is too broken to judge it
  std::vector<RequirementMiss> misses;  // the clause that failed
};

// Every difference and the failed clause of a requirement (or, when a policy rule is what failed,
// that rule), as JSON fields of the item's object.
void addDiagnosticsJson(Json& j, const std::vector<Difference>& differences,
                        const std::vector<RequirementMiss>& requirementMisses,
                        const std::vector<PolicyFailure>& failures, const Target& t) {
  auto subcomponentJson = [&](const std::string& sub) { return sub.empty() ? Json(nullptr) : Json(shownPath(sub, t)); };
  Json diffs = Json::array();
  for (const Difference& d : differences)
    diffs.push_back({{"kind", differenceKindName(d.kind)},
                     {"path", shownPath(d.path, t)},
                     {"subcomponent", subcomponentJson(d.subcomponent)}});
  j["differences"] = std::move(diffs);
  Json req(nullptr);
  if (!requirementMisses.empty()) {
    const RequirementMiss& m = requirementMisses.front();
    req = {{"clause", m.failure.clause},
           {"found", m.failure.found.empty() ? Json(nullptr) : Json(m.failure.found)},
           {"subcomponent", subcomponentJson(m.subcomponent)}};
  } else if (!failures.empty()) {
    const PolicyFailure& f = failures.front();
    req = {{"clause", "rule " + f.rule},
           {"found", f.detail},
           {"subcomponent", f.item == t.real ? Json(nullptr) : Json(shownPath(f.item, t))}};
  }
  j["requirementFailure"] = std::move(req);
}

// Every difference, grouped by the nested code it belongs to, as codesign -vvv lists them, and
// every failed requirement clause with the value found.
void printDiagnostics(const std::vector<Difference>& differences, const std::vector<RequirementMiss>& requirementMisses,
                      const Target& t) {
  const std::string* group = nullptr;
  for (const Difference& d : differences) {
    if (!group || *group != d.subcomponent) {
      group = &d.subcomponent;
      if (!group->empty()) writeErr(escapeText(t.shown) + ": In subcomponent: " + escapeText(shownPath(*group, t)));
    }
    writeErr(escapeText(t.shown) + ": file " + differenceKindName(d.kind) + ": " + escapeText(shownPath(d.path, t)));
  }
  for (const RequirementMiss& m : requirementMisses)
    writeErr(escapeText(t.shown) + ": requirement failed" +
             (m.subcomponent.empty() ? std::string() : " in subcomponent " + escapeText(shownPath(m.subcomponent, t))) +
             ": " + escapeText(m.failure.clause) +
             (m.failure.found.empty() ? std::string() : ", found " + escapeText(m.failure.found)));
}

// The rules not met, as the JSON field "policy": each with the item it names, shown as the caller
// named the target.
Json policyJson(const std::vector<PolicyFailure>& failures, const Target& t) {
  Json policy = Json::array();
  for (const PolicyFailure& f : failures)
    policy.push_back({{"item", shownPath(f.item, t)}, {"rule", f.rule}, {"detail", f.detail}});
  return policy;
}

struct Verifier {
  const VerifyArgs& args;
  Reporter report;
  std::optional<Requirement> own, previous;
  std::vector<PolicyRule> rules;
  BundleVersions previousVersions;

  // The caller's requirements, each judged on the item's own signature alone: a broken seal of
  // its resources must not hide that the signer is the wrong one, nor the other way round.
  std::vector<RequirementCheck> checkRequirements(const Target& t, bool collect) const {
    std::vector<RequirementCheck> checks;
    if (own) checks.push_back({"requirement", &*own, "does not satisfy " + own->text(), {}, {}});
    // The previous version is code: what its designated requirement binds is the code, never the
    // disk image it ships in, whose signature is the container's own.
    if (previous && !t.container)
      checks.push_back({"previous",
                        &*previous,
                        "does not satisfy the designated requirement of " + *args.previous + ": " + previous->text(),
                        {},
                        {}});
    for (RequirementCheck& c : checks) {
      ValidationOptions quick;
      quick.flags = kSecCSCheckAllArchitectures;
      quick.requirement = c.requirement;
      Diagnostics diagnostics;
      if (collect) quick.diagnostics = &diagnostics;
      std::string detail;
      const OSStatus s = verifyCode(t.real, quick, &detail);
      if (s == err::ok) c.satisfied = true;
      if (s == err::reqFailed) {
        c.satisfied = false;
        if (!previous || c.requirement != &*previous) c.why = detail;
      }
      for (RequirementMiss& m : diagnostics.requirementFailures())
        if (m.subcomponent.empty()) c.misses.push_back(std::move(m));
    }
    return checks;
  }

  // A disk image without a signature: reported as such, and a failure only when the caller asked
  // for signed images, or for a requirement or rule that only a signature can meet.
  Outcome unsignedContainer(const Target& t) const {
    std::vector<PolicyFailure> failures;
    if (args.policy.requireSignedContainer)
      failures.push_back({t.real, "require-signed-container", "the disk image is not signed"});
    if (own) failures.push_back({t.real, "requirement", "not signed, so it cannot satisfy " + own->text()});
    if (!rules.empty()) {
      std::vector<PolicyFailure> more = checkPolicy(rules, t.real, {});
      failures.insert(failures.end(), more.begin(), more.end());
    }
    if (args.json) {
      Json j;
      j["path"] = t.shown;
      j["signed"] = false;
      j["valid"] = false;
      j["status"] = err::unsigned_;
      j["description"] = describeStatus(err::unsigned_);
      j["detail"] = failures.empty() ? Json(nullptr) : Json(failures.front().rule + ": " + failures.front().detail);
      j["differences"] = Json::array();
      j["requirementFailure"] = nullptr;
      j["policy"] = policyJson(failures, t);
      writeOut(jsonText(j) + "\n");
    } else {
      writeOut(escapeText(t.shown) + ": not signed\n");
    }
    for (const PolicyFailure& f : failures)
      writeErr(escapeText(t.shown) + ": rule " + f.rule + ": " + escapeText(f.detail));
    return failures.empty() ? Outcome::skipped : Outcome::policy;
  }

  using NestedVerdicts = std::vector<std::tuple<std::string, OSStatus, std::string>>;

  // What one item is, fact by fact: the signature and its seals, each requirement, each rule, the
  // ticket, and the verdict they make together.
  struct Facts {
    OSStatus signature = err::ok;
    std::string signatureDetail;
    std::vector<Difference> differences;
    NestedVerdicts nested;
    std::vector<RequirementCheck> requirements;
    std::vector<PolicyFailure> failures;  // the rules asked for that are not met
    BundleVersions versions;
    std::optional<TicketFacts> ticket;
    std::vector<RequirementMiss> requirementMisses;
    std::vector<PolicyFailure> unmet;  // the requirements, then the rules
    OSStatus status = err::ok;
    std::string detail;
  };

  // The rules asked for that the item does not meet: the policy rules, an update that must be
  // newer, the notarization preflight.
  std::vector<PolicyFailure> ruleFailures(const Target& t, const NestedVerdicts& nested,
                                          const BundleVersions& versions) const {
    std::vector<PolicyFailure> failures;
    if (!rules.empty()) {
      std::vector<std::string> nestedPaths;
      for (auto& n : nested) nestedPaths.push_back(std::get<0>(n));
      std::vector<PolicyRule> own = rules;
      if (t.notarizedByContainer) std::erase_if(own, [](const PolicyRule& r) { return r.name == "require-notarized"; });
      failures = checkPolicy(own, t.real, nestedPaths);
    }
    // The versions an update goes from and to; an update must be newer when asked.
    if (args.requireNewer && !t.container) {
      const std::string from = previousVersions.version.value_or(""), to = versions.version.value_or("");
      if (from.empty() || to.empty())
        failures.push_back({t.real, "require-newer",
                            std::string("no CFBundleVersion in ") + (to.empty() ? "this version" : *args.previous)});
      else if (compareVersions(to, from) <= 0)
        failures.push_back({t.real, "require-newer", "version " + to + " is not newer than " + from});
    }
    if (args.policy.notarization) {
      std::vector<PolicyFailure> preflight = notarizationPreflight(t.real);
      failures.insert(failures.end(), std::make_move_iterator(preflight.begin()),
                      std::make_move_iterator(preflight.end()));
    }
    return failures;
  }

  void writeJson(const Target& t, const Facts& f) const {
    const OSStatus s = f.status, signature = f.signature;
    const std::string& signatureDetail = f.signatureDetail;
    const std::vector<Difference>& differences = f.differences;
    const std::vector<RequirementCheck>& requirements = f.requirements;
    const std::vector<PolicyFailure>& failures = f.failures;
    const BundleVersions& versions = f.versions;
    const std::vector<RequirementMiss>& requirementMisses = f.requirementMisses;
    const std::vector<PolicyFailure>& unmet = f.unmet;
    Json j;
    j["path"] = t.shown;
    if (t.container) j["signed"] = true;
    j["valid"] = s == err::ok;
    j["status"] = s;
    j["description"] = describeVerdict(s);
    j["detail"] = s == err::ok ? Json(nullptr) : Json(f.detail);
    j["signature"] = {{"valid", signature == err::ok},
                      {"status", signature},
                      {"description", describeVerdict(signature)},
                      {"detail", signature == err::ok ? Json(nullptr) : Json(signatureDetail)}};
    Json reqs = Json::array();
    for (const RequirementCheck& c : requirements)
      reqs.push_back({{"name", c.name},
                      {"text", c.requirement->text()},
                      {"satisfied", c.satisfied ? Json(*c.satisfied) : Json(nullptr)}});
    j["requirements"] = std::move(reqs);
    Json met = Json::object();
    std::vector<std::string> asked;
    for (const PolicyRule& r : rules) asked.push_back(r.name);
    if (args.policy.notarization) asked.push_back(kNotarizationRule);
    if (args.requireNewer) asked.push_back("require-newer");
    for (const std::string& name : asked)
      met[name] =
          std::none_of(failures.begin(), failures.end(), [&](const PolicyFailure& f) { return f.rule == name; });
    j["rules"] = std::move(met);
    j["ticket"] = f.ticket ? ticketJson(*f.ticket) : Json(nullptr);
    if (args.previous) {
      auto text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
      j["versions"] = {{"previous", text(previousVersions.version)},
                       {"previousShort", text(previousVersions.shortVersion)},
                       {"new", text(versions.version)},
                       {"newShort", text(versions.shortVersion)}};
    }
    addDiagnosticsJson(j, differences, requirementMisses, unmet, t);
    j["policy"] = policyJson(failures, t);
    writeOut(jsonText(j) + "\n");
  }

  // On standard error: versions when updating, and with -v each nested verdict, the signature's
  // detail, the ticket and every difference.
  void writeDetails(const Target& t, const Facts& f) const {
    const OSStatus signature = f.signature;
    const std::string& signatureDetail = f.signatureDetail;
    const std::vector<Difference>& differences = f.differences;
    const NestedVerdicts& nested = f.nested;
    const BundleVersions& versions = f.versions;
    const std::optional<TicketFacts>& ticket = f.ticket;
    const std::vector<RequirementMiss>& requirementMisses = f.requirementMisses;
    if (args.previous && !args.json && !t.container) {
      auto text = [](const BundleVersions& v) {
        return v.version ? escapeText(*v.version) + (v.shortVersion ? " (" + escapeText(*v.shortVersion) + ")" : "")
                         : std::string("unknown");
      };
      writeErr(escapeText(t.shown) + ": version " + text(versions) + ", previous " + text(previousVersions));
    }
    if (args.verbose) {
      // A difference is said once: by its own line, not again in the verdicts it caused.
      auto hasDifferences = [&](const std::string& sub) {
        return std::any_of(differences.begin(), differences.end(),
                           [&](const Difference& d) { return d.subcomponent == sub; });
      };
      for (auto& [path, ns, nd] : nested)
        writeErr(escapeText(t.shown) + ": nested " + escapeText(shownPath(path, t)) + ": " +
                 (ns == err::ok          ? std::string("valid")
                  : hasDifferences(path) ? std::to_string(ns)
                                         : escapeText(nd) + " (" + std::to_string(ns) + ")"));
      if (signature != err::ok && differences.empty())
        writeErr(escapeText(t.shown) + ": " +
                 (signatureDetail.empty() ? std::string("no detail") : escapeText(signatureDetail)) + " (" +
                 std::to_string(signature) + ")");
      if (ticket && ticket->present)
        writeErr(escapeText(t.shown) + ": notarization ticket: " + ticketStateText(ticket->state()));
      printDiagnostics(differences, requirementMisses, t);
    }
  }

  Outcome operator()(const Target& t) const {
    ValidationOptions options;
    std::mutex mu;
    Facts f;
    if (args.verbose || !rules.empty())
      options.nestedVerdict = [&](const std::string& path, OSStatus s, const std::string& detail) {
        std::lock_guard<std::mutex> lock(mu);
        f.nested.emplace_back(path, s, detail);
      };
    Diagnostics diagnostics;
    const bool collect = args.verbose || args.json;
    if (collect) options.diagnostics = &diagnostics;
    f.signature = verifyCode(t.real, options, &f.signatureDetail);
    if (t.container && f.signature == err::unsigned_) return unsignedContainer(t);
    f.differences = diagnostics.differences();

    // The file named could not be read: an error, not a verdict. (Inside a bundle, an unreadable
    // file is the bundle's verdict.)
    struct stat st {};
    if (isErrnoStatus(f.signature) && ::stat(t.real.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
        !bundleOfMainExecutable(t.real)) {
      report.error(t.shown, std::strerror(f.signature - err::errnoBase));
      return Outcome::error;
    }

    // Each fact on its own: the signature and its seals, each requirement, each rule, the ticket.
    f.requirements = checkRequirements(t, collect);
    std::sort(f.nested.begin(), f.nested.end());
    // The versions an update goes from and to.
    f.versions = args.previous ? bundleVersions(t.real) : BundleVersions{};
    f.failures = ruleFailures(t, f.nested, f.versions);
    try {
      f.ticket = describeCode(t.real).notarizationTicket;
    } catch (const std::exception&) {
      // Code that cannot be described has no ticket to speak of.
    }

    // Nested code's failed seal requirements belong to the signature's verdict; the caller's own
    // come first.
    for (const RequirementCheck& c : f.requirements)
      if (c.satisfied == false) f.requirementMisses.insert(f.requirementMisses.end(), c.misses.begin(), c.misses.end());
    for (RequirementMiss& m : diagnostics.requirementFailures())
      if (!m.subcomponent.empty()) f.requirementMisses.push_back(std::move(m));

    // The verdict: a broken signature or seal first, whatever else failed; then the first unmet
    // requirement or rule.
    f.status = f.signature;
    f.detail = f.signatureDetail;
    for (const RequirementCheck& c : f.requirements)
      if (c.satisfied == false) f.unmet.push_back({t.real, c.name, c.why});
    f.unmet.insert(f.unmet.end(), f.failures.begin(), f.failures.end());
    if (f.status == err::ok && !f.unmet.empty()) {
      f.status = err::reqFailed;
      const PolicyFailure& u = f.unmet.front();
      const bool requirement = u.rule == "requirement" || u.rule == "previous";
      f.detail = requirement ? u.detail
                             : (u.item == t.real ? std::string() : shownPath(u.item, t) + ": ") + "rule " + u.rule +
                                   ": " + u.detail;
    }

    if (args.json)
      writeJson(t, f);
    else
      writeOut(escapeText(t.shown) + ": " + (f.status == err::ok ? std::string("valid") : describeVerdict(f.status)) +
               "\n");
    for (const PolicyFailure& u : f.unmet)
      writeErr(escapeText(t.shown) + ": " + subcomponentPrefix(u.item, t) + "rule " + u.rule + ": " +
               escapeText(u.detail));
    writeDetails(t, f);
    if (f.signature != err::ok) return Outcome::invalid;
    return f.unmet.empty() ? Outcome::valid : Outcome::policy;
  }
};

}  // namespace

int runVerify(const VerifyArgs& args) {
  Verifier v{args, Reporter{args.json, args.verbose, {}}, {}, {}, policyRules(args.policy), {}};
  v.report.package = [&](const std::string& shown, const PackageFacts& facts) {
    return verifyPackage(shown, facts, args);
  };
  if (args.requirement) v.own = loadRequirement(*args.requirement);
  if (args.previous) {
    const std::string text = previousDesignatedRequirement(*args.previous, args.limits, &v.previousVersions);
    try {
      v.previous = Requirement::parse(text);
    } catch (const CSError& e) {
      throw UsageError("--previous " + *args.previous + ": its designated requirement does not parse: " + e.detail());
    }
  }
  Tally tally = forEachTarget(args.paths, args.limits, v.report, std::cref(v));
  if (tally.items() > 1) writeErr(tally.summary());
  return tally.exitStatus();
}

}  // namespace qv::tool
