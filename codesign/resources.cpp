#include "codesign/resources.h"

#include <dirent.h>
#include <fcntl.h>
#include <regex.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <unordered_set>

#include "base/workpool.h"

namespace qv::cs {

namespace {

constexpr size_t kReadChunk = 256 * 1024;

[[noreturn]] void failErrno(int e, const std::string& what) {
  fail(err::errnoBase + e, what + ": " + std::strerror(e));
}

// ---------------------------------------------------------------------------------------------
// Property-list helpers

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

template <class F>
void forEachEntry(plist_t dict, F&& f) {
  plist_dict_iter raw = nullptr;
  plist_dict_new_iter(dict, &raw);
  std::unique_ptr<void, FreeDeleter> it(raw);
  if (!it) return;
  for (;;) {
    char* key = nullptr;
    plist_t val = nullptr;
    plist_dict_next_item(dict, it.get(), &key, &val);
    std::unique_ptr<char, FreeDeleter> keyHolder(key);
    if (!val) break;
    f(std::string(key ? key : ""), val);
  }
}

bool isType(plist_t n, plist_type t) { return n && plist_get_node_type(n) == t; }

bool isTrue(plist_t n) {
  if (!isType(n, PLIST_BOOLEAN)) return false;
  uint8_t v = 0;
  plist_get_bool_val(n, &v);
  return v != 0;
}

std::string stringValue(plist_t n) {
  uint64_t len = 0;
  const char* p = plist_get_string_ptr(n, &len);
  return p ? std::string(p, len) : std::string();
}

Bytes dataValue(plist_t n) {
  uint64_t len = 0;
  const char* p = plist_get_data_ptr(n, &len);
  if (!p) return {};
  return Bytes(reinterpret_cast<const uint8_t*>(p), reinterpret_cast<const uint8_t*>(p) + len);
}

struct PlistDeleter {
  void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using PlistHolder = std::unique_ptr<void, PlistDeleter>;

// ---------------------------------------------------------------------------------------------
// Rules

enum RuleFlags : unsigned { kOmit = 1, kOptional = 2, kNested = 4, kExclusion = 8 };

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
  void add(const std::string& pattern, unsigned weight, unsigned flags) {
    auto rule = std::make_unique<Rule>();
    rule->pattern = pattern;
    rule->weight = weight;
    rule->flags = flags;
    if (regcomp(&rule->re, pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0)
      fail(err::resourceRulesInvalid, "resource rule does not compile: " + pattern);
    rules_.push_back(std::move(rule));
  }

  // The exclusions every walk gets: never sealed, never descended into.
  void addExclusions(const std::string& mainExecutableRel) {
    add("^_CodeSignature$", 0, kExclusion);
    add("^CodeResources$", 0, kExclusion);
    add("^_MASReceipt$", 0, kExclusion);
    if (!mainExecutableRel.empty()) add("^" + escapeRegex(mainExecutableRel) + "$", 0, kExclusion);
  }

  // Rules from a plist dictionary. Apple's table order is the dictionary's iteration order, which is
  // unspecified; we use the keys' byte order so that equal-weight overlaps always resolve the same way.
  void addFromPlist(plist_t dict) {
    std::vector<std::pair<std::string, plist_t>> entries;
    forEachEntry(dict, [&](const std::string& k, plist_t v) { entries.emplace_back(k, v); });
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [key, value] : entries) {
      unsigned weight = 1, flags = 0;
      if (isType(value, PLIST_BOOLEAN)) {
        if (!isTrue(value)) flags |= kOmit;
      } else if (isType(value, PLIST_DICT)) {
        if (plist_t w = plist_dict_get_item(value, "weight")) weight = weightValue(w, key);
        if (isTrue(plist_dict_get_item(value, "omit"))) flags |= kOmit;
        if (isTrue(plist_dict_get_item(value, "optional"))) flags |= kOptional;
        if (isTrue(plist_dict_get_item(value, "nested"))) flags |= kNested;
      } else {
        fail(err::resourceRulesInvalid, "resource rule value is neither a boolean nor a dictionary: " + key);
      }
      add(key, weight, flags);
    }
  }

