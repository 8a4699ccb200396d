#include "codesign/resources.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <set>

#include "base/dir.h"
#include "base/fd.h"
#include "base/first_error.h"
#include "base/workpool.h"
#include "codesign/proplist.h"
#include "codesign/resource_directory.h"
#include "codesign/resource_rules.h"

namespace qv::cs {

namespace {

// ---------------------------------------------------------------------------------------------
// The problems found

// The problems a validation found, shared by the walker and the workers. Each problem carries the
// position of its item in walk order, so the verdict is the same whichever thread reports first. An
// error that stops validation ("thrown") beats every error that is only remembered ("collected").
class SealProblems {
 public:
  void thrown(uint64_t seq, OSStatus code, std::string detail) { thrown_.offer(seq, CSError(code, std::move(detail))); }
  void collected(uint64_t seq, OSStatus code, std::string detail) {
    collected_.offer(seq, CSError(code, std::move(detail)));
  }
  // Work at a later position cannot change the verdict once something earlier was thrown.
  bool superseded(uint64_t seq) const { return thrown_.failedBefore(seq); }
  bool anyThrown() const { return thrown_.failed(); }

  void throwIfThrown() {
    if (auto e = thrown_.take()) throw *e;
  }
  void throwIfCollected() {
    if (auto e = collected_.take()) throw *e;
  }

 private:
  base::FirstErrorInOrder<CSError> thrown_;
  base::FirstErrorInOrder<CSError> collected_;
};

void recordCurrent(SealProblems& outcome, uint64_t seq) {
  try {
    throw;
  } catch (const CSError& e) {
    outcome.thrown(seq, e.code(), e.detail());
  } catch (const std::bad_alloc&) {
    outcome.thrown(seq, err::allocate, "out of memory");
  } catch (const std::exception& e) {
    outcome.thrown(seq, err::internalError, e.what());
  } catch (...) {
    outcome.thrown(seq, err::internalError, "unexpected failure");
  }
}

// ---------------------------------------------------------------------------------------------
// Validation

enum class ItemKind { file, symlink, directory };

class Validator {
 public:
  Validator(const ResourceCheck& check, SealProblems& outcome, base::WorkPool& pool)
      : c_(check), outcome_(outcome), pool_(pool) {}

  void chooseEnvelope() {
    if (!c_.codeResources) fail(err::resourcesInvalid, "resource dictionary is not a dictionary");
    const ResourceDirectory& dir = *c_.codeResources;
    v2_ = dir.section(2) != ResourceDirectory::Section::absent;
    rules_ = plist_dict_get_item(dir.others(), v2_ ? "rules2" : "rules");
    files_ = &dir.seals(v2_ ? 2 : 1);
    visited_.assign(files_->size(), false);
    if (!isType(rules_, PLIST_DICT) || dir.section(v2_ ? 2 : 1) != ResourceDirectory::Section::dictionary)
      fail(err::resourcesInvalid,
           v2_ ? "rules2/files2 are not two dictionaries" : "rules/files are not two dictionaries");
  }

  void strictEnvelopeChecks() {
    const char* catchAll = v2_ ? "^.*" : "^Resources/";
    plist_t all = plist_dict_get_item(rules_, catchAll);
    if (!isType(all, PLIST_BOOLEAN) || !isTrue(all))
      fail(err::weakResourceRules, std::string("resource rules lack the catch-all ") + catchAll);
    const std::set<std::string> allowed = {"^(.*/)?\\.DS_Store$", "^Info\\.plist$", "^PkgInfo$",
                                           "^" + c_.resourcesDirRel + ".*\\.lproj/locversion.plist$"};
    forEachEntry(rules_, [&](const std::string& key, plist_t value) {
      bool omits = (isType(value, PLIST_BOOLEAN) && !isTrue(value)) ||
                   (isType(value, PLIST_DICT) && isTrue(plist_dict_get_item(value, "omit")));
      if (omits && !allowed.count(key)) fail(err::weakResourceRules, "resource rules omit " + key);
    });
    if (!v2_) fail(err::weakResourceEnvelope, "version 1 resource envelope");
  }

