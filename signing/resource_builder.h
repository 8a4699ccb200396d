// Sealing a bundle's resources: the CodeResources property list the signer writes, and the default
// rules it seals with.
#pragma once

#include <plist/plist.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "codesign/digest.h"

namespace qv::cs {

struct NestedSeal {
  Bytes cdhash;
  std::string requirement;
};

struct ResourceBuild {
  std::string base;
  std::string resourcesDirRel;
  std::string mainExecutableRel;
  std::vector<uint8_t> hashTypes;  // the CD hash types of the code being signed
  // Signs (or has signed) the nested code at fullPath and returns its seal. Called for each item a nested
  // rule selects, in walk order, before anything else is sealed.
  std::function<NestedSeal(const std::string& fullPath)> sealNested;
  bool flat = false;                    // flat bundles get the flat default rules
  std::optional<plist_t> customRules2;  // custom version-2 rules (borrowed, not freed)
  bool writeV2 = true;                  // false = a version-1-only envelope
  unsigned threads = 0;                 // hashing threads, 0 = all cores
};

// The XML property list codesign would write: rules, files, rules2, files2 (keys sorted). Throws CSError:
// an unreadable directory or file (err::errnoBase + errno), a FIFO, socket or device (errSecCSResourceNotSupported), a
// symlink named .DS_Store (errSecCSDSStoreSymlink), a rule that does not compile (errSecCSResourceRulesInvalid), or
// whatever sealNested throws.
Bytes buildCodeResources(const ResourceBuild&);

// The default rule dictionary codesign writes: version 1 ("rules") or version 2 ("rules2"), for a bundle
// whose Resources directory is resourcesDirRel ("Resources/"), or for a flat bundle. The caller frees it.
plist_t defaultResourceRules(bool version2, bool flat, const std::string& resourcesDirRel);

}  // namespace qv::cs
