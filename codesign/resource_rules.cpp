#include "codesign/resource_rules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "base/fd.h"
#include "base/file.h"
#include "base/link.h"
#include "codesign/proplist.h"
#include "codesign/sha256_lanes.h"
#include "codesign/status.h"

namespace qv::cs {

namespace {

constexpr size_t kReadChunk = size_t(256) * 1024;

// A weight is a number converted to an unsigned 32-bit value; out-of-range values saturate. A weight
// of another type makes the rule invalid, as the rule dictionary's typed lookup does [inferred].
unsigned weightValue(plist_t w, const std::string& key) {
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

}  // namespace

void RuleTable::add(const std::string& pattern, unsigned weight, unsigned flags) {
  auto rule = std::make_unique<Rule>();
  rule->pattern = pattern;
  rule->weight = weight;
  rule->flags = flags;
  if (regcomp(&rule->re, pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0)
    fail(err::resourceRulesInvalid, "resource rule does not compile: " + pattern);
  rules_.push_back(std::move(rule));
}

void RuleTable::addExclusions(const std::string& mainExecutableRel) {
  add("^_CodeSignature$", 0, kRuleExclusion);
  add("^CodeResources$", 0, kRuleExclusion);
  add("^_MASReceipt$", 0, kRuleExclusion);
  if (!mainExecutableRel.empty()) add("^" + escapeRegex(mainExecutableRel) + "$", 0, kRuleExclusion);
}

// The platform's table order is the dictionary's iteration order, which is unspecified; the keys'
// byte order is used here instead.
void RuleTable::addFromPlist(plist_t dict) {
  std::vector<std::pair<std::string, plist_t>> entries;
  forEachEntry(dict, [&](const std::string& k, plist_t v) { entries.emplace_back(k, v); });
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, value] : entries) {
    unsigned weight = 1, flags = 0;
    if (isType(value, PLIST_BOOLEAN)) {
      if (!isTrue(value)) flags |= kRuleOmit;
    } else if (isType(value, PLIST_DICT)) {
      if (plist_t w = plist_dict_get_item(value, "weight")) weight = weightValue(w, key);
      if (isTrue(plist_dict_get_item(value, "omit"))) flags |= kRuleOmit;
      if (isTrue(plist_dict_get_item(value, "optional"))) flags |= kRuleOptional;
      if (isTrue(plist_dict_get_item(value, "nested"))) flags |= kRuleNested;
    } else {
      fail(err::resourceRulesInvalid, "resource rule value is neither a boolean nor a dictionary: " + key);
    }
    add(key, weight, flags);
  }
}

const Rule* RuleTable::find(const std::string& path) const {
  const Rule* best = nullptr;
  for (const auto& r : rules_) {
    if (regexec(&r->re, path.c_str(), 0, nullptr, 0) != 0) continue;
    if (r->has(kRuleExclusion)) return r.get();
    if (!best || r->weight > best->weight) best = r.get();
  }
  return best;
}

bool RuleTable::excluded(const std::string& path) const {
  const Rule* r = find(path);
  return r && r->has(kRuleExclusion);
}

std::string escapeRegex(const std::string& text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char ch : text) {
    if (std::strchr(".[\\()*+?{|^$", ch) && ch != '\0') out.push_back('\\');
    out.push_back(ch);
  }
  return out;
}

std::string readLinkText(const std::string& full) {
  auto text = base::readSymbolicLink(full);
  if (!text) failSys(text.error(), "cannot read symlink " + full);
  return text.releaseValue();
}

