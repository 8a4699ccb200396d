// How verify and display report an installer package itself; the code inside is reported as any
// other item.
#include <ctime>

#include "codesign/status.h"
#include "output.h"
#include "package.h"

namespace qv::tool {

namespace {

using cs::PackageSignatureState;

// Lowercase word for the JSON "trust" field. trusted leaves the switch and reaches the final
// return, as would any value the switch does not list.
const char* stateName(PackageSignatureState s) {
  switch (s) {
    case PackageSignatureState::none:
      return "none";
    case PackageSignatureState::broken:
      return "broken";
    case PackageSignatureState::untrusted:
      return "untrusted";
    case PackageSignatureState::expired:
      return "expired";
    case PackageSignatureState::trusted:
      break;
  }
  return "trusted";
}

}  // namespace

// An unsigned package fails only require-signed-container. A broken or untrusted one is invalid
// rather than a policy failure. require-notarized is weighed only when the signature is valid.
Outcome verifyPackage(const std::string& shown, const PackageFacts& facts, const VerifyArgs& args) {
  const cs::PackageSignature& sig = facts.signature;
  std::vector<std::pair<std::string, std::string>> failures;  // rule, why
  if (sig.state == PackageSignatureState::none && args.policy.requireSignedContainer)
    failures.emplace_back("require-signed-container", "the package is not signed");
  if (sig.valid() && args.policy.requireNotarized && !facts.ticket.notarized())
    failures.emplace_back("require-notarized",
                          "the package's notarization ticket: " + cs::ticketStateText(facts.ticket.state()));
  const std::string text = cs::packageSignatureText(sig);
  // For a valid signature with require-notarized set and no covering ticket, "valid" is false,
  // "policy" holds one entry and the outcome is policy.
  if (args.json) {
    Json j;
    j["path"] = shown;
    j["package"] = true;
    j["signed"] = sig.state != PackageSignatureState::none;
    j["valid"] = sig.valid() && failures.empty();
    j["signature"] = text;
    j["trust"] = stateName(sig.state);
    j["detail"] = sig.detail.empty() ? Json(nullptr) : Json(sig.detail);
    j["notarizationTicket"] = ticketJson(facts.ticket);
    Json policy = Json::array();
    for (const auto& [rule, why] : failures) policy.push_back({{"item", shown}, {"rule", rule}, {"detail", why}});
    j["policy"] = std::move(policy);
    writeOut(jsonText(j) + "\n");
  } else {
    // Text mode writes one line per package: the escaped name, then the signature text.
    writeOut(escapeText(shown) + ": " + text + "\n");
  }
  // Rule failures and the verbose detail go to standard error in both modes.
  for (const auto& [rule, why] : failures) writeErr(escapeText(shown) + ": rule " + rule + ": " + why);
  if (args.verbose && !sig.detail.empty()) writeErr(escapeText(shown) + ": " + escapeText(sig.detail));
  // An invalid signature decides the outcome before any rule failure does.
  if (!sig.valid()) return Outcome::invalid;
  return failures.empty() ? Outcome::valid : Outcome::policy;
}

Outcome displayPackage(const std::string& shown, const PackageFacts& facts, const DisplayArgs& args) {
  const cs::PackageSignature& sig = facts.signature;
  // With no checksum algorithm the field reads "none"; otherwise it reads the algorithm, then the
  // checksum in hex, such as "sha1 " followed by hex digits.
  const std::string checksum = facts.checksumAlgorithm.empty()
                                   ? std::string("none")
                                   : facts.checksumAlgorithm + " " + cs::toHex(facts.tocChecksum);
  if (args.json) {
    Json j;
    j["path"] = shown;
    j["package"] = true;
    j["tocChecksum"] = checksum;
    j["signed"] = sig.state != PackageSignatureState::none;
    j["signature"] = cs::packageSignatureText(sig);
    j["trust"] = stateName(sig.state);
    j["rsa"] = sig.rsa;
    j["cms"] = sig.cms;
    j["timestamp"] = timeOrNull(sig.timestampTime);
    j["certificateChain"] = certificatesJson(sig.chain);
    j["notarizationTicket"] = ticketJson(facts.ticket);
    writeOut(jsonText(j) + "\n");
  } else {
    std::string out = "Package=" + escapeText(shown) + "\n";
    out += "TOC checksum=" + checksum + "\n";
    out += "Status=" + cs::packageSignatureText(sig) + "\n";
    // The Timestamp line appears only when there is a time; JSON writes null instead.
    if (sig.timestampTime) out += "Timestamp=" + isoTime(*sig.timestampTime) + "\n";
    out += certificatesText(sig.chain);
    out += "Notarization Ticket=" + cs::ticketStateText(facts.ticket.state()) + "\n";
    writeOut(out);
  }
  // The record is written first, then the error line goes to standard error and the outcome is
  // invalid.
  if (!sig.valid()) {
    writeErr(escapeText(shown) + ": " + cs::packageSignatureText(sig) +
             (sig.detail.empty() ? std::string() : ": " + escapeText(sig.detail)));
    return Outcome::invalid;
  }
  return Outcome::valid;
}

}  // namespace qv::tool
