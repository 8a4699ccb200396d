// The code requirement language: the text a parent's resource seal uses to bind nested code
// ("identifier \"x\" and anchor apple generic and ...", "cdhash H\"...\" or ..."), parsed into a
// small expression tree and evaluated against one slice of the nested code.
//
// Requirement texts arrive from signed but otherwise untrusted bundles, so parsing is bounded:
// nesting of parentheses and "!" is limited (deeper text is rejected as invalid, never a stack
// overflow) and long flat chains are parsed and evaluated without recursion.
#pragma once

#include <plist/plist.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codesign/digest.h"
#include "codesign/status.h"

namespace qv::cs {

struct RequirementContext {
  std::string identifier;          // best CodeDirectory's identifier
  Bytes cdhash;                    // 20-byte truncated cdhash of the slice's best CD
  std::vector<Bytes> chain;        // DER certificates leaf first .. anchor last; empty for ad hoc
  plist_t info = nullptr;          // the code's Info.plist dictionary, or null
  plist_t entitlements = nullptr;  // the code's entitlements dictionary, or null
  uint32_t platform = 0;           // best CodeDirectory's platform field; 0 for third-party code
  bool notarized = false;          // a stapled ticket, well formed and Apple-signed, lists this slice
};

struct RequirementNode;

// Why a requirement is not satisfied: its first clause from the left that does not hold (an "or"
// whose alternatives all fail, or a negation, is one clause), and what the code has there.
struct RequirementFailure {
  std::string clause;  // in canonical text form
  std::string found;   // e.g. "\"ABCDE12345\"", "absent", "ad hoc (no certificates)"; empty when nothing applies
};

class Requirement {
 public:
  // Throws CSError(err::reqInvalid) on any syntax error, on nesting deeper than
  // kRequirementMaxDepth, and on the certificate file-path form (see requirement_lex.cpp).
  static Requirement parse(std::string_view text);
  // Throws CSError(err::unimplemented) for terms that need databases this system does not have
  // (named sub-requirements "(NAME)" and named Apple anchors "anchor apple NAME"), but only when
  // evaluation actually reaches them ("and"/"or" short-circuit from left to right). Terms that
  // depend on keychain trust settings or Gatekeeper's legacy exception are false; "notarized" is
  // ctx.notarized, which the caller judges from the stapled ticket.
  // A Requirement is immutable: evaluate may run on several threads at once.
  bool evaluate(const RequirementContext& ctx) const;
  // The failing clause when evaluate(ctx) is false; nullopt when it is true. Throws as evaluate does.
  std::optional<RequirementFailure> explain(const RequirementContext& ctx) const;
  // Canonical text form: parse(r.text()).text() == r.text(), and both evaluate alike.
  std::string text() const;
  // Whether a term asks for the signed entitlements ("entitlement[KEY]") or the stapled ticket
  // ("notarized"): what the evaluation context must hold, so nothing else need be read.
  bool asksForEntitlements() const;
  bool asksForTicket() const;

 private:
  explicit Requirement(std::shared_ptr<const RequirementNode> root) : root_(std::move(root)) {}
  std::shared_ptr<const RequirementNode> root_;
};

// Maximum nesting of parentheses and "!" a requirement text may use.
inline constexpr size_t kRequirementMaxDepth = 256;

// Designated requirement texts the signer writes into seals. Both are in canonical form.
// `cdhash H"..." or cdhash H"..."`: one term per 20-byte truncated cdhash, in the given order.
// Throws CSError(err::internalError) when the list is empty or a hash is not 20 bytes.
std::string adhocDesignatedRequirement(const std::vector<Bytes>& cdhashes20);
// `identifier "ID" and certificate root = H"<SHA-1 of the root certificate's DER>"`.
std::string certificateDesignatedRequirement(const std::string& identifier, std::span<const uint8_t> rootCertDer);

}  // namespace qv::cs
