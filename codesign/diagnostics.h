// What a validation found wrong, beyond its verdict: every added, modified and missing resource at
// any depth, and the clause of a requirement that did not hold, as a release engineer reads them.
// Collecting never changes a verdict or its status, which stay the first problem in walk order.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "codesign/requirement.h"

namespace qv::cs {

struct Difference {
  enum class Kind : uint8_t { added, modified, missing };
  Kind kind = Kind::modified;
  std::string path;          // the resource, under the name the caller gave the code
  std::string subcomponent;  // the nested code whose seal it breaks; empty: the code itself
};

// "added", "modified", "missing".
const char* differenceKindName(Difference::Kind kind);

struct RequirementMiss {
  RequirementFailure failure;
  std::string subcomponent;  // nested code whose seal's requirement failed; empty: the caller's own
};

// Filled by validation, possibly from several threads at once; read once validation has returned.
class Diagnostics {
 public:
  void difference(Difference d);
  void requirementFailed(RequirementMiss miss);

  // The code's own differences first, then each subcomponent's by its path; each group by path.
  std::vector<Difference> differences() const;
  // The caller's own requirement first, then nested code's by path.
  std::vector<RequirementMiss> requirementFailures() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Difference> differences_;
  std::vector<RequirementMiss> requirements_;
};

}  // namespace qv::cs
