// Sealed resources of a bundle: the CodeResources dictionary, its rules, the walk over the resource
// base that checks every sealed item, and the builder that writes CodeResources when signing.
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

#include <plist/plist.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "codesign/digest.h"
#include "codesign/status.h"

namespace qv::cs {

struct ResourceCheck {
  std::string base;                    // real path of the resource base, no trailing '/'
  plist_t codeResources = nullptr;     // the parsed root dictionary (already bound and parsed by the caller,
                                       // with parsePropertyList: libplist aborts on some raw inputs)
  std::vector<uint8_t> hashTypes;      // every CodeDirectory hash type present in the code (for seal digests)
  uint8_t bestHashType = 0;            // best CD's hash type (for the "digest must exist" rule)
  std::string mainExecutableRel;       // main executable path relative to base ("MacOS/App"), or empty
  std::string resourcesDirRel;         // "Resources/" for apps and frameworks, "" for flat bundles
  bool strict = true;
  // Validates nested code at fullPath whose seal carries `requirement`. Return false when the requirement is
  // not satisfied (collected as errSecCSBadNestedCode); throw CSError for every other failure (thrown as is).
  // May be called from several threads at once.
  std::function<bool(const std::string& fullPath, const std::string& requirement)> validateNested;
  unsigned threads = 0;                // 0 = all cores
};

// Checks the envelope, the rules and every item of the resource base against the seals; throws CSError.
// The plist is only read, and only from the calling thread.
void validateResources(const ResourceCheck&);

struct NestedSeal {
  Bytes cdhash;
  std::string requirement;
};

struct ResourceBuild {
  std::string base;
  std::string resourcesDirRel;
  std::string mainExecutableRel;
  std::vector<uint8_t> hashTypes;                         // the CD hash types of the code being signed
  // Signs (or has signed) the nested code at fullPath and returns its seal. Called for each item a nested
  // rule selects, in walk order, before anything else is sealed.
  std::function<NestedSeal(const std::string& fullPath)> sealNested;
  bool flat = false;                                      // flat bundles get the flat default rules
  std::optional<plist_t> customRules2;                    // custom version-2 rules (borrowed, not freed)
  bool writeV2 = true;                                    // false = a version-1-only envelope
  unsigned threads = 0;                                   // hashing threads, 0 = all cores
};

// The XML property list codesign would write: rules, files, rules2, files2 (keys sorted). Throws CSError:
// an unreadable directory or file (100000+errno), a FIFO, socket or device (-67016), a symlink named
// .DS_Store (-67012), a rule that does not compile (-67053), or whatever sealNested throws.
Bytes buildCodeResources(const ResourceBuild&);

// The default rule dictionary codesign writes: version 1 ("rules") or version 2 ("rules2"), for a bundle
// whose Resources directory is resourcesDirRel ("Resources/"), or for a flat bundle. The caller frees it.
plist_t defaultResourceRules(bool version2, bool flat, const std::string& resourcesDirRel);

// A POSIX extended regular expression that matches `text` literally.
std::string escapeRegex(const std::string& text);

}  // namespace qv::cs
