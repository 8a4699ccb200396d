// Validation of a bundle's sealed resources: the CodeResources envelope, its rules (resource_rules.h),
// and the walk over the resource base that checks every sealed item. Writing CodeResources is the
// signer's (signing/resource_builder.h).
//
// Walk order: depth first, pre-order, the entries of every directory sorted by their names byte by byte.
// Apple walks in the file system's directory order and hashes on a thread pool, so with several problems
// the one it names can change between runs. We hash on a pool too, but the reported error never depends
// on which thread finished first:
//   * an error that stops validation ("thrown") beats every error that is only remembered ("collected");
//   * among thrown errors the one met first in walk order wins;
//   * among collected errors the first in walk order wins, then the never-visited ("missing") entries
//     in byte-wise sorted order of their paths.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "codesign/diagnostics.h"
#include "codesign/digest.h"
#include "codesign/resource_directory.h"
#include "codesign/status.h"

namespace qv::cs {

struct ResourceCheck {
  std::string base;                                  // real path of the resource base, no trailing '/'
  const ResourceDirectory* codeResources = nullptr;  // already bound to the signature and read by the caller
  std::vector<uint8_t> hashTypes;  // every CodeDirectory hash type present in the code (for seal digests)
  uint8_t bestHashType = 0;        // best CD's hash type (for the "digest must exist" rule)
  std::string mainExecutableRel;   // main executable path relative to base ("MacOS/App"), or empty
  std::string resourcesDirRel;     // "Resources/" for apps and frameworks, "" for flat bundles
  bool strict = true;
  // Validates nested code at fullPath whose seal carries `requirement`. Return false when the requirement is
  // not satisfied (collected as errSecCSBadNestedCode); throw CSError for every other failure (thrown as is).
  // May be called from several threads at once.
  std::function<bool(const std::string& fullPath, const std::string& requirement)> validateNested;
  unsigned threads = 0;  // 0 = all cores
  // Reports: told every added, modified and missing resource by its path relative to base, possibly
  // from several threads at once. With it the walk goes on past the problem that decides the
  // verdict, so as to name them all; the verdict stays the same. Empty: the walk stops there.
  std::function<void(Difference::Kind kind, const std::string& rel)> difference;
};

// Checks the resource base against the seals, in named steps: choose the envelope (version 2 when
// "files2" is there), the strict envelope checks, the rule table, the walk (each item checked against
// its seal, hashing and nested code on the pool), then the sealed entries never met. Throws CSError.
// The directory is only read, and only from the calling thread.
void validateResources(const ResourceCheck&);

}  // namespace qv::cs
