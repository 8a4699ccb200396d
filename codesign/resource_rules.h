// What validating a resource base and sealing one share: the rule table that decides how each path
// is treated, the hashing of one resource file, and the reading of a link's text.
//
// A rule is a POSIX extended regular expression over the path relative to the resource base, with a
// weight and flags. The exclusions every walk gets (_CodeSignature, CodeResources, _MASReceipt and
// the main executable) win as soon as they match; otherwise the heaviest matching rule decides, the
// earlier one on a tie.
#pragma once

#include <plist/plist.h>
#include <regex.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/dir.h"
#include "base/path.h"
#include "codesign/digest.h"
#include "codesign/status.h"

namespace qv::cs {

enum RuleFlags : unsigned {
  kRuleOmit = 1,       // never sealed (and a sealed entry is not expected)
  kRuleOptional = 2,   // sealed, but may be missing
  kRuleNested = 4,     // nested code: sealed by its own signature's cdhash and requirement
  kRuleExclusion = 8,  // never sealed, never descended into
};

struct Rule {
  std::string pattern;
  unsigned weight = 1;
  unsigned flags = 0;
  regex_t re{};
  Rule() = default;
  Rule(const Rule&) = delete;
  Rule& operator=(const Rule&) = delete;
  ~Rule() { regfree(&re); }
  bool has(unsigned f) const { return (flags & f) != 0; }
};

class RuleTable {
 public:
  // Throws CSError(errSecCSResourceRulesInvalid) when the pattern does not compile.
  void add(const std::string& pattern, unsigned weight, unsigned flags);
  // The exclusions every walk gets.
  void addExclusions(const std::string& mainExecutableRel);
  // Rules from a rule dictionary (boolean or {weight, omit, optional, nested} values), in the
  // byte order of their keys so that equal-weight overlaps always resolve the same way. Throws
  // CSError(errSecCSResourceRulesInvalid) for a value or weight of the wrong type.
  void addFromPlist(plist_t dict);
  // The rule that decides `path`; null when none matches.
  const Rule* find(const std::string& path) const;
  bool excluded(const std::string& path) const;

 private:
  std::vector<std::unique_ptr<Rule>> rules_;
};

// A POSIX extended regular expression that matches `text` literally.
std::string escapeRegex(const std::string& text);

// What a walk of the resource base does after visiting an item.
enum class WalkStep { next, descend, stop };

// Walks what lies below a listed folder depth first, pre-order, each folder's entries in the order
// listed (base::listDirectory sorts them byte-wise). visit(entry, relativePath, children) returns
// descend, having filled `children` with the entry's own listing, to go into it; stop ends the walk.
// Iterative: nesting depth costs no stack.
template <class Visit>
void walkResourceTree(std::vector<base::DirectoryEntry> top, Visit&& visit) {
  struct Frame {
    std::string rel;
    std::vector<base::DirectoryEntry> children;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  stack.push_back({std::string(), std::move(top), 0});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.children.size()) {
      stack.pop_back();
      continue;
    }
    const base::DirectoryEntry& child = frame.children[frame.next++];
    std::string rel = base::joinPath(frame.rel, child.name);
    std::vector<base::DirectoryEntry> sub;
    const WalkStep step = visit(child, rel, sub);
    if (step == WalkStep::stop) return;
    if (step == WalkStep::descend) stack.push_back({std::move(rel), std::move(sub), 0});
  }
}

// What hashResourceFiles gives for one file: its digests, one per type, or that it is gone (found
// false, no error), or what failed (status, with its detail). Nothing is ever read from something
// other than a regular file: a folder fails with err::errnoBase + EISDIR (reading it fails that way
// on the platform), a FIFO, socket or device with err::resourceNotSupported; other failures with
// err::errnoBase + errno, and no memory with err::allocate.
struct FileHash {
  bool found = false;
  std::vector<Bytes> digests;
  OSStatus status = 0;
  std::string detail;

  bool failed() const { return status != 0; }
  void fail(const CSError& error) {
    status = error.code();
    detail = error.detail();
  }
};

// Files a job of the pool hashes: one job per small file spent more on waking workers and queueing
// than on hashing, and a job's files hash side by side.
inline constexpr size_t kFilesHashedPerJob = 16;

// Hashes each path's regular file once, in pieces, out[i] for paths[i]. Up to kSha256Lanes files
// are open at once and their SHA-256 digests computed side by side on this one thread: small files
// are many independent messages, and hashed one after another they leave the processor's SHA-256
// unit idle most of the time.
void hashResourceFiles(std::span<const std::string* const> paths, const std::vector<uint8_t>& types,
                       std::vector<FileHash>& out);

// The text of the symbolic link at `full`; throws err::errnoBase + errno.
std::string readLinkText(const std::string& full);

}  // namespace qv::cs