  void buildRules() {
    table_.addExclusions(c_.mainExecutableRel);
    table_.addFromPlist(rules_);
  }

  // Every item below the base, in walk order; the files of the last partial batch are handed to
  // the pool before it returns, whatever ended the walk.
  void walk() {
    walkTree();
    submitBatch();
  }

  void walkTree() {
    mainFull_ = c_.mainExecutableRel.empty() ? std::string() : c_.base + "/" + c_.mainExecutableRel;
    types_ = c_.hashTypes;
    if (types_.empty() && c_.bestHashType) types_.push_back(c_.bestHashType);
    std::sort(types_.begin(), types_.end());
    types_.erase(std::unique(types_.begin(), types_.end()), types_.end());

    std::vector<base::DirectoryEntry> top;
    const uint64_t rootSeq = seq_++;
    try {
      if (!listFolder(c_.base, true, top)) return;
    } catch (...) {
      recordCurrent(outcome_, rootSeq);
      return;
    }
    walkResourceTree(std::move(top), [this](const base::DirectoryEntry& child, const std::string& rel,
                                            std::vector<base::DirectoryEntry>& sub) {
      if (outcome_.anyThrown() && !collecting()) return WalkStep::stop;
      const uint64_t seq = seq_++;
      try {
        return visit(child, rel, seq, sub) ? WalkStep::descend : WalkStep::next;
      } catch (...) {
        recordCurrent(outcome_, seq);
        return collecting() ? WalkStep::next : WalkStep::stop;
      }
    });
  }

  // Reports: the entries never visited that had to be there, whatever the verdict.
  void reportMissingDifferences() {
    for (size_t i = 0; i < files_->size(); ++i) {
      const ResourceSeal s = files_->seal(i);
      if (!visited_[i] && !s.optional && s.kind != ResourceSeal::Kind::malformed)
        c_.difference(Difference::Kind::missing, std::string(files_->key(i)));
    }
  }

  bool collecting() const { return bool(c_.difference); }

  // Entries never visited, in byte-wise order of their paths; malformed seals are thrown here too.
  void reportMissing() {
    for (size_t i = 0; i < files_->size(); ++i) {
      if (visited_[i]) continue;
      uint64_t seq = seq_++;
      const ResourceSeal s = sealAt(i);
      if (!s.optional) outcome_.collected(seq, err::badResource, "resource missing: " + std::string(files_->key(i)));
    }
  }

 private:
  // Lists a folder of the walk (a link is followed only at the root). False when it cannot be read
  // and validation is not strict: its sealed contents then end up missing.
  bool listFolder(const std::string& full, bool isRoot, std::vector<base::DirectoryEntry>& out) {
    auto listed = base::listDirectory(full, {.followLink = isRoot});
    if (listed) {
      out = listed.releaseValue();
      return true;
    }
    const int e = listed.error().code;
    if (e == EACCES || e == EPERM) {
      if (c_.strict) fail(err::signatureNotVerifiable, "cannot read directory " + full);
      return false;
    }
    failSys(listed.error(), "cannot read directory " + full);
  }

  // Handles one entry; returns true (with `sub` filled) when the walk should descend into it.
  bool visit(const base::DirectoryEntry& child, const std::string& rel, uint64_t seq,
             std::vector<base::DirectoryEntry>& sub) {
    const std::string full = c_.base + "/" + rel;
    if (child.statError) {
      if (c_.strict) fail(err::resourceNotSupported, "cannot examine " + full);
      return false;
    }
    if (S_ISDIR(child.type)) {
      const Rule* rule = table_.find(rel);
      if (rule && rule->has(kRuleExclusion)) return false;
      if (rule && rule->has(kRuleNested) && child.name.find('.') != std::string::npos) {
        checkItem(rel, full, ItemKind::directory, seq);
        return false;
      }
      return listFolder(full, false, sub);
    }
    if (S_ISLNK(child.type)) {
      if (strcasecmp(child.name.c_str(), ".DS_Store") == 0)
        fail(err::dsStoreSymlink, ".DS_Store is a symlink: " + full);
      const Rule* rule = table_.find(rel);
      if (!rule || rule->has(kRuleOmit | kRuleExclusion)) return false;
      checkItem(rel, full, ItemKind::symlink, seq);
      return false;
    }
    if (S_ISREG(child.type)) {
      const Rule* rule = table_.find(rel);
      if (!rule || rule->has(kRuleOmit | kRuleExclusion)) return false;
      checkItem(rel, full, ItemKind::file, seq);
      return false;
    }
    if (c_.strict) fail(err::resourceNotSupported, "unsupported file type in bundle: " + full);
    return false;
  }