  // Exclusions win as soon as they match; otherwise the strictly heaviest match, the earlier on a tie.
  const Rule* find(const std::string& path) const {
    const Rule* best = nullptr;
    for (const auto& r : rules_) {
      if (regexec(&r->re, path.c_str(), 0, nullptr, 0) != 0) continue;
      if (r->has(kExclusion)) return r.get();
      if (!best || r->weight > best->weight) best = r.get();
    }
    return best;
  }

  bool excluded(const std::string& path) const {
    const Rule* r = find(path);
    return r && r->has(kExclusion);
  }

 private:
  // A weight is a number converted to an unsigned 32-bit value; out-of-range values saturate. A weight
  // of another type makes the rule invalid, as the rule dictionary's typed lookup does [inferred].
  static unsigned weightValue(plist_t w, const std::string& key) {
    if (isType(w, PLIST_UINT)) {
      uint64_t v = 0;
      plist_get_uint_val(w, &v);
      return v > UINT_MAX ? UINT_MAX : static_cast<unsigned>(v);
    }
    if (isType(w, PLIST_REAL)) {
      double d = 0;
      plist_get_real_val(w, &d);
      if (std::isnan(d) || d <= 0) return 0;
      if (d >= static_cast<double>(UINT_MAX)) return UINT_MAX;
      return static_cast<unsigned>(d);
    }
    fail(err::resourceRulesInvalid, "resource rule weight is not a number: " + key);
  }

  std::vector<std::unique_ptr<Rule>> rules_;
};

// ---------------------------------------------------------------------------------------------
// Seals

struct Seal {
  enum class Kind { file, nested, symlink } kind = Kind::file;
  bool optional = false;
  std::string text;       // requirement (nested) or link target (symlink)
  plist_t hashes[5] = {};  // index = hash type; [1] is "hash" (or the plain data form)

