// Release policy: rules a valid signature must also meet, checked on the top code and on every
// nested code object validation walked through. Most rules read only what the signature says
// (describeCode), so checking them costs no hashing; they are meaningful because they run after
// validation has proven those facts are sealed. The Developer ID rule needs the certificate chain
// judged, so it asks the requirement evaluator, which validates the item's own signature again
// (no resources, no nested code).
//
// A rule is a name and a check; a new rule is one more entry in the list.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "codesign/describe.h"

namespace qv::tool {

struct PolicyRule {
  std::string name;  // as the option names it: "team", "require-runtime", ...
  // Why the code fails the rule, or nothing when it meets it.
  std::function<std::optional<std::string>(const qv::cs::SignatureFacts&)> check;
  bool topOnly = false;  // judged on the top code alone, not on nested items
};

struct PolicyFailure {
  std::string item;  // the code object's path on this machine
  std::string rule;
  std::string detail;
};

struct PolicyOptions {
  std::optional<std::string> team;
  bool requireRuntime = false, requireTimestamp = false;
  bool requireDeveloperId = false;  // a Developer ID Application certificate issued by Apple
  bool requireNotarized = false;    // a stapled ticket, signed by Apple, that covers the top code
  bool requireSignedContainer = false;  // a disk image or installer package must carry its own signature
  bool notarization = false;        // what the notary service refuses, in every Mach-O file (preflight.h)
  std::vector<std::string> forbiddenEntitlements;
};

std::vector<PolicyRule> policyRules(const PolicyOptions& options);

// What the code is, as display names it: a bundle as "app", "framework", "XPC service", "app
// extension", "system extension" or "bundle"; a single file by its Mach-O type as "tool", "dylib",
// "loadable bundle" or "Mach-O", and "file" when it is not Mach-O.
std::string codeKind(const qv::cs::SignatureFacts& f);

// Every failure of every item, top first, then nested items in the order given.
std::vector<PolicyFailure> checkPolicy(const std::vector<PolicyRule>& rules, const std::string& top,
                                       const std::vector<std::string>& nested);

}  // namespace qv::tool