  // A difference that does not stop validation: remembered in walk order, and reported.
  void differs(uint64_t seq, Difference::Kind kind, const std::string& what, const std::string& rel) {
    outcome_.collected(seq, err::badResource, what + rel);
    if (collecting()) c_.difference(kind, rel);
  }

  void checkItem(const std::string& rel, const std::string& full, ItemKind kind, uint64_t seq) {
    if (!mainFull_.empty() && full == mainFull_) {
      outcome_.collected(seq, err::badResource, "main executable sealed as a resource: " + rel);
      return;
    }
    const std::optional<size_t> index = files_->find(rel);
    if (!index) {
      if (!v2_ && kind == ItemKind::symlink) return;  // version 1 never sealed symlinks
      differs(seq, Difference::Kind::added, "resource added: ", rel);
      return;
    }
    const ResourceSeal seal = sealAt(*index);
    visited_[*index] = true;
    switch (seal.kind) {
      case ResourceSeal::Kind::nested:
        return checkNestedSeal(rel, full, kind, seal, seq);
      case ResourceSeal::Kind::symlink:
        return checkSymlinkSeal(rel, full, kind, seal, seq);
      case ResourceSeal::Kind::file:
        return checkFileSeal(rel, full, kind, seal, seq);
      case ResourceSeal::Kind::malformed:
        break;  // sealAt has thrown
    }
  }

  // The seal of table entry i; a malformed one stops validation.
  ResourceSeal sealAt(size_t i) const {
    ResourceSeal s = files_->seal(i);
    if (s.kind == ResourceSeal::Kind::malformed) fail(err::resourcesInvalid, std::string(s.text));
    return s;
  }

  // Nested code is validated as code of its own (on the pool) and must meet its seal's requirement.
  void checkNestedSeal(const std::string& rel, const std::string& full, ItemKind kind, const ResourceSeal& seal,
                       uint64_t seq) {
    if (kind == ItemKind::symlink) {
      differs(seq, Difference::Kind::modified, "nested code replaced by a symlink: ", rel);
      return;
    }
    if (!c_.validateNested) fail(err::internalError, "no validator for nested code: " + rel);
    pool_.submit([this, seq, full, rel, req = std::string(seal.text)] {
      if (outcome_.superseded(seq) && !collecting()) return;
      try {
        if (!c_.validateNested(full, req))
          outcome_.collected(seq, err::badNestedCode, "nested code does not satisfy its sealed requirement: " + rel);
      } catch (...) {
        recordCurrent(outcome_, seq);
      }
    });
  }

  // A sealed link must still be a link with the same text.
  void checkSymlinkSeal(const std::string& rel, const std::string& full, ItemKind kind, const ResourceSeal& seal,
                        uint64_t seq) {
    if (kind != ItemKind::symlink) {
      differs(seq, Difference::Kind::modified, "sealed symlink is no longer a symlink: ", rel);
      return;
    }
    if (readLinkText(full) != seal.text) differs(seq, Difference::Kind::modified, "symlink altered: ", rel);
  }