  // The digest sealed for a hash type, falling back to "hash".
  plist_t digestFor(uint8_t type) const {
    if (type >= 2 && type <= 4 && hashes[type]) return hashes[type];
    return hashes[1];
  }
};

Seal parseSeal(plist_t node, const std::string& path) {
  Seal s;
  if (isType(node, PLIST_DATA)) {
    s.hashes[1] = node;
    return s;
  }
  if (!isType(node, PLIST_DICT)) fail(err::resourcesInvalid, "resource seal is neither data nor a dictionary: " + path);
  if (plist_t opt = plist_dict_get_item(node, "optional")) {
    if (!isType(opt, PLIST_BOOLEAN)) fail(err::resourcesInvalid, "resource seal 'optional' is not a boolean: " + path);
    s.optional = isTrue(opt);
  }
  if (plist_t req = plist_dict_get_item(node, "requirement")) {
    if (!isType(req, PLIST_STRING)) fail(err::resourcesInvalid, "nested code requirement is not a string: " + path);
    s.kind = Seal::Kind::nested;
    s.text = stringValue(req);
    return s;
  }
  if (plist_t link = plist_dict_get_item(node, "symlink")) {
    if (!isType(link, PLIST_STRING)) fail(err::resourcesInvalid, "symlink seal target is not a string: " + path);
    s.kind = Seal::Kind::symlink;
    s.text = stringValue(link);
    return s;
  }
  for (uint8_t t = 1; t <= 4; ++t) {
    if (plist_t h = plist_dict_get_item(node, hashTypeSealKey(t))) {
      if (!isType(h, PLIST_DATA)) fail(err::resourcesInvalid, std::string("resource digest '") + hashTypeSealKey(t) + "' is not data: " + path);
      s.hashes[t] = h;
    }
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// Directory listing: names sorted byte-wise, each entry's own type (links are not followed).

struct Child {
  std::string name;
  mode_t mode = 0;
  int statErrno = 0;  // non-zero when the entry could not be examined
};

// Returns 0 and fills `out`, or the errno of opening/reading the directory.
int listDirectory(const std::string& full, bool followLink, std::vector<Child>& out) {
  out.clear();
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
  int fd = open(full.c_str(), flags);
  if (fd < 0) return errno;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    int e = errno;
    close(fd);
    return e;
  }
  int result = 0;
  for (;;) {
    errno = 0;
    dirent* d = readdir(dir);
    if (!d) {
      result = errno;
      break;
    }
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    Child c;
    c.name = d->d_name;
    // Only the type is wanted, and the listing usually gives it without a stat per entry.
    if (d->d_type != DT_UNKNOWN) {
      c.mode = DTTOIF(d->d_type);
    } else {
      struct stat st;
      if (fstatat(dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        c.mode = st.st_mode;
      else
        c.statErrno = errno ? errno : EIO;
    }
    out.push_back(std::move(c));
  }
  closedir(dir);
  std::sort(out.begin(), out.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
  return result;
}

std::string joinRel(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

std::string readLink(const std::string& full) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = readlink(full.c_str(), buf.data(), buf.size());
    if (n < 0) failErrno(errno, "cannot read symlink " + full);
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// Hashes a regular file once, in chunks, into every requested digest. Returns false if it is gone.
bool hashFile(const std::string& full, const std::vector<uint8_t>& types, std::vector<Bytes>& out) {
  int fd = open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT) return false;
    failErrno(e, "cannot open " + full);
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st;
  if (fstat(fd, &st) != 0) failErrno(errno, "cannot examine " + full);
  // A directory sealed as a file reads as EISDIR, the way reading it would fail on macOS.
  if (S_ISDIR(st.st_mode)) failErrno(EISDIR, "cannot read " + full);
  if (!S_ISREG(st.st_mode)) fail(err::resourceNotSupported, "not a regular file: " + full);
#ifdef POSIX_FADV_SEQUENTIAL
  // Only worth a system call where read-ahead has more than one chunk to look ahead for.
  if (st.st_size > static_cast<off_t>(kReadChunk)) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  std::vector<Digest> digests;
  digests.reserve(types.size());
  for (uint8_t t : types) digests.emplace_back(t);
  thread_local std::unique_ptr<uint8_t[]> buffer;
  if (!buffer) buffer.reset(new uint8_t[kReadChunk]);
  for (off_t total = 0;;) {
    ssize_t n = read(fd, buffer.get(), kReadChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      failErrno(errno, "cannot read " + full);
    }
    if (n == 0) break;
    for (auto& d : digests) d.update(buffer.get(), static_cast<size_t>(n));
    total += n;
    // A regular file reads short only at its end: when that end is where fstat put it, the read
    // that would return nothing can be spared.
    if (static_cast<size_t>(n) < kReadChunk && total == st.st_size) break;
  }
  out.clear();
  for (auto& d : digests) out.push_back(d.finish());
  return true;
}

// ---------------------------------------------------------------------------------------------
// Validation

// The outcome of a validation, shared by the walker and the workers. Each problem carries the position
// of its item in walk order, so the verdict is the same whichever thread reports first.
class Outcome {
 public:
  static constexpr uint64_t kNone = UINT64_MAX;

  void thrown(uint64_t seq, OSStatus code, std::string detail) {
    std::lock_guard lock(mutex_);
    if (seq < thrownSeq_.load()) {
      thrownSeq_.store(seq);
      thrownCode_ = code;
      thrownDetail_ = std::move(detail);
    }
  }
  void collected(uint64_t seq, OSStatus code, std::string detail) {
    std::lock_guard lock(mutex_);
    if (seq < collectedSeq_) {
      collectedSeq_ = seq;
      collectedCode_ = code;
      collectedDetail_ = std::move(detail);
    }
  }
  // Work at a later position cannot change the verdict once something earlier was thrown.
  bool superseded(uint64_t seq) const { return seq > thrownSeq_.load(); }
  bool anyThrown() const { return thrownSeq_.load() != kNone; }

  void throwIfThrown() {
    std::lock_guard lock(mutex_);
    if (thrownSeq_.load() != kNone) throw CSError(thrownCode_, thrownDetail_);
  }
  void throwIfCollected() {
    std::lock_guard lock(mutex_);
    if (collectedSeq_ != kNone) throw CSError(collectedCode_, collectedDetail_);
  }

 private:
  std::mutex mutex_;
  std::atomic<uint64_t> thrownSeq_{kNone};
  OSStatus thrownCode_ = 0;
  std::string thrownDetail_;
  uint64_t collectedSeq_ = kNone;
  OSStatus collectedCode_ = 0;
  std::string collectedDetail_;
};

void recordCurrent(Outcome& outcome, uint64_t seq) {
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

enum class ItemKind { file, symlink, directory };

class Validator {
 public:
  Validator(const ResourceCheck& check, Outcome& outcome, base::WorkPool& pool)
      : c_(check), outcome_(outcome), pool_(pool) {}

  void chooseEnvelope() {
    plist_t root = c_.codeResources;
    if (!isType(root, PLIST_DICT)) fail(err::resourcesInvalid, "resource dictionary is not a dictionary");
    v2_ = plist_dict_get_item(root, "files2") != nullptr;
    rules_ = plist_dict_get_item(root, v2_ ? "rules2" : "rules");
    files_ = plist_dict_get_item(root, v2_ ? "files2" : "files");
    if (!isType(rules_, PLIST_DICT) || !isType(files_, PLIST_DICT))
      fail(err::resourcesInvalid, v2_ ? "rules2/files2 are not two dictionaries" : "rules/files are not two dictionaries");
  }

  void strictEnvelopeChecks() {
    const char* catchAll = v2_ ? "^.*" : "^Resources/";
    plist_t all = plist_dict_get_item(rules_, catchAll);
    if (!isType(all, PLIST_BOOLEAN) || !isTrue(all))
      fail(err::weakResourceRules, std::string("resource rules lack the catch-all ") + catchAll);
    const std::set<std::string> allowed = {
        "^(.*/)?\\.DS_Store$", "^Info\\.plist$", "^PkgInfo$",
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

    struct Frame {
      std::string rel;
      std::vector<Child> children;
      size_t next = 0;
    };
    std::vector<Frame> stack;
    stack.emplace_back();
    if (!openDirectory(c_.base, true, stack.back().children, seq_++)) return;
    while (!stack.empty()) {
      if (outcome_.anyThrown()) return;
      Frame& top = stack.back();
      if (top.next == top.children.size()) {
        stack.pop_back();
        continue;
      }
      const Child& child = top.children[top.next++];
      std::string rel = joinRel(top.rel, child.name);
      uint64_t seq = seq_++;
      try {
        Frame sub;
        if (visit(child, rel, seq, sub)) {
          sub.rel = rel;
          stack.push_back(std::move(sub));
        }
      } catch (...) {
        recordCurrent(outcome_, seq);
        return;
      }
    }
  }

  // Entries never visited, in byte-wise order of their paths; malformed seals are thrown here too.
  void reportMissing() {
    std::vector<std::pair<std::string, plist_t>> left;
    forEachEntry(files_, [&](const std::string& key, plist_t value) {
      if (!visited_.count(key)) left.emplace_back(key, value);
    });
    std::sort(left.begin(), left.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [key, value] : left) {
      uint64_t seq = seq_++;
      Seal s = parseSeal(value, key);
      if (!s.optional) outcome_.collected(seq, err::badResource, "resource missing: " + key);
    }
  }

 private:
  bool openDirectory(const std::string& full, bool isRoot, std::vector<Child>& out, uint64_t seq) {
    int e = listDirectory(full, isRoot, out);
    if (e == 0) return true;
    try {
      if (e == EACCES || e == EPERM) {
        if (c_.strict) fail(err::signatureNotVerifiable, "cannot read directory " + full);
        return false;  // unreadable and not strict: its sealed contents end up missing
      }
      failErrno(e, "cannot read directory " + full);
    } catch (...) {
      recordCurrent(outcome_, seq);
    }
    return false;
  }

  // Handles one entry; returns true (with `sub` filled) when the walk should descend into it.
  template <class FrameT>
  bool visit(const Child& child, const std::string& rel, uint64_t seq, FrameT& sub) {
    const std::string full = c_.base + "/" + rel;
    if (child.statErrno) {
      if (c_.strict) fail(err::resourceNotSupported, "cannot examine " + full);
      return false;
    }
    if (S_ISDIR(child.mode)) {
      const Rule* rule = table_.find(rel);
      if (rule && rule->has(kExclusion)) return false;
      if (rule && rule->has(kNested) && child.name.find('.') != std::string::npos) {
        checkItem(rel, full, ItemKind::directory, seq);
        return false;
      }
      int e = listDirectory(full, false, sub.children);
      if (e == 0) return true;
      if (e == EACCES || e == EPERM) {
        if (c_.strict) fail(err::signatureNotVerifiable, "cannot read directory " + full);
        return false;
      }
      failErrno(e, "cannot read directory " + full);
    }
    if (S_ISLNK(child.mode)) {
      if (strcasecmp(child.name.c_str(), ".DS_Store") == 0) fail(err::dsStoreSymlink, ".DS_Store is a symlink: " + full);
      const Rule* rule = table_.find(rel);
      if (!rule || rule->has(kOmit | kExclusion)) return false;
      checkItem(rel, full, ItemKind::symlink, seq);
      return false;
    }
    if (S_ISREG(child.mode)) {
      const Rule* rule = table_.find(rel);
      if (!rule || rule->has(kOmit | kExclusion)) return false;
      checkItem(rel, full, ItemKind::file, seq);
      return false;
    }
    if (c_.strict) fail(err::resourceNotSupported, "unsupported file type in bundle: " + full);
    return false;
  }

  void checkItem(const std::string& rel, const std::string& full, ItemKind kind, uint64_t seq) {
    if (!mainFull_.empty() && full == mainFull_) {
      outcome_.collected(seq, err::badResource, "main executable sealed as a resource: " + rel);
      return;
    }
    plist_t node = plist_dict_get_item(files_, rel.c_str());
    if (!node) {
      if (!v2_ && kind == ItemKind::symlink) return;  // version 1 never sealed symlinks
      outcome_.collected(seq, err::badResource, "resource added: " + rel);
      return;
    }
    Seal seal = parseSeal(node, rel);
    visited_.insert(rel);
    switch (seal.kind) {
      case Seal::Kind::nested: {
        if (kind == ItemKind::symlink) {
          outcome_.collected(seq, err::badResource, "nested code replaced by a symlink: " + rel);
          return;
        }
        if (!c_.validateNested) fail(err::internalError, "no validator for nested code: " + rel);
        pool_.submit([this, seq, full, rel, req = std::move(seal.text)] {
          if (outcome_.superseded(seq)) return;
          try {
            if (!c_.validateNested(full, req))
              outcome_.collected(seq, err::badNestedCode, "nested code does not satisfy its sealed requirement: " + rel);
          } catch (...) {
            recordCurrent(outcome_, seq);
          }
        });
        return;
      }
      case Seal::Kind::symlink: {
        if (kind != ItemKind::symlink) {
          outcome_.collected(seq, err::badResource, "sealed symlink is no longer a symlink: " + rel);
          return;
        }
        if (readLink(full) != seal.text) outcome_.collected(seq, err::badResource, "symlink altered: " + rel);
        return;
      }
      case Seal::Kind::file: {
        if (!seal.digestFor(c_.bestHashType))
          fail(err::resourcesInvalid, "resource seal lacks a digest for the code's hash type: " + rel);
        if (kind == ItemKind::symlink) {
          outcome_.collected(seq, err::badResource, "sealed file replaced by a symlink: " + rel);
          return;
        }
        // A type whose digest is absent (no own key and no "hash") can never match.
        std::vector<Bytes> expected;
        for (uint8_t t : types_) {
          plist_t d = seal.digestFor(t);
          expected.push_back(d ? dataValue(d) : Bytes{});
        }
        batch_.push_back({seq, full, rel, std::move(expected), seal.optional});
        if (batch_.size() == kFilesPerJob) submitBatch();
        return;
      }
    }
  }

  struct FileCheck {
    uint64_t seq;
    std::string full, rel;
    std::vector<Bytes> expected;
    bool optional;
  };

  // Files go to the pool several at a time: one job per small file spent more on waking workers
  // and queueing than on hashing. Each file keeps its own place in walk order.
  static constexpr size_t kFilesPerJob = 16;

  void submitBatch() {
    if (batch_.empty()) return;
    pool_.submit([this, files = std::move(batch_)] {
      for (const FileCheck& f : files) checkFile(f);
    });
    batch_.clear();
  }

  void checkFile(const FileCheck& f) {
    if (outcome_.superseded(f.seq)) return;
    try {
      std::vector<Bytes> actual;
      if (!hashFile(f.full, types_, actual)) {
        if (!f.optional) outcome_.collected(f.seq, err::badResource, "resource missing: " + f.rel);
        return;
      }
      for (size_t i = 0; i < actual.size(); ++i) {
        if (actual[i] != f.expected[i]) {
          outcome_.collected(f.seq, err::badResource, "resource modified: " + f.rel);
          return;
        }
      }
    } catch (...) {
      recordCurrent(outcome_, f.seq);
    }
  }

  const ResourceCheck& c_;
  Outcome& outcome_;
  base::WorkPool& pool_;
  std::vector<FileCheck> batch_;
  bool v2_ = false;
  plist_t rules_ = nullptr;
  plist_t files_ = nullptr;
  RuleTable table_;
  std::string mainFull_;
  std::vector<uint8_t> types_;
  std::unordered_set<std::string> visited_;
  uint64_t seq_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Building

void setRule(std::map<std::string, plist_t>& rules, const std::string& key, bool value) {
  rules[key] = plist_new_bool(value);
}

void setRule(std::map<std::string, plist_t>& rules, const std::string& key, double weight, unsigned flags) {
  plist_t d = plist_new_dict();
  if (flags & kNested) plist_dict_set_item(d, "nested", plist_new_bool(1));
  if (flags & kOmit) plist_dict_set_item(d, "omit", plist_new_bool(1));
  if (flags & kOptional) plist_dict_set_item(d, "optional", plist_new_bool(1));
  plist_dict_set_item(d, "weight", plist_new_real(weight));
  rules[key] = d;
}

plist_t dictFromSorted(std::map<std::string, plist_t>& items) {
  plist_t d = plist_new_dict();
  for (auto& [k, v] : items) plist_dict_set_item(d, k.c_str(), v);
  items.clear();
  return d;
}

plist_t newData(const Bytes& b) { return plist_new_data(reinterpret_cast<const char*>(b.data()), b.size()); }

struct BuildEntry {
  std::string rel;
  std::string name;
  mode_t mode = 0;
};

}  // namespace

std::string escapeRegex(const std::string& text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char ch : text) {
    if (std::strchr(".[\\()*+?{|^$", ch) && ch != '\0') out.push_back('\\');
    out.push_back(ch);
  }
  return out;
}

plist_t defaultResourceRules(bool version2, bool flat, const std::string& resourcesDirRel) {
  const std::string r = flat ? std::string() : escapeRegex(resourcesDirRel);
  std::map<std::string, plist_t> rules;
  if (!version2) {
    setRule(rules, "^version.plist$", true);
    setRule(rules, flat ? "^.*" : "^" + r, true);
  } else {
    setRule(rules, "^.*", true);
    if (!flat) {
      setRule(rules, "^[^/]+$", 10, kNested);
      setRule(rules,
              "^(Frameworks|SharedFrameworks|PlugIns|Plug-ins|XPCServices|Helpers|MacOS|Library/"
              "(Automator|Spotlight|LoginItems))/",
              10, kNested);
      setRule(rules, "^" + r, 20, 0);
    }
    setRule(rules, ".*\\.dSYM($|/)", 11, 0);
    setRule(rules, "^(.*/)?\\.DS_Store$", 2000, kOmit);
    setRule(rules, "^Info\\.plist$", 20, kOmit);
    setRule(rules, "^version\\.plist$", 20, 0);
    setRule(rules, "^embedded\\.provisionprofile$", 20, 0);
    setRule(rules, "^PkgInfo$", 20, kOmit);
  }
  setRule(rules, "^" + r + ".*\\.lproj/", 1000, kOptional);
  setRule(rules, "^" + r + "Base\\.lproj/", 1010, 0);
  setRule(rules, "^" + r + ".*\\.lproj/locversion.plist$", 1100, kOmit);
  return dictFromSorted(rules);
}

void validateResources(const ResourceCheck& check) {
  Outcome outcome;
  base::WorkPool pool(check.threads);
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
  outcome.throwIfThrown();
  v.reportMissing();
  outcome.throwIfCollected();
}

Bytes buildCodeResources(const ResourceBuild& b) {
  if (b.hashTypes.empty()) fail(err::internalError, "no hash types to seal resources with");
  PlistHolder rules1(defaultResourceRules(false, b.flat, b.resourcesDirRel));
  PlistHolder rules2(b.customRules2 ? plist_copy(*b.customRules2)
                                    : defaultResourceRules(true, b.flat, b.resourcesDirRel));
  RuleTable t1, t2;
  t1.addExclusions(b.mainExecutableRel);
  t1.addFromPlist(rules1.get());
  t2.addExclusions(b.mainExecutableRel);
  t2.addFromPlist(rules2.get());

  // One physical walk, sorted, exclusions skipped; both rule sets are applied to the same listing.
  std::vector<BuildEntry> entries;
  {
    struct Frame {
      std::string rel;
      std::vector<Child> children;
      size_t next = 0;
    };
    std::vector<Frame> stack(1);
    if (int e = listDirectory(b.base, true, stack.back().children)) failErrno(e, "cannot read directory " + b.base);
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next == top.children.size()) {
        stack.pop_back();
        continue;
      }
      const Child& child = top.children[top.next++];
      std::string rel = joinRel(top.rel, child.name);
      std::string full = b.base + "/" + rel;
      if (child.statErrno) failErrno(child.statErrno, "cannot examine " + full);
      if (t2.excluded(rel)) continue;
      if (S_ISLNK(child.mode) && strcasecmp(child.name.c_str(), ".DS_Store") == 0)
        fail(err::dsStoreSymlink, ".DS_Store is a symlink: " + full);
      if (!S_ISDIR(child.mode) && !S_ISLNK(child.mode) && !S_ISREG(child.mode))
        fail(err::resourceNotSupported, "unsupported file type in bundle: " + full);
      entries.push_back({rel, child.name, child.mode});
      if (S_ISDIR(child.mode)) {
        Frame sub;
        sub.rel = rel;
        if (int e = listDirectory(full, false, sub.children)) failErrno(e, "cannot read directory " + full);
        stack.push_back(std::move(sub));
      }
    }
  }

  struct V2Item {
    enum class Kind { file, nested, symlink } kind;
    bool optional;
    size_t entry;
    std::string target;  // symlinks
  };
  std::vector<V2Item> v2;
  std::string skipPrefix;  // subtree of a nested bundle: sealed as one item
  for (size_t i = 0; i < entries.size() && b.writeV2; ++i) {
    const BuildEntry& e = entries[i];
    if (!skipPrefix.empty() && e.rel.compare(0, skipPrefix.size(), skipPrefix) == 0) continue;
    skipPrefix.clear();
    const Rule* rule = t2.find(e.rel);
    if (!rule || rule->has(kExclusion)) continue;
    bool optional = rule->has(kOptional);
    if (S_ISDIR(e.mode)) {
      if (rule->has(kNested) && e.name.find('.') != std::string::npos) {
        v2.push_back({V2Item::Kind::nested, optional, i, {}});
        skipPrefix = e.rel + "/";
      }
      continue;
    }
    if (rule->has(kOmit)) continue;
    if (S_ISLNK(e.mode))
      v2.push_back({V2Item::Kind::symlink, optional, i, readLink(b.base + "/" + e.rel)});
    else if (rule->has(kNested))
      v2.push_back({V2Item::Kind::nested, optional, i, {}});
    else
      v2.push_back({V2Item::Kind::file, optional, i, {}});
  }
  // Version 1 seals regular files only, with SHA-1 (codesign leaves symlinks out of "files").
  std::vector<std::pair<size_t, bool>> v1;  // entry, optional
  for (size_t i = 0; i < entries.size(); ++i) {
    const BuildEntry& e = entries[i];
    if (!S_ISREG(e.mode)) continue;
    const Rule* rule = t1.find(e.rel);
    if (!rule || rule->has(kOmit | kExclusion)) continue;
    v1.emplace_back(i, rule->has(kOptional));
  }

  // Nested code first, in walk order.
  std::map<size_t, NestedSeal> nested;
  for (const V2Item& item : v2) {
    if (item.kind != V2Item::Kind::nested) continue;
    if (!b.sealNested) fail(err::internalError, "no signer for nested code: " + entries[item.entry].rel);
    nested[item.entry] = b.sealNested(b.base + "/" + entries[item.entry].rel);
  }

  // Every file to hash, each read once for all the digests it needs.
  std::vector<uint8_t> types2 = b.hashTypes;
  std::sort(types2.begin(), types2.end());
  types2.erase(std::unique(types2.begin(), types2.end()), types2.end());
  std::vector<uint8_t> allTypes = types2;
  if (!v1.empty() && !std::binary_search(allTypes.begin(), allTypes.end(), uint8_t{1})) {
    allTypes.push_back(1);
    std::sort(allTypes.begin(), allTypes.end());
  }
  std::map<size_t, std::vector<Bytes>> digests;  // entry -> digest per allTypes
  for (const V2Item& item : v2)
    if (item.kind == V2Item::Kind::file) digests[item.entry];
  for (const auto& [entry, optional] : v1) digests[entry];
  {
    std::vector<std::pair<const size_t, std::vector<Bytes>>*> jobs;
    for (auto& kv : digests) jobs.push_back(&kv);
    std::vector<std::exception_ptr> errors(jobs.size());
    {
      base::WorkPool pool(b.threads);
      for (size_t j = 0; j < jobs.size(); ++j) {
        pool.submit([&, j] {
          try {
            std::string full = b.base + "/" + entries[jobs[j]->first].rel;
            if (!hashFile(full, allTypes, jobs[j]->second)) failErrno(ENOENT, "cannot open " + full);
          } catch (...) {
            errors[j] = std::current_exception();
          }
        });
      }
    }
    for (auto& e : errors)
      if (e) std::rethrow_exception(e);
  }
  auto digestOf = [&](size_t entry, uint8_t type) -> const Bytes& {
    size_t idx = static_cast<size_t>(std::find(allTypes.begin(), allTypes.end(), type) - allTypes.begin());
    return digests.at(entry).at(idx);
  };

  std::map<std::string, plist_t> files1, files2;
  for (const auto& [entry, optional] : v1) {
    const Bytes& sha1 = digestOf(entry, 1);
    if (!optional) {
      files1[entries[entry].rel] = newData(sha1);
    } else {
      plist_t d = plist_new_dict();
      plist_dict_set_item(d, "hash", newData(sha1));
      plist_dict_set_item(d, "optional", plist_new_bool(1));
      files1[entries[entry].rel] = d;
    }
  }
  for (const V2Item& item : v2) {
    const BuildEntry& e = entries[item.entry];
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
        if (types2.size() == 1 && types2[0] == 1 && !item.optional) {
          seal = newData(digestOf(item.entry, 1));
          break;
        }
        seal = plist_new_dict();
        for (uint8_t t : types2) plist_dict_set_item(seal, hashTypeSealKey(t), newData(digestOf(item.entry, t)));
        if (item.optional) plist_dict_set_item(seal, "optional", plist_new_bool(1));
        break;
      }
    }
    files2[e.rel] = seal;
  }

  PlistHolder root(plist_new_dict());
  plist_dict_set_item(root.get(), "files", dictFromSorted(files1));
  if (b.writeV2) plist_dict_set_item(root.get(), "files2", dictFromSorted(files2));
  plist_dict_set_item(root.get(), "rules", rules1.release());
  if (b.writeV2) plist_dict_set_item(root.get(), "rules2", rules2.release());
  char* xml = nullptr;
  uint32_t len = 0;
  plist_to_xml(root.get(), &xml, &len);
  if (!xml) fail(err::internalError, "cannot write the resource dictionary");
  Bytes out(reinterpret_cast<uint8_t*>(xml), reinterpret_cast<uint8_t*>(xml) + len);
  plist_to_xml_free(xml);
  return out;
}

}  // namespace qv::cs
