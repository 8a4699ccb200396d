/*
 * Builds a bundle's CodeResources plist. buildCodeResources walks the resource base once, then
 * picks version-2 items and version-1 files from that one listing by their rule tables. Nested
 * code is sealed through the caller's callback, and every sealed file is hashed in parallel
 * batches. Finally files, files2, rules and rules2 are written as XML. Throughout, items are named
 * by their index in the walk listing, and each dictionary is filled from a std::map, so its keys
 * come out in byte order.
 */
#include "signing/resource_builder.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "base/dir.h"
#include "base/workpool.h"
#include "codesign/proplist.h"
#include "codesign/resource_rules.h"
#include "codesign/status.h"

namespace qv::cs {

namespace {

// A plain boolean rule, used for the version-1 rules and the catch-all.
void setRule(std::map<std::string, plist_t>& rules, const std::string& key, bool value) {
  rules[key] = plist_new_bool(value);
}

// A dictionary rule: flag keys are written only when set, and the weight always.
void setRule(std::map<std::string, plist_t>& rules, const std::string& key, double weight, unsigned flags) {
  plist_t d = plist_new_dict();
  if (flags & kRuleNested) plist_dict_set_item(d, "nested", plist_new_bool(1));
  if (flags & kRuleOmit) plist_dict_set_item(d, "omit", plist_new_bool(1));
  if (flags & kRuleOptional) plist_dict_set_item(d, "optional", plist_new_bool(1));
  plist_dict_set_item(d, "weight", plist_new_real(weight));
  rules[key] = d;
}

// Moves every value into a new dict in map order and empties the map, so the dict owns the values.
plist_t dictFromSorted(std::map<std::string, plist_t>& items) {
  plist_t d = plist_new_dict();
  for (auto& [k, v] : items) plist_dict_set_item(d, k.c_str(), v);
  items.clear();
  return d;
}

plist_t newData(const Bytes& b) { return plist_new_data(reinterpret_cast<const char*>(b.data()), b.size()); }

// One item of the resource base, in walk order.
struct TreeEntry {
  std::string rel;
  std::string name;
  mode_t type = 0;
};

// An item of the version-2 list and how it is sealed.
struct V2Item {
  enum class Kind { file, nested, symlink } kind;
  bool optional;
  // Index of the item in the walk listing.
  size_t entry;
  std::string target;  // symlinks
};

// A regular file of the version-1 list.
struct V1File {
  size_t entry;
  bool optional;
};

// The digests of every sealed file, each file read once for all the types it needs.
struct FileDigests {
  std::vector<uint8_t> types;                    // ascending
  std::map<size_t, std::vector<Bytes>> byEntry;  // entry -> one digest per type
  // The type's position in types is the digest's position. A type not in types lands past the end,
  // and at() throws; so does an entry that was never hashed.
  const Bytes& of(size_t entry, uint8_t type) const {
    size_t idx = static_cast<size_t>(std::find(types.begin(), types.end(), type) - types.begin());
    return byEntry.at(entry).at(idx);
  }
};

// The whole resource base, depth first, each folder's entries in byte order; excluded items are
// skipped (and never descended into). Both rule sets are applied to this one listing.
std::vector<TreeEntry> listResourceTree(const ResourceBuild& b, const RuleTable& rules2) {
  std::vector<TreeEntry> entries;
  // The top folder is listed following a symbolic link; inner folders are listed with default
  // options.
  auto top = base::listDirectory(b.base, {.followLink = true});
  if (!top) failSys(top.error(), "cannot read directory " + b.base);
  walkResourceTree(top.releaseValue(), [&](const base::DirectoryEntry& child, const std::string& rel,
                                       std::vector<base::DirectoryEntry>& sub) {
    const std::string full = b.base + "/" + rel;
    if (child.statError) failErrno(child.statError, "cannot examine " + full);
    // Exclusions come from rules2 alone. An excluded folder is never descended into, so version 1
    // never sees its contents either.
    if (rules2.excluded(rel)) return WalkStep::next;
    // A .DS_Store symbolic link, matched without case, throws; other symbolic links are allowed.
    if (S_ISLNK(child.type) && strcasecmp(child.name.c_str(), ".DS_Store") == 0)
      fail(err::dsStoreSymlink, ".DS_Store is a symlink: " + full);
    // Anything other than a folder, a symbolic link or a regular file throws.
    if (!S_ISDIR(child.type) && !S_ISLNK(child.type) && !S_ISREG(child.type))
      fail(err::resourceNotSupported, "unsupported file type in bundle: " + full);
    entries.push_back({rel, child.name, child.type});
    if (!S_ISDIR(child.type)) return WalkStep::next;
    auto listed = base::listDirectory(full);
    if (!listed) failSys(listed.error(), "cannot read directory " + full);
    sub = listed.releaseValue();
    return WalkStep::descend;
  });
  return entries;
}

// What the version-2 list seals: files, symbolic links (by their text) and nested code (a folder
// with a dot in its name that a nested rule selects is sealed as one item, its contents skipped).
std::vector<V2Item> chooseVersion2Items(const ResourceBuild& b, const std::vector<TreeEntry>& entries,
                                        const RuleTable& rules2) {
  std::vector<V2Item> v2;
  if (!b.writeV2) return v2;
  std::string skipPrefix;  // subtree of a nested bundle: sealed as one item
  for (size_t i = 0; i < entries.size(); ++i) {
    const TreeEntry& e = entries[i];
    // Everything under a nested bundle follows it directly in walk order, so one prefix is enough,
    // and the first entry outside clears it. Example: after Frameworks/A.framework,
    // Frameworks/A.framework/A is skipped but Frameworks/B is not.
    if (!skipPrefix.empty() && e.rel.compare(0, skipPrefix.size(), skipPrefix) == 0) continue;
    skipPrefix.clear();
    const Rule* rule = rules2.find(e.rel);
    // An item with no matching rule, or with an exclusion, is left out.
    if (!rule || rule->has(kRuleExclusion)) continue;
    bool optional = rule->has(kRuleOptional);
    if (S_ISDIR(e.type)) {
      // A folder is sealed as nested code only if a nested rule matches and its name has a dot;
      // other folders are only walked through.
      if (rule->has(kRuleNested) && e.name.find('.') != std::string::npos) {
        v2.push_back({V2Item::Kind::nested, optional, i, {}});
        skipPrefix = e.rel + "/";
      }
      continue;
    }
    // Omit applies to files and links here; folders were handled above.
    if (rule->has(kRuleOmit)) continue;
    // Symbolic links are checked before the nested rule, so a link is never sealed as code.
    if (S_ISLNK(e.type))
      v2.push_back({V2Item::Kind::symlink, optional, i, readLinkText(b.base + "/" + e.rel)});
    else if (rule->has(kRuleNested))
      v2.push_back({V2Item::Kind::nested, optional, i, {}});
    else
      v2.push_back({V2Item::Kind::file, optional, i, {}});
  }
  return v2;
}

// Version 1 seals regular files only, with SHA-1 (codesign leaves symlinks out of "files").
std::vector<V1File> chooseVersion1Files(const std::vector<TreeEntry>& entries, const RuleTable& rules1) {
  std::vector<V1File> v1;
  for (size_t i = 0; i < entries.size(); ++i) {
    const TreeEntry& e = entries[i];
    if (!S_ISREG(e.type)) continue;
    const Rule* rule = rules1.find(e.rel);
    // Files with no matching rule, and files whose rule has omit or exclusion set, are left out.
    if (!rule || rule->has(kRuleOmit | kRuleExclusion)) continue;
    v1.push_back({i, rule->has(kRuleOptional)});
  }
  return v1;
}

// Nested code is signed first, in walk order, so its seal is known before anything else is sealed.
std::map<size_t, NestedSeal> sealNestedCode(const ResourceBuild& b, const std::vector<TreeEntry>& entries,
                                            const std::vector<V2Item>& v2) {
  std::map<size_t, NestedSeal> nested;
  for (const V2Item& item : v2) {
    if (item.kind != V2Item::Kind::nested) continue;
    // A nested item with no callback is an internal error.
    if (!b.sealNested) fail(err::internalError, "no signer for nested code: " + entries[item.entry].rel);
    // Keyed by entry index, the same key that writeFiles2 looks up.
    nested[item.entry] = b.sealNested(b.base + "/" + entries[item.entry].rel);
  }
  return nested;
}

// Hashes every sealed file on the pool; the first failure in walk order is the one thrown.
FileDigests hashSealedFiles(const ResourceBuild& b, const std::vector<TreeEntry>& entries,
                            const std::vector<V2Item>& v2, const std::vector<V1File>& v1,
                            const std::vector<uint8_t>& types2) {
  FileDigests digests;
  digests.types = types2;
  // SHA-1 (type 1) is added whenever version 1 has files, since files lists SHA-1 digests. types
  // is kept sorted.
  if (!v1.empty() && !std::binary_search(digests.types.begin(), digests.types.end(), uint8_t{1})) {
    digests.types.push_back(1);
    std::sort(digests.types.begin(), digests.types.end());
  }
  // operator[] creates an empty slot per entry, so a file that is in both lists gets one slot and
  // is read once.
  for (const V2Item& item : v2)
    if (item.kind == V2Item::Kind::file) digests.byEntry[item.entry];
  for (const V1File& file : v1) digests.byEntry[file.entry];
  // Pointers into the map stay valid because no entry is added after this point.
  std::vector<std::pair<const size_t, std::vector<Bytes>>*> jobs;
  for (auto& kv : digests.byEntry) jobs.push_back(&kv);
  // Batches of kFilesHashedPerJob; within a batch the first failing file is the batch's failure.
  const size_t batches = (jobs.size() + kFilesHashedPerJob - 1) / kFilesHashedPerJob;
  (void)base::parallelFor(b.threads, batches, [&](size_t batch) {
    const size_t first = batch * kFilesHashedPerJob;
    const size_t end = std::min(jobs.size(), first + kFilesHashedPerJob);
    std::vector<std::string> full;
    for (size_t j = first; j < end; ++j) full.push_back(b.base + "/" + entries[jobs[j]->first].rel);
    std::vector<const std::string*> paths;
    for (const std::string& f : full) paths.push_back(&f);
    std::vector<FileHash> hashed;
    // Results are indexed by position in paths, one FileHash per file, with a digest for each
    // requested type.
    hashResourceFiles(paths, digests.types, hashed);
    for (size_t j = first; j < end; ++j) {
      FileHash& h = hashed[j - first];
      if (h.failed()) throw CSError(h.status, std::move(h.detail));
      // A file that has disappeared since the walk is reported as ENOENT.
      if (!h.found) failErrno(ENOENT, "cannot open " + full[j - first]);
      // Each batch writes only its own map slots, so the batches need no lock.
      jobs[j]->second = std::move(h.digests);
    }
    return true;
  });
  return digests;
}

plist_t writeFiles1(const std::vector<TreeEntry>& entries, const std::vector<V1File>& v1, const FileDigests& digests) {
  std::map<std::string, plist_t> files1;
  for (const V1File& file : v1) {
    const Bytes& sha1 = digests.of(file.entry, 1);
    // A required file is sealed as bare data; an optional one as a dict with hash and optional.
    if (!file.optional) {
      files1[entries[file.entry].rel] = newData(sha1);
    } else {
      plist_t d = plist_new_dict();
      plist_dict_set_item(d, "hash", newData(sha1));
      plist_dict_set_item(d, "optional", plist_new_bool(1));
      files1[entries[file.entry].rel] = d;
    }
  }
  return dictFromSorted(files1);
}

plist_t writeFiles2(const std::vector<TreeEntry>& entries, const std::vector<V2Item>& v2,
                    const std::map<size_t, NestedSeal>& nested, const FileDigests& digests,
                    const std::vector<uint8_t>& types2) {
  std::map<std::string, plist_t> files2;
  for (const V2Item& item : v2) {
    plist_t seal = nullptr;
    switch (item.kind) {
      case V2Item::Kind::nested: {
        const NestedSeal& ns = nested.at(item.entry);
        seal = plist_new_dict();
        plist_dict_set_item(seal, "cdhash", newData(ns.cdhash));
        if (item.optional) plist_dict_set_item(seal, "optional", plist_new_bool(1));
        plist_dict_set_item(seal, "requirement", plist_new_string(ns.requirement.c_str()));
        break;
      }
      case V2Item::Kind::symlink: {
        seal = plist_new_dict();
        if (item.optional) plist_dict_set_item(seal, "optional", plist_new_bool(1));
        plist_dict_set_item(seal, "symlink", plist_new_string(item.target.c_str()));
        break;
      }
      case V2Item::Kind::file: {
        // Bare data is written only when SHA-1 is the only type and the file is required.
        // Otherwise the seal is a dict with one key per type; for example, two types give two hash
        // entries.
        if (types2.size() == 1 && types2[0] == 1 && !item.optional) {
          seal = newData(digests.of(item.entry, 1));
          break;
        }
        seal = plist_new_dict();
        for (uint8_t t : types2) plist_dict_set_item(seal, hashTypeSealKey(t), newData(digests.of(item.entry, t)));
        if (item.optional) plist_dict_set_item(seal, "optional", plist_new_bool(1));
        break;
      }
    }
    // Keyed by relative path, so files2 comes out sorted.
    files2[entries[item.entry].rel] = seal;
  }
  return dictFromSorted(files2);
}

// The envelope as XML, its keys in byte order; the dictionaries given are taken over.
Bytes writeEnvelope(plist_t files1, plist_t files2, PlistPtr rules1, PlistPtr rules2, bool writeV2) {
  PlistPtr root(plist_new_dict());
  plist_dict_set_item(root.get(), "files", files1);
  // Without version 2, files2 is not attached to root, so it is freed here.
  if (writeV2)
    plist_dict_set_item(root.get(), "files2", files2);
  else
    plist_free(files2);
  // release hands each rule dict to root, whose PlistPtr frees the whole tree.
  plist_dict_set_item(root.get(), "rules", rules1.release());
  if (writeV2) plist_dict_set_item(root.get(), "rules2", rules2.release());
  char* xml = nullptr;
  uint32_t len = 0;
  plist_to_xml(root.get(), &xml, &len);
  if (!xml) fail(err::internalError, "cannot write the resource dictionary");
  Bytes out(reinterpret_cast<uint8_t*>(xml), reinterpret_cast<uint8_t*>(xml) + len);
  plist_to_xml_free(xml);
  return out;
}

}  // namespace

plist_t defaultResourceRules(bool version2, bool flat, const std::string& resourcesDirRel) {
  // r is the escaped resources path, or empty for a flat bundle, so the lproj rules below are
  // anchored at the resources folder or at the root.
  const std::string r = flat ? std::string() : escapeRegex(resourcesDirRel);
  std::map<std::string, plist_t> rules;
  if (!version2) {
    setRule(rules, "^version.plist$", true);
    // Version 1 seals version.plist and the resources folder, or everything when the bundle is
    // flat.
    setRule(rules, flat ? "^.*" : "^" + r, true);
  } else {
    setRule(rules, "^.*", true);
    if (!flat) {
      // Top-level items and the listed code folders get nested rules at weight 10; the resources
      // rule below has 20.
      setRule(rules, "^[^/]+$", 10, kRuleNested);
      setRule(rules,
              "^(Frameworks|SharedFrameworks|PlugIns|Plug-ins|XPCServices|Helpers|MacOS|Library/"
              "(Automator|Spotlight|LoginItems))/",
              10, kRuleNested);
      setRule(rules, "^" + r, 20, 0);
    }
    // Weight 11, above the nested rules' 10, and without the nested flag.
    setRule(rules, ".*\\.dSYM($|/)", 11, 0);
    setRule(rules, "^(.*/)?\\.DS_Store$", 2000, kRuleOmit);
    setRule(rules, "^Info\\.plist$", 20, kRuleOmit);
    setRule(rules, "^version\\.plist$", 20, 0);
    setRule(rules, "^embedded\\.provisionprofile$", 20, 0);
    setRule(rules, "^PkgInfo$", 20, kRuleOmit);
  }
  // Shared by both versions: any .lproj folder is optional, Base.lproj is not, and
  // locversion.plist is omitted.
  setRule(rules, "^" + r + ".*\\.lproj/", 1000, kRuleOptional);
  setRule(rules, "^" + r + "Base\\.lproj/", 1010, 0);
  setRule(rules, "^" + r + ".*\\.lproj/locversion.plist$", 1100, kRuleOmit);
  return dictFromSorted(rules);
}

Bytes buildCodeResources(const ResourceBuild& b) {
  // An empty hash list throws before the tree is read.
  if (b.hashTypes.empty()) fail(err::internalError, "no hash types to seal resources with");
  PlistPtr rules1(defaultResourceRules(false, b.flat, b.resourcesDirRel));
  // Custom rules are copied, so rules2 always owns its own dict.
  PlistPtr rules2(b.customRules2 ? plist_copy(*b.customRules2) : defaultResourceRules(true, b.flat, b.resourcesDirRel));
  RuleTable t1, t2;
  // The main executable is excluded in both tables, since its own signature covers it.
  t1.addExclusions(b.mainExecutableRel);
  t1.addFromPlist(rules1.get());
  t2.addExclusions(b.mainExecutableRel);
  t2.addFromPlist(rules2.get());

  // Listed using rules2's exclusions; version 1 filters the same listing.
  const std::vector<TreeEntry> entries = listResourceTree(b, t2);
  const std::vector<V2Item> v2 = chooseVersion2Items(b, entries, t2);
  const std::vector<V1File> v1 = chooseVersion1Files(entries, t1);
  // Nested code is sealed before hashing, so a file that version 1 seals inside nested code is
  // hashed after that code has been signed.
  const std::map<size_t, NestedSeal> nested = sealNestedCode(b, entries, v2);

  // Sorted with duplicates removed; for example, {2, 1, 2} becomes {1, 2}.
  std::vector<uint8_t> types2 = b.hashTypes;
  std::sort(types2.begin(), types2.end());
  types2.erase(std::unique(types2.begin(), types2.end()), types2.end());
  const FileDigests digests = hashSealedFiles(b, entries, v2, v1, types2);

  plist_t files1 = writeFiles1(entries, v1, digests);
  plist_t files2 = writeFiles2(entries, v2, nested, digests, types2);
  return writeEnvelope(files1, files2, std::move(rules1), std::move(rules2), b.writeV2);
}

}  // namespace qv::cs
