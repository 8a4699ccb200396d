// verify: the platform's strict verdict on each item, then the caller's requirements and policy.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <tuple>

#include "base/file.h"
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

// The designated requirement of the one code item OLD stands for.
std::string previousDesignatedRequirement(const std::string& old, const ArchiveLimits& limits) {
  std::vector<std::string> found;
  std::string why;
  Tally t = forEachTarget({old}, limits, Reporter{false, {}}, [&](const Target& item) {
    try {
      SignatureFacts facts = describeCode(item.real);
      if (facts.isSigned() && facts.primary().designatedRequirement) {
        found.push_back(*facts.primary().designatedRequirement);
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

// Every difference and the failed clause of a requirement, as JSON fields of the item's object.
void addDiagnosticsJson(Json& j, const std::vector<Difference>& differences,
                        const std::vector<RequirementMiss>& requirementMisses, const Target& t) {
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

struct Verifier {
  const VerifyArgs& args;
  Reporter report;
  std::optional<Requirement> own, previous, combined;
  std::vector<PolicyRule> rules;

  // Which of the caller's requirements the top code fails, once validation said one does.
  PolicyFailure requirementFailure(const Target& t) const {
    if (own && !previous) return {t.real, "requirement", "does not satisfy " + own->text()};
    if (previous && !own)
      return {t.real, "previous",
              "does not satisfy the designated requirement of " + *args.previous + ": " + previous->text()};
    // Both were asked for at once: ask again with the caller's own alone, cheaply.
    ValidationOptions quick;
    quick.flags = 0;
    quick.requirement = &*own;
    if (verifyCode(t.real, quick) == err::reqFailed) return {t.real, "requirement", "does not satisfy " + own->text()};
    return {t.real, "previous",
            "does not satisfy the designated requirement of " + *args.previous + ": " + previous->text()};
  }

  // A disk image without a signature: reported as such, and a failure only when the caller asked
  // for signed images, or for a requirement or rule that only a signature can meet.
  Outcome unsignedContainer(const Target& t) const {
    std::vector<PolicyFailure> failures;
    if (args.policy.requireSignedContainer)
      failures.push_back({t.real, "require-signed-container", "the disk image is not signed"});
    if (combined) failures.push_back({t.real, "requirement", "not signed, so it cannot satisfy " + combined->text()});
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
      Json policy = Json::array();
      for (const PolicyFailure& f : failures)
        policy.push_back({{"item", shownPath(f.item, t)}, {"rule", f.rule}, {"detail", f.detail}});
      j["policy"] = std::move(policy);
      writeOut(jsonText(j) + "\n");
    } else {
      writeOut(escapeText(t.shown) + ": not signed\n");
    }
    for (const PolicyFailure& f : failures)
      writeErr(escapeText(t.shown) + ": rule " + f.rule + ": " + escapeText(f.detail));
    return failures.empty() ? Outcome::skipped : Outcome::policy;
  }

  Outcome operator()(const Target& t) const {
    ValidationOptions options;
    options.requirement = combined ? &*combined : nullptr;
    std::mutex mu;
    std::vector<std::tuple<std::string, OSStatus, std::string>> nested;
    if (args.verbose || !rules.empty())
      options.nestedVerdict = [&](const std::string& path, OSStatus s, const std::string& detail) {
        std::lock_guard<std::mutex> lock(mu);
        nested.emplace_back(path, s, detail);
      };
    Diagnostics diagnostics;
    if (args.verbose || args.json) options.diagnostics = &diagnostics;
    std::string detail;
    OSStatus s = verifyCode(t.real, options, &detail);
    if (t.container && s == err::unsigned_) return unsignedContainer(t);
    const std::vector<Difference> differences = diagnostics.differences();
    const std::vector<RequirementMiss> requirementMisses = diagnostics.requirementFailures();

    // The file named could not be read: an error, not a verdict. (Inside a bundle, an unreadable
    // file is the bundle's verdict.)
    struct stat st {};
    if (isErrnoStatus(s) && ::stat(t.real.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
        !bundleOfMainExecutable(t.real)) {
      report.error(t.shown, std::strerror(s - err::errnoBase));
      return Outcome::error;
    }

    // Nested code is validated side by side; reports are in path order.
    std::sort(nested.begin(), nested.end());
    std::vector<PolicyFailure> failures;
    if (s == err::reqFailed && combined) {
      failures.push_back(requirementFailure(t));
    } else if (s == err::ok && !rules.empty()) {
      std::vector<std::string> nestedPaths;
      for (auto& n : nested) nestedPaths.push_back(std::get<0>(n));
      std::vector<PolicyRule> own = rules;
      if (t.notarizedByContainer)
        std::erase_if(own, [](const PolicyRule& r) { return r.name == "require-notarized"; });
      failures = checkPolicy(own, t.real, nestedPaths);
    }
    if (!failures.empty() && s == err::ok) {
      s = err::reqFailed;
      detail = shownPath(failures.front().item, t) + ": rule " + failures.front().rule + ": " + failures.front().detail;
    }

    if (args.json) {
      Json j;
      j["path"] = t.shown;
      if (t.container) j["signed"] = true;
      j["valid"] = s == err::ok;
      j["status"] = s;
      j["description"] = describeStatus(s);
      j["detail"] = s == err::ok ? Json(nullptr) : Json(detail);
      addDiagnosticsJson(j, differences, requirementMisses, t);
      Json policy = Json::array();
      for (const PolicyFailure& f : failures)
        policy.push_back({{"item", shownPath(f.item, t)}, {"rule", f.rule}, {"detail", f.detail}});
      j["policy"] = std::move(policy);
      writeOut(jsonText(j) + "\n");
    } else {
      writeOut(escapeText(t.shown) + ": " + (s == err::ok ? std::string("valid") : describeStatus(s)) + "\n");
    }
    for (const PolicyFailure& f : failures)
      writeErr(escapeText(t.shown) + ": " + escapeText(shownPath(f.item, t)) + ": rule " + f.rule + ": " +
               escapeText(f.detail));
    if (args.verbose) {
      for (auto& [path, ns, nd] : nested)
        writeErr(escapeText(t.shown) + ": nested " + escapeText(shownPath(path, t)) + ": " +
                 (ns == err::ok ? std::string("valid") : escapeText(nd) + " (" + std::to_string(ns) + ")"));
      if (s != err::ok && failures.empty())
        writeErr(escapeText(t.shown) + ": " + (detail.empty() ? std::string("no detail") : escapeText(detail)) + " (" +
                 std::to_string(s) + ")");
      printDiagnostics(differences, requirementMisses, t);
    }
    if (s == err::ok) return Outcome::valid;
    return failures.empty() ? Outcome::invalid : Outcome::policy;
  }
};

}  // namespace

int runVerify(const VerifyArgs& args) {
  Verifier v{args, Reporter{args.json, {}}, {}, {}, {}, policyRules(args.policy)};
  v.report.package = [&](const std::string& shown, const PackageFacts& facts) {
    return verifyPackage(shown, facts, args);
  };
  if (args.requirement) v.own = loadRequirement(*args.requirement);
  if (args.previous) {
    const std::string text = previousDesignatedRequirement(*args.previous, args.limits);
    try {
      v.previous = Requirement::parse(text);
    } catch (const CSError& e) {
      throw UsageError("--previous " + *args.previous + ": its designated requirement does not parse: " + e.detail());
    }
  }
  if (v.own && v.previous)
    v.combined = Requirement::parse("(" + v.own->text() + ") and (" + v.previous->text() + ")");
  else if (v.own)
    v.combined = v.own;
  else if (v.previous)
    v.combined = v.previous;

  Tally tally = forEachTarget(args.paths, args.limits, v.report, std::cref(v));
  if (tally.items() > 1) writeErr(tally.summary());
  return tally.exitStatus();
}

}  // namespace qv::tool
