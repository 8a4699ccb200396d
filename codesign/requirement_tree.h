// The expression tree a requirement text parses into. Shared by the requirement language
// (requirement_parse.cpp, requirement_text.cpp: parsing and printing) and its evaluation
// (requirement_eval.cpp); nothing outside those includes it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codesign/digest.h"

namespace qv::cs {

namespace reqtree {

enum class ReqOp {
  always,
  never,
  andAll,
  orAny,
  negate,
  identifier,
  cdhash,
  platform,
  notarized,
  legacy,
  anchorApple,
  anchorAppleGeneric,
  anchorAppleNamed,
  trustedCerts,  // "certificate trusted": every certificate of the chain
  trustedCert,   // "certificate SLOT trusted", "anchor trusted"
  certHash,      // "certificate SLOT = H...", "anchor = H..."
  certField,
  info,
  entitlement,
  named,
};

enum class MatchOp {
  exists,
  absent,
  equal,
  contains,
  beginsWith,
  endsWith,
  less,
  greater,
  lessEqual,
  greaterEqual,
  on,
  before,
  after,
  onOrBefore,
  onOrAfter,
};

struct Match {
  MatchOp op = MatchOp::exists;
  std::string value;   // string or data operand
  bool isHex = false;  // operand was written as 0x... data
  int64_t time = 0;    // timestamp operand, seconds since 1970 UTC
};

enum class CertKey { subject, email, extension, policy, timestamp, unknown };

}  // namespace reqtree

using namespace reqtree;

// One term or operator of a requirement.
struct RequirementNode {
  ReqOp op = ReqOp::always;
  std::vector<std::unique_ptr<RequirementNode>> kids;
  std::string str;   // identifier, key, name
  Bytes hash;        // cdhash / certificate SHA-1
  int32_t slot = 0;  // certificate index: >= 0 from the leaf, < 0 from the anchor (-1 = anchor)
  uint32_t number = 0;
  Match match;
  CertKey certKey = CertKey::unknown;
  Bytes oid;  // DER content of the OID for extension / policy / timestamp / subject keys
};

// The canonical text of one term or operator and what it holds.
std::string printRequirementNode(const RequirementNode& n);

}  // namespace qv::cs
