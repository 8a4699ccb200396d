/*
 * Validation threads report differences and requirement misses into two vectors behind one mutex,
 * and the two readers hand back sorted copies once validation is done. Writers append under the
 * lock; readers copy under the lock and sort the copy outside it, so a read never reorders the
 * stored reports.
 */
#include "codesign/diagnostics.h"

#include <algorithm>
#include <tuple>

namespace qv::cs {

const char* differenceKindName(Difference::Kind kind) {
  switch (kind) {
    case Difference::Kind::added:
      return "added";
    case Difference::Kind::modified:
      return "modified";
    case Difference::Kind::missing:
      return "missing";
  }
  // Reached only for a value outside the three enumerators, which is named "modified".
  return "modified";
}

void Diagnostics::difference(Difference d) {
  std::lock_guard lock(mutex_);
  differences_.push_back(std::move(d));
}

void Diagnostics::requirementFailed(RequirementMiss miss) {
  std::lock_guard lock(mutex_);
  requirements_.push_back(std::move(miss));
}

std::vector<Difference> Diagnostics::differences() const {
  std::vector<Difference> out;
  {
    std::lock_guard lock(mutex_);
    out = differences_;
  }
  // An empty subcomponent sorts first, so the code's own differences lead; within a path, kinds
  // follow enumerator order: added, modified, missing.
  std::sort(out.begin(), out.end(), [](const Difference& a, const Difference& b) {
    return std::tie(a.subcomponent, a.path, a.kind) < std::tie(b.subcomponent, b.path, b.kind);
  });
  // The same resource reported more than once with the same kind is kept once.
  out.erase(std::unique(out.begin(), out.end(),
                        [](const Difference& a, const Difference& b) {
                          return a.subcomponent == b.subcomponent && a.path == b.path && a.kind == b.kind;
                        }),
            out.end());
  return out;
}

std::vector<RequirementMiss> Diagnostics::requirementFailures() const {
  std::vector<RequirementMiss> out;
  {
    std::lock_guard lock(mutex_);
    out = requirements_;
  }
  // Stable, so misses of one subcomponent keep the order they were reported in; nothing is
  // deduplicated here.
  std::stable_sort(out.begin(), out.end(),
                   [](const RequirementMiss& a, const RequirementMiss& b) { return a.subcomponent < b.subcomponent; });
  return out;
}

}  // namespace qv::cs