namespace {

// Why a resource file could not be opened, recorded in h; false always.
bool failedToOpen(const std::string& full, const base::SysError& e, FileHash& h) {
  if (e.code == ENOENT) return false;
  if (e.is(base::SysErrorKind::notRegularFile)) {
    // A directory sealed as a file reads as EISDIR, the way reading it fails on the platform.
    struct stat what {};
    if (::lstat(full.c_str(), &what) == 0 && S_ISDIR(what.st_mode))
      h.fail(errnoError(EISDIR, "cannot read " + full));
    else
      h.fail(CSError(err::resourceNotSupported, "not a regular file: " + full));
    return false;
  }
  h.fail(errnoError(e.code, "cannot open " + full));
  return false;
}

// Opens the regular file at `full` for hashing; false when it is gone or failed (h says which).
bool openResourceFile(const std::string& full, base::ScopedFd* fd, struct stat* st, FileHash& h) {
  auto opened = base::openRegularFile(full, {.followLinks = false});
  if (!opened) return failedToOpen(full, opened.error(), h);
  *fd = std::move(opened->fd);
  *st = opened->status;
#ifdef POSIX_FADV_SEQUENTIAL
  // Only worth a system call where read-ahead has more than one read to look ahead for.
  if (st->st_size > static_cast<off_t>(kReadChunk / kSha256Lanes))
    posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  return true;
}

// A file being hashed in one of the lanes.
struct LaneFile {
  size_t file = 0;  // its index in the paths
  base::ScopedFd fd;
  off_t size = 0, total = 0;
  std::vector<Digest> digests;  // one per hash type
  size_t got = 0;               // bytes of the last read
  bool ended = false, failed = false;
};

// Opens files from `next` on until every lane is taken or no file is left; a file that cannot be
// opened has its failure recorded and takes no lane.
void openMore(std::span<const std::string* const> paths, const std::vector<uint8_t>& types,
              std::vector<FileHash>& out, size_t& next, std::vector<LaneFile>& open) {
  while (open.size() < kSha256Lanes && next < paths.size()) {
    const size_t i = next++;
    try {
      LaneFile o;
      o.file = i;
      struct stat st {};
      if (!openResourceFile(*paths[i], &o.fd, &st, out[i])) continue;
      o.size = st.st_size;
      o.digests.reserve(types.size());
      for (uint8_t t : types) o.digests.emplace_back(t);
      open.push_back(std::move(o));
    } catch (const std::bad_alloc&) {
      out[i].fail(CSError(err::allocate, "out of memory"));
    } catch (const CSError& e) {  // a hash type without a digest
      out[i].fail(e);
    }
  }
}

// One round: each open file reads its part of the shared buffer, the parts are hashed side by
// side, and the files that ended leave their lanes with their digests.
void hashOneRound(std::span<const std::string* const> paths, size_t hashTypes, std::vector<FileHash>& out,
                  std::vector<LaneFile>& open, uint8_t* buffer) {
  const size_t piece = kReadChunk / open.size() / 4096 * 4096;
  Digest* group[kSha256Lanes];
  std::span<const uint8_t> bytes[kSha256Lanes];
  size_t count = 0;
  for (size_t l = 0; l < open.size(); ++l) {
    LaneFile& o = open[l];
    uint8_t* into = buffer + l * piece;
    const ssize_t n = base::retryOnEintr([&] { return ::read(o.fd.get(), into, piece); });
    if (n < 0) {
      const int e = errno;
      out[o.file].fail(errnoError(e, "cannot read " + *paths[o.file]));
      o.failed = true;
      continue;
    }
    o.total += n;
    o.got = size_t(n);
    // A regular file reads short only at its end: when that end is where fstat put it, the read
    // that would return nothing can be spared.
    o.ended = n == 0 || (size_t(n) < piece && o.total == o.size);
    if (n > 0) bytes[count++] = {into, size_t(n)};
  }
  for (size_t t = 0; t < hashTypes; ++t) {
    size_t k = 0;
    for (LaneFile& o : open)
      if (!o.failed && o.got > 0) group[k++] = &o.digests[t];
    Digest::updateTogether({group, count}, {bytes, count});
  }
  for (LaneFile& o : open) {
    o.got = 0;
    if (!o.ended || o.failed) continue;
    FileHash& h = out[o.file];
    h.found = true;
    for (Digest& d : o.digests) h.digests.push_back(d.finish());
  }
  std::erase_if(open, [](const LaneFile& o) { return o.ended || o.failed; });
}

}  // namespace

void hashResourceFiles(std::span<const std::string* const> paths, const std::vector<uint8_t>& types,
                       std::vector<FileHash>& out) {
  out.assign(paths.size(), {});
  std::vector<LaneFile> open;
  open.reserve(kSha256Lanes);
  size_t next = 0;
  thread_local std::unique_ptr<uint8_t[]> buffer;
  if (!buffer) buffer.reset(new uint8_t[kReadChunk]);
  for (openMore(paths, types, out, next, open); !open.empty(); openMore(paths, types, out, next, open))
    hashOneRound(paths, types.size(), out, open, buffer.get());
}

}  // namespace qv::cs