  // A sealed file must hash (on the pool) to its sealed digest for every hash type of the code.
  void checkFileSeal(const std::string& rel, const std::string& full, ItemKind kind, const ResourceSeal& seal,
                     uint64_t seq) {
    if (!seal.digestFor(c_.bestHashType))
      fail(err::resourcesInvalid, "resource seal lacks a digest for the code's hash type: " + rel);
    if (kind == ItemKind::symlink) {
      differs(seq, Difference::Kind::modified, "sealed file replaced by a symlink: ", rel);
      return;
    }
    // A type whose digest is absent (no own key and no "hash") can never match.
    std::vector<Bytes> expected;
    for (uint8_t t : types_) {
      const auto d = seal.digestFor(t);
      expected.push_back(d ? Bytes(d->begin(), d->end()) : Bytes{});
    }
    batch_.push_back({seq, full, rel, std::move(expected), seal.optional});
    if (batch_.size() == kFilesHashedPerJob) submitBatch();
  }

  struct FileCheck {
    uint64_t seq;
    std::string full, rel;
    std::vector<Bytes> expected;
    bool optional;
  };

  // Files go to the pool kFilesHashedPerJob at a time; each keeps its own place in walk order.
  void submitBatch() {
    if (batch_.empty()) return;
    pool_.submit([this, files = std::move(batch_)] { checkFiles(files); });
    batch_.clear();
  }

  void checkFiles(const std::vector<FileCheck>& files) {
    std::vector<const FileCheck*> wanted;
    std::vector<const std::string*> paths;
    for (const FileCheck& f : files) {
      if (outcome_.superseded(f.seq) && !collecting()) continue;
      wanted.push_back(&f);
      paths.push_back(&f.full);
    }
    std::vector<FileHash> hashed;
    try {
      hashResourceFiles(paths, types_, hashed);
    } catch (...) {
      for (const FileCheck* f : wanted) recordCurrent(outcome_, f->seq);
      return;
    }
    for (size_t i = 0; i < wanted.size(); ++i) {
      const FileCheck& f = *wanted[i];
      if (hashed[i].failed()) {
        outcome_.thrown(f.seq, hashed[i].status, std::move(hashed[i].detail));
      } else if (!hashed[i].found) {
        if (!f.optional) differs(f.seq, Difference::Kind::missing, "resource missing: ", f.rel);
      } else if (hashed[i].digests != f.expected) {
        differs(f.seq, Difference::Kind::modified, "resource modified: ", f.rel);
      }
    }
  }

  const ResourceCheck& c_;
  SealProblems& outcome_;
  base::WorkPool& pool_;
  std::vector<FileCheck> batch_;
  bool v2_ = false;
  plist_t rules_ = nullptr;
  const SealTable* files_ = nullptr;
  RuleTable table_;
  std::string mainFull_;
  std::vector<uint8_t> types_;
  std::vector<bool> visited_;  // by entry of files_
  uint64_t seq_ = 0;
};

// Each worker holds up to four descriptors at once: files being hashed side by side, or nested code
// being validated (its executable, its CodeResources, a folder being listed, a resource being hashed).
// On a machine with many cores and a low descriptor limit, fewer workers rather than EMFILE.
unsigned resourceWorkers(unsigned requested) {
  constexpr size_t kPerWorker = 4;
  const unsigned wanted = base::WorkPool::resolveThreads(requested);
  if (wanted == 1) return 1;  // nested code, validated inline: no need to count descriptors
  const size_t fit = std::max<size_t>(1, base::descriptorBudget() / kPerWorker);
  return unsigned(std::min<size_t>(wanted, fit));
}

}  // namespace

void validateResources(const ResourceCheck& check) {
  SealProblems outcome;
  base::WorkPool pool(resourceWorkers(check.threads));
  Validator v(check, outcome, pool);
  try {
    v.chooseEnvelope();
    if (check.strict) v.strictEnvelopeChecks();
    v.buildRules();
    v.walk();
  } catch (...) {
    pool.wait();  // queued jobs refer to the validator
    throw;
  }
  pool.wait();
  if (check.difference) v.reportMissingDifferences();
  outcome.throwIfThrown();
  v.reportMissing();
  outcome.throwIfCollected();
}

}  // namespace qv::cs
