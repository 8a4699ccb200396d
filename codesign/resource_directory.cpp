#include "codesign/resource_directory.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/base64.h"
#include "codesign/digest.h"

namespace qv::cs {

// ---------------------------------------------------------------------------------------------
// SealTable

namespace {

constexpr size_t kBlockSize = size_t(256) << 10;

void putLength(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
uint32_t getLength(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

uint8_t* SealTable::store(size_t n) {
  stored_ += n;
  if (n > blockLeft_) {
    const size_t size = std::max(kBlockSize, n);
    blocks_.push_back(std::make_unique_for_overwrite<uint8_t[]>(size));
    blockNext_ = blocks_.back().get();
    blockLeft_ = size;
  }
  uint8_t* p = blockNext_;
  blockNext_ += n;
  blockLeft_ -= n;
  return p;
}

// What a seal's value says, with the first fault found in the order validation has always looked:
// "optional", then "requirement", then "symlink", then the digests by hash type.
void SealTable::add(std::string_view key, plist_t value) {
  Entry e{};
  e.kind = ResourceSeal::Kind::file;
  std::string text;
  const char* hashes[5] = {};
  uint64_t hashLengths[5] = {};
  auto malformed = [&](const std::string& why) {
    e.kind = ResourceSeal::Kind::malformed;
    text = why + ": " + std::string(key);
  };
  auto takeData = [&](plist_t node, int t) {
    uint64_t n = 0;
    const char* p = plist_get_data_ptr(node, &n);
    hashes[t] = p ? p : "";
    hashLengths[t] = p ? n : 0;
    e.hashesPresent |= uint8_t(1u << t);
  };
  if (isType(value, PLIST_DATA)) {
    takeData(value, 1);
  } else if (!isType(value, PLIST_DICT)) {
    malformed("resource seal is neither data nor a dictionary");
  } else {
    plist_t opt = plist_dict_get_item(value, "optional");
    plist_t req = plist_dict_get_item(value, "requirement");
    plist_t link = plist_dict_get_item(value, "symlink");
    e.optional = isTrue(opt);
    if (opt && !isType(opt, PLIST_BOOLEAN)) {
      malformed("resource seal 'optional' is not a boolean");
    } else if (req) {
      if (!isType(req, PLIST_STRING)) {
        malformed("nested code requirement is not a string");
      } else {
        e.kind = ResourceSeal::Kind::nested;
        text = stringValue(req);
      }
    } else if (link) {
      if (!isType(link, PLIST_STRING)) {
        malformed("symlink seal target is not a string");
      } else {
        e.kind = ResourceSeal::Kind::symlink;
        text = stringValue(link);
      }
    } else {
      for (int t = 1; t <= 4 && e.kind == ResourceSeal::Kind::file; ++t) {
        plist_t h = plist_dict_get_item(value, hashTypeSealKey(uint8_t(t)));
        if (!h) continue;
        if (!isType(h, PLIST_DATA))
          malformed(std::string("resource digest '") + hashTypeSealKey(uint8_t(t)) + "' is not data");
        else
          takeData(h, t);
      }
    }
  }
  if (e.kind != ResourceSeal::Kind::file) e.hashesPresent = 0;

  // A CodeResources file is capped far below 4 GiB, so every length fits in 32 bits.
  size_t payload = text.size();
  for (int t = 1; t <= 4; ++t)
    if (e.hashesPresent & (1u << t)) payload += 4 + hashLengths[t];
  uint8_t* p = store(key.size() + payload);
  std::memcpy(p, key.data(), key.size());
  e.key = reinterpret_cast<const char*>(p);
  e.keyLength = uint32_t(key.size());
  p += key.size();
  e.payload = p;
  e.payloadLength = uint32_t(payload);
  if (e.kind != ResourceSeal::Kind::file) {
    // A counted field, read by its length: no terminator belongs in it.
    std::memcpy(p, text.data(), text.size());  // NOLINT(bugprone-not-null-terminated-result)
  } else {
    for (int t = 1; t <= 4; ++t) {
      if (!(e.hashesPresent & (1u << t))) continue;
      putLength(p, uint32_t(hashLengths[t]));
      std::memcpy(p + 4, hashes[t], hashLengths[t]);
      p += 4 + hashLengths[t];
    }
  }
  e.order = added_++;
  entries_.push_back(e);
  if (entries_.size() >= foldAt_) finish();
}

namespace {

// Folding is worth a sort only past this many entries.
constexpr size_t kMinFold = 4096;

}  // namespace

// Only the entries added since the last folding are sorted, then merged with those kept then.
void SealTable::finish() {
  auto before = [](const Entry& a, const Entry& b) {
    const int c = std::string_view(a.key, a.keyLength).compare(std::string_view(b.key, b.keyLength));
    return c != 0 ? c < 0 : a.order < b.order;
  };
  const auto added = entries_.begin() + std::ptrdiff_t(sorted_);
  std::sort(added, entries_.end(), before);
  std::inplace_merge(entries_.begin(), added, entries_.end(), before);
  size_t kept = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i + 1 < entries_.size() && key(i) == key(i + 1)) continue;  // a later one of the same key follows
    entries_[kept++] = entries_[i];
  }
  entries_.resize(kept);
  sorted_ = kept;
  repack();
  foldAt_ = std::max(kMinFold, 2 * kept);
}

void SealTable::repack() {
  size_t live = 0;
  for (const Entry& e : entries_) live += e.keyLength + e.payloadLength;
  if (stored_ <= 2 * live + kBlockSize) return;
  std::vector<std::unique_ptr<uint8_t[]>> old = std::move(blocks_);
  blocks_.clear();
  blockLeft_ = 0;
  blockNext_ = nullptr;
  stored_ = 0;
  for (Entry& e : entries_) {
    uint8_t* p = store(e.keyLength + e.payloadLength);
    std::memcpy(p, e.key, e.keyLength);
    std::memcpy(p + e.keyLength, e.payload, e.payloadLength);
    e.key = reinterpret_cast<const char*>(p);
    e.payload = p + e.keyLength;
  }
}

ResourceSeal SealTable::seal(size_t i) const {
  const Entry& e = entries_[i];
  ResourceSeal s;
  s.kind = e.kind;
  s.optional = e.optional;
  if (e.kind != ResourceSeal::Kind::file) {
    s.text = std::string_view(reinterpret_cast<const char*>(e.payload), e.payloadLength);
    return s;
  }
  const uint8_t* p = e.payload;
  for (int t = 1; t <= 4; ++t) {
    if (!(e.hashesPresent & (1u << t))) continue;
    const uint32_t n = getLength(p);
    s.hashes[t] = std::span<const uint8_t>(p + 4, n);
    p += 4 + n;
  }
  return s;
}

std::optional<size_t> SealTable::find(std::string_view k) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), k, [](const Entry& e, std::string_view v) {
    return std::string_view(e.key, e.keyLength) < v;
  });
  if (it == entries_.end() || std::string_view(it->key, it->keyLength) != k) return std::nullopt;
  return size_t(it - entries_.begin());
}

bool SealTable::operator==(const SealTable& other) const {
  if (size() != other.size()) return false;
  for (size_t i = 0; i < size(); ++i) {
    if (key(i) != other.key(i)) return false;
    const ResourceSeal a = seal(i), b = other.seal(i);
    if (a.kind != b.kind || a.optional != b.optional || a.text != b.text) return false;
    for (size_t t = 0; t < a.hashes.size(); ++t) {
      if (a.hashes[t].has_value() != b.hashes[t].has_value()) return false;
      if (a.hashes[t] &&
          !std::equal(a.hashes[t]->begin(), a.hashes[t]->end(), b.hashes[t]->begin(), b.hashes[t]->end()))
        return false;
    }
  }
  return true;
}

namespace {

std::string xmlOf(plist_t node) {
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(node, &xml, &length);
  std::string out = xml ? std::string(xml, length) : std::string();
  plist_to_xml_free(xml);
  return out;
}

}  // namespace

bool ResourceDirectory::operator==(const ResourceDirectory& other) const {
  return state_[0] == other.state_[0] && state_[1] == other.state_[1] && tables_[0] == other.tables_[0] &&
         tables_[1] == other.tables_[1] && xmlOf(others_.get()) == xmlOf(other.others_.get());
}

std::string refusalText(ResourceDirectoryRefusal why) {
  switch (why) {
    case ResourceDirectoryRefusal::none:
      break;
    case ResourceDirectoryRefusal::overBudget:
      return "CodeResources holds more than " + std::to_string(kResourceDirectoryBudget >> 20) +
             " MiB of property list besides its seals";
    case ResourceDirectoryRefusal::tooDeep:
      return "CodeResources nests deeper than " + std::to_string(kMaxResourceDirectoryDepth) + " levels";
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// From a libplist tree

namespace {

size_t textNodeCost(size_t length) { return kResourceNodeCost + kResourceTextCost + length; }

// What a subtree costs as the streaming reader counts it, and the level of its deepest container
// that holds anything (the subtree's root being at `level`). Walked without recursion, and no
// further once the cost passes `limit` or a level passes the deepest allowed.
struct TreeMeasure {
  size_t cost = 0;
  size_t deepest = 0;
  ResourceDirectoryRefusal refusal(size_t limit) const {
    if (deepest > kMaxResourceDirectoryDepth) return ResourceDirectoryRefusal::tooDeep;
    return cost > limit ? ResourceDirectoryRefusal::overBudget : ResourceDirectoryRefusal::none;
  }
};

TreeMeasure measureTree(plist_t root, size_t level, size_t limit) {
  TreeMeasure m;
  std::vector<std::pair<plist_t, size_t>> todo{{root, level}};
  while (!todo.empty() && m.refusal(limit) == ResourceDirectoryRefusal::none) {
    const plist_t node = todo.back().first;
    const size_t at = todo.back().second;
    todo.pop_back();
    uint64_t length = 0;
    switch (plist_get_node_type(node)) {
      case PLIST_STRING:
        plist_get_string_ptr(node, &length);
        m.cost += textNodeCost(length);
        break;
      case PLIST_DATA:
        plist_get_data_ptr(node, &length);
        m.cost += textNodeCost(length);
        break;
      case PLIST_ARRAY:
        m.cost += kResourceNodeCost;
        for (uint32_t i = 0, n = plist_array_get_size(node); i < n; ++i) {
          m.deepest = std::max(m.deepest, at);
          todo.emplace_back(plist_array_get_item(node, i), at + 1);
        }
        break;
      case PLIST_DICT:
        m.cost += kResourceNodeCost;
        forEachEntry(node, [&](const std::string& key, plist_t value) {
          m.deepest = std::max(m.deepest, at);
          m.cost += textNodeCost(key.size());
          todo.emplace_back(value, at + 1);
        });
        break;
      default:
        m.cost += kResourceNodeCost;
        break;
    }
  }
  return m;
}

}  // namespace

// Charged as the streaming reader charges, so that a tree it took is never refused here: the
// entries kept besides the seals together, each seal's value alone.
std::optional<ResourceDirectory> ResourceDirectory::fromTree(plist_t root, ResourceDirectoryRefusal* refusal) {
  ResourceDirectoryRefusal why = ResourceDirectoryRefusal::none;
  if (refusal) *refusal = why;
  if (!isType(root, PLIST_DICT)) return std::nullopt;
  ResourceDirectory dir{PlistPtr(plist_new_dict())};
  size_t kept = 0;
  forEachEntry(root, [&](const std::string& key, plist_t value) {
    if (why != ResourceDirectoryRefusal::none) return;
    const int section = key == "files" ? 0 : key == "files2" ? 1 : -1;
    if (section < 0) {
      const size_t room = kResourceDirectoryBudget - kept;
      TreeMeasure m = measureTree(value, 2, room);
      m.cost += textNodeCost(key.size());
      why = m.refusal(room);
      if (why != ResourceDirectoryRefusal::none) return;
      kept += m.cost;
      plist_dict_set_item(dir.others_.get(), key.c_str(), plist_copy(value));
      return;
    }
    dir.tables_[section].clear();
    if (!isType(value, PLIST_DICT)) {
      dir.state_[section] = Section::other;
      return;
    }
    dir.state_[section] = Section::dictionary;
    forEachEntry(value, [&](const std::string& k, plist_t v) {
      if (why != ResourceDirectoryRefusal::none) return;
      why = measureTree(v, 3, kResourceDirectoryBudget).refusal(kResourceDirectoryBudget);
      if (why == ResourceDirectoryRefusal::none) dir.tables_[section].add(k, v);
    });
    dir.tables_[section].finish();
  });
  if (why != ResourceDirectoryRefusal::none) {
    if (refusal) *refusal = why;
    return std::nullopt;
  }
  return dir;
}

namespace {

// What libplist trees of CodeResources may hold at once in the whole process. A tree is charged at
// kTreeCost times its file's size (the measured cost is 10 to 17 times, more for many short paths),
// so the largest file takes the whole budget and smaller ones share it. A reading that does not fit
// waits for others to end; one alone always proceeds. Nothing else is acquired while it is held.
class LibplistBudget {
 public:
  static constexpr size_t kTreeCost = 16;
  static constexpr size_t kTotal = kTreeCost * kMaxLibplistResourceDirectory;

  explicit LibplistBudget(size_t fileSize) : charge_(fileSize * kTreeCost) {
    std::unique_lock lock(mutex());
    cv().wait(lock, [&] { return used() == 0 || used() + charge_ <= kTotal; });
    used() += charge_;
  }
  ~LibplistBudget() {
    std::lock_guard lock(mutex());
    used() -= charge_;
    cv().notify_all();
  }
  LibplistBudget(const LibplistBudget&) = delete;
  LibplistBudget& operator=(const LibplistBudget&) = delete;

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable& cv() {
    static std::condition_variable c;
    return c;
  }
  static size_t& used() {
    static size_t u = 0;
    return u;
  }
  size_t charge_;
};

// The deepest element nesting libplist's XML reader could reach in these bytes, or more: every start
// tag that does not close itself opens a level and every end tag closes one, outside comments,
// processing instructions and CDATA sections, which end where libplist ends them too; any other
// declaration is skipped only to its first '>', so that what it holds counts rather than hides.
// libplist refuses an end tag that does not match its start tag, so the count never falls behind
// what libplist builds. It stops once past `limit`.
size_t xmlNestingBound(std::string_view t, size_t limit) {
  size_t depth = 0, deepest = 0;
  for (size_t i = t.find('<'); i != std::string_view::npos && deepest <= limit; i = t.find('<', i)) {
    const std::string_view rest = t.substr(i);
    std::string_view end = ">";
    if (rest.starts_with("<!--"))
      end = "-->";
    else if (rest.starts_with("<![CDATA["))
      end = "]]>";
    else if (rest.starts_with("<?"))
      end = "?>";
    const size_t close = t.find(end, i + 1);
    if (close == std::string_view::npos) break;  // libplist reads no further either
    if (end == ">" && !rest.starts_with("<!")) {
      if (rest.starts_with("</"))
        depth -= depth > 0;
      else if (t[close - 1] != '/')
        deepest = std::max(deepest, ++depth);
    }
    i = close + end.size();
  }
  return deepest;
}

// Found before libplist builds anything: nesting deeper than validation allows (which libplist's
// recursion may not survive), and a binary list's tree larger than the LibplistBudget charge of
// its size (or than the reader's budget, for a small file: a few rules shared by reference are
// written in a few bytes each). nullopt when libplist is to read the bytes, else the refusal, or
// none for a damaged binary list (which libplist refuses too).
std::optional<ResourceDirectoryRefusal> refusalBeforeLibplist(std::span<const uint8_t> bytes) {
  const char* data = reinterpret_cast<const char*>(bytes.data());
  if (!plist_is_binary(data, uint32_t(bytes.size()))) {
    // The plist element and one text element around the containers.
    if (xmlNestingBound({data, bytes.size()}, kMaxResourceDirectoryDepth + 2) > kMaxResourceDirectoryDepth + 2)
      return ResourceDirectoryRefusal::tooDeep;
    return std::nullopt;
  }
  const uint64_t charge =
      std::max<uint64_t>(uint64_t(bytes.size()) * LibplistBudget::kTreeCost, kResourceDirectoryBudget);
  const std::optional<BinaryPlistTree> tree =
      measureBinaryPlistTree(bytes, kResourceNodeCost, kResourceTextCost, charge, kMaxResourceDirectoryDepth);
  if (!tree) return ResourceDirectoryRefusal::none;
  if (tree->deepest > kMaxResourceDirectoryDepth) return ResourceDirectoryRefusal::tooDeep;
  if (tree->cost > charge) return ResourceDirectoryRefusal::overBudget;
  return std::nullopt;
}

}  // namespace

std::optional<ResourceDirectory> parseResourceDirectoryWithLibplist(std::span<const uint8_t> bytes,
                                                                    ResourceDirectoryRefusal* refusal) {
  if (refusal) *refusal = ResourceDirectoryRefusal::none;
  if (bytes.empty() || bytes.size() > kMaxLibplistResourceDirectory) return std::nullopt;
  LibplistBudget held(bytes.size());
  if (const auto early = refusalBeforeLibplist(bytes)) {
    if (refusal) *refusal = *early;
    return std::nullopt;
  }
  PlistPtr root(parsePropertyList(bytes));
  return ResourceDirectory::fromTree(root.get(), refusal);
}

std::optional<ResourceDirectory> parseResourceDirectory(std::span<const uint8_t> bytes,
                                                        ResourceDirectoryRefusal* refusal) {
  {
    ResourceDirectoryReader reader;
    reader.feed(bytes);
    if (auto dir = reader.finish()) return dir;
    if (reader.refusal() != ResourceDirectoryRefusal::none) {
      if (refusal) *refusal = reader.refusal();
      return std::nullopt;
    }
  }
  return parseResourceDirectoryWithLibplist(bytes, refusal);
}

// ---------------------------------------------------------------------------------------------
// The streaming reader

namespace {

// The longest single element the reader keeps waiting for; a longer one is left to libplist.
constexpr size_t kMaxElement = size_t(1) << 20;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Element text with the five named entities decoded. False for anything the reader leaves to
// libplist: other references, control characters other than tab, line feed and carriage return
// (which libplist keeps as they are).
bool decodeText(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    if (c != '&') {
      out.push_back(c);
      continue;
    }
    static const std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool known = false;
    for (const auto& [name, ch] : kEntities) {
      if (in.compare(i, name.size(), name) == 0) {
        out.push_back(ch);
        i += name.size() - 1;
        known = true;
        break;
      }
    }
    if (!known) return false;
  }
  return true;
}

// Strict base64 with whitespace between characters, as plist writers wrap it; false for anything else.
bool decodeBase64(std::string_view in, std::string& out) {
  out.clear();
  uint32_t acc = 0;
  int bits = 0, count = 0, padding = 0;
  for (char c : in) {
    if (isSpace(c)) continue;
    if (c == '=') {
      ++padding;
      ++count;
      continue;
    }
    const int v = base::base64DigitValue(c);
    if (v < 0 || padding) return false;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    ++count;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xff));
    }
  }
  return count % 4 == 0 && padding <= 2;
}

bool allDigits(std::string_view s, size_t maxDigits) {
  return !s.empty() && s.size() <= maxDigits &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

struct ResourceDirectoryReader::State {
  enum class Stage { prolog, inPlist, inRoot, afterRoot, done };
  struct Frame {
    enum class Type { root, dict, array, section } type;
    PlistPtr node;     // dict and array frames own what they build; the root builds into `others`
    int section = -1;  // section frames: 0 "files", 1 "files2"
    std::string key;
    bool haveKey = false;
    bool inSeal = false;  // dict and array frames: inside a seal's value
  };

  std::string buf;
  size_t pos = 0;
  bool gaveUp = false;
  ResourceDirectoryRefusal refusal = ResourceDirectoryRefusal::none;
  bool inComment = false;
  Stage stage = Stage::prolog;
  std::vector<Frame> stack;
  PlistPtr others{plist_new_dict()};
  ResourceDirectory::Section state[2] = {ResourceDirectory::Section::absent, ResourceDirectory::Section::absent};
  SealTable tables[2];
  std::string text;  // scratch for decoded element text
  // What the nodes built so far cost: those kept beside the seals, and the seal value being read
  // (converted into its table entry and freed once complete).
  size_t kept = 0, sealValue = 0;

  bool stopped() const { return gaveUp || refusal != ResourceDirectoryRefusal::none; }

  void dropEverything() {
    buf.clear();
    buf.shrink_to_fit();
    stack.clear();
    others.reset();
    tables[0].clear();
    tables[1].clear();
  }

  void giveUp() {
    gaveUp = true;
    dropEverything();
  }

  bool refuse(ResourceDirectoryRefusal why) {
    refusal = why;
    dropEverything();
    return false;
  }

  // Whether a value finished now belongs to a seal.
  bool valueInSeal() const {
    const Frame& top = stack.back();
    return top.type == Frame::Type::section || top.inSeal;
  }

  // Counts a node about to be built; false (refused) once its side is over the budget.
  bool charge(bool seal, size_t cost) {
    size_t& used = seal ? sealValue : kept;
    used += cost;
    return used <= kResourceDirectoryBudget || refuse(ResourceDirectoryRefusal::overBudget);
  }
  bool chargeValue(size_t cost) {
    return !stack.empty() && stage == Stage::inRoot ? charge(valueInSeal(), cost) : true;
  }

  // Consumes every complete construct in the buffer.
  void scan() {
    while (!stopped()) {
      if (inComment && !skipComment()) break;
      while (pos < buf.size() && isSpace(buf[pos])) ++pos;
      if (pos == buf.size()) break;
      if (buf[pos] != '<') return giveUp();
      const std::string_view rest = std::string_view(buf).substr(pos);
      bool more = false;
      if (startsWith(rest, "<!--", more)) {
        pos += 4;
        inComment = true;
        continue;
      }
      if (more) break;
      if (startsWith(rest, "<?", more)) {
        if (!instruction()) break;
        continue;
      }
      if (startsWith(rest, "<!DOCTYPE", more)) {
        if (!doctype()) break;
        continue;
      }
      if (more) break;
      if (stage == Stage::done) return giveUp();
      const size_t gt = buf.find('>', pos);
      if (gt == std::string::npos) {
        if (buf.size() - pos > kMaxElement) giveUp();
        break;
      }
      if (!tag(std::string_view(buf).substr(pos + 1, gt - pos - 1), gt)) break;
    }
    if (!stopped() && pos) {
      buf.erase(0, pos);
      pos = 0;
    }
  }

  // Whether `s` begins with `literal`; `more` when it is a proper beginning of it.
  static bool startsWith(std::string_view s, std::string_view literal, bool& more) {
    const size_t n = std::min(s.size(), literal.size());
    more = n < literal.size() && s.substr(0, n) == literal.substr(0, n);
    return n == literal.size() && s.substr(0, n) == literal;
  }

  // Inside a comment: drops its text up to the closing "-->", however long it is. False when the
  // buffer ends first.
  bool skipComment() {
    const size_t end = buf.find("-->", pos);
    if (end == std::string::npos) {
      pos = std::max(pos, buf.size() - std::min<size_t>(buf.size(), 2));  // "--" may end a piece
      return false;
    }
    pos = end + 3;
    inComment = false;
    return true;
  }

  // A processing instruction (the XML declaration among them) between elements: skipped. Its end is
  // the first "?>" outside quotes; one inside quotes is left to libplist.
  bool instruction() {
    const size_t end = buf.find("?>", pos + 1);
    if (end == std::string::npos) {
      if (buf.size() - pos > kMaxElement) giveUp();
      return false;
    }
    if (std::count(buf.begin() + long(pos), buf.begin() + long(end), '"') % 2 != 0) return giveUp(), false;
    pos = end + 2;
    return true;
  }

  // A document type declaration before the root: skipped. One with an internal subset, or a '>'
  // inside quotes, is left to libplist.
  bool doctype() {
    const size_t gt = buf.find('>', pos);
    if (gt == std::string::npos) {
      if (buf.size() - pos > kMaxElement) giveUp();
      return false;
    }
    const std::string_view t = std::string_view(buf).substr(pos, gt - pos);
    if (stage != Stage::prolog || t.find('[') != std::string_view::npos || std::count(t.begin(), t.end(), '"') % 2 != 0)
      return giveUp(), false;
    pos = gt + 1;
    return true;
  }

  // One tag at pos, ending at gt. False when more bytes are needed (or the reader gave up).
  bool tag(std::string_view t, size_t gt) {
    if (t.empty() || t.front() == '?' || t.front() == '!') return giveUp(), false;
    if (t.front() == '/') {
      pos = gt + 1;
      return close(t.substr(1));
    }
    if (t.back() == '/') {
      pos = gt + 1;
      return empty(t.substr(0, t.size() - 1));
    }
    const size_t space = t.find(' ');
    const std::string_view name = t.substr(0, space);
    const std::string_view attributes = space == std::string_view::npos ? std::string_view() : t.substr(space);
    if (name == "plist") {
      if (stage != Stage::prolog || (!attributes.empty() && attributes != " version=\"1.0\"")) return giveUp(), false;
      stage = Stage::inPlist;
      pos = gt + 1;
      return true;
    }
    if (!attributes.empty()) return giveUp(), false;
    if (name == "dict" || name == "array") {
      pos = gt + 1;
      return open(name == "dict" ? Frame::Type::dict : Frame::Type::array);
    }
    return textElement(name, gt);
  }

  // <name>text</name>, taken whole or not at all.
  bool textElement(std::string_view name, size_t gt) {
    if (name != "key" && name != "string" && name != "data" && name != "integer" && name != "real")
      return giveUp(), false;
    const size_t lt = buf.find('<', gt + 1);
    if (lt == std::string::npos || buf.size() - lt < name.size() + 3) {
      if (buf.size() - pos > kMaxElement) giveUp();
      return false;
    }
    if (buf.compare(lt, 2, "</") != 0 || buf.compare(lt + 2, name.size(), name) != 0 ||
        buf[lt + 2 + name.size()] != '>')
      return giveUp(), false;
    const std::string_view raw = std::string_view(buf).substr(gt + 1, lt - gt - 1);
    pos = lt + name.size() + 3;
    if (name == "key") {
      if (!decodeText(raw, text)) return giveUp(), false;
      return setKey();
    }
    if (name == "string") {
      if (!decodeText(raw, text)) return giveUp(), false;
      if (!chargeValue(textNodeCost(text.size()))) return false;
      return attach(PlistPtr(plist_new_string(text.c_str())));
    }
    if (name == "data") {
      if (!decodeBase64(raw, text)) return giveUp(), false;
      if (!chargeValue(textNodeCost(text.size()))) return false;
      return attach(PlistPtr(plist_new_data(text.data(), text.size())));
    }
    if (name == "integer") {
      if (!allDigits(raw, 18)) return giveUp(), false;
      if (!chargeValue(kResourceNodeCost)) return false;
      return attach(PlistPtr(plist_new_uint(std::strtoull(std::string(raw).c_str(), nullptr, 10))));
    }
    // real: digits, optionally a fraction
    const size_t dot = raw.find('.');
    if (!allDigits(raw.substr(0, dot), 9) || (dot != std::string_view::npos && !allDigits(raw.substr(dot + 1), 9)))
      return giveUp(), false;
    if (!chargeValue(kResourceNodeCost)) return false;
    return attach(PlistPtr(plist_new_real(std::strtod(std::string(raw).c_str(), nullptr))));
  }

  bool empty(std::string_view name) {
    if (name != "true" && name != "false" && name != "array" && name != "dict") return giveUp(), false;
    if (int s = name == "dict" ? sectionFor() : -1; s >= 0) {
      beginSection(s);
      stack.back().haveKey = false;
      tables[s].finish();
      return true;
    }
    if (!chargeValue(kResourceNodeCost)) return false;
    if (name == "array") return attach(PlistPtr(plist_new_array()));
    if (name == "dict") return attach(PlistPtr(plist_new_dict()));
    return attach(PlistPtr(plist_new_bool(name == "true")));
  }

  // The section a dictionary value opening now would be: "files" or "files2" straight in the root.
  int sectionFor() const {
    if (stack.size() != 1 || !stack.back().haveKey) return -1;
    const std::string& k = stack.back().key;
    return k == "files" ? 0 : k == "files2" ? 1 : -1;
  }

  void beginSection(int s) {
    tables[s].clear();
    state[s] = ResourceDirectory::Section::dictionary;
  }

  bool open(Frame::Type type) {
    if (stage == Stage::inPlist) {
      if (type != Frame::Type::dict) return giveUp(), false;
      stack.push_back(Frame{Frame::Type::root, nullptr, -1, {}, false, false});
      stage = Stage::inRoot;
      return true;
    }
    if (stage != Stage::inRoot) return giveUp(), false;
    Frame& top = stack.back();
    if (top.type != Frame::Type::array && !top.haveKey) return giveUp(), false;
    if (stack.size() >= kMaxResourceDirectoryDepth) return refuse(ResourceDirectoryRefusal::tooDeep);
    if (type == Frame::Type::dict) {
      if (int s = sectionFor(); s >= 0) {
        beginSection(s);
        stack.back().haveKey = false;
        stack.push_back(Frame{Frame::Type::section, nullptr, s, {}, false, false});
        return true;
      }
    }
    const bool seal = valueInSeal();
    if (!charge(seal, kResourceNodeCost)) return false;
    stack.push_back(
        Frame{type, PlistPtr(type == Frame::Type::dict ? plist_new_dict() : plist_new_array()), -1, {}, false, seal});
    return true;
  }

  bool close(std::string_view name) {
    if (name == "plist") {
      if (stage != Stage::afterRoot) return giveUp(), false;
      stage = Stage::done;
      return true;
    }
    if (stage != Stage::inRoot || stack.empty()) return giveUp(), false;
    Frame& top = stack.back();
    const bool isArray = top.type == Frame::Type::array;
    if ((name == "array") != isArray || (name != "array" && name != "dict") || top.haveKey) return giveUp(), false;
    if (top.type == Frame::Type::root) {
      stack.pop_back();
      stage = Stage::afterRoot;
      return true;
    }
    if (top.type == Frame::Type::section) {
      tables[top.section].finish();
      stack.pop_back();
      return true;
    }
    PlistPtr node = std::move(top.node);
    stack.pop_back();
    return attach(std::move(node));
  }

  // A key of a dictionary becomes a node of its own, and is charged as one from now, while its
  // value is read; a seal's path is its table entry's.
  bool setKey() {
    if (stage != Stage::inRoot || stack.empty()) return giveUp(), false;
    Frame& top = stack.back();
    if (top.type == Frame::Type::array || top.haveKey) return giveUp(), false;
    if (top.type != Frame::Type::section && !charge(top.inSeal, textNodeCost(text.size()))) return false;
    top.key = text;
    top.haveKey = true;
    return true;
  }

  // A finished value, into the container that is open.
  bool attach(PlistPtr node) {
    if (stage != Stage::inRoot || stack.empty()) return giveUp(), false;
    Frame& top = stack.back();
    switch (top.type) {
      case Frame::Type::array:
        plist_array_append_item(top.node.get(), node.release());
        return true;
      case Frame::Type::dict:
        if (!top.haveKey) return giveUp(), false;
        plist_dict_set_item(top.node.get(), top.key.c_str(), node.release());
        top.haveKey = false;
        return true;
      case Frame::Type::section:
        if (!top.haveKey) return giveUp(), false;
        tables[top.section].add(top.key, node.get());
        sealValue = 0;
        top.haveKey = false;
        return true;
      case Frame::Type::root:
        // "files" or "files2" holding something other than a dictionary: libplist's reading decides.
        if (!top.haveKey || top.key == "files" || top.key == "files2") return giveUp(), false;
        plist_dict_set_item(others.get(), top.key.c_str(), node.release());
        top.haveKey = false;
        return true;
    }
    return giveUp(), false;
  }
};

ResourceDirectoryReader::ResourceDirectoryReader() : s_(std::make_unique<State>()) {}
ResourceDirectoryReader::~ResourceDirectoryReader() = default;

bool ResourceDirectoryReader::gaveUp() const { return s_->gaveUp; }
ResourceDirectoryRefusal ResourceDirectoryReader::refusal() const { return s_->refusal; }

void ResourceDirectoryReader::feed(std::span<const uint8_t> bytes) {
  if (s_->stopped() || bytes.empty()) return;
  // A NUL byte never belongs in the text form; libplist decides what such bytes are.
  if (std::memchr(bytes.data(), 0, bytes.size())) return s_->giveUp();
  s_->buf.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  s_->scan();
}

std::optional<ResourceDirectory> ResourceDirectoryReader::finish() {
  State& s = *s_;
  if (!s.stopped()) s.scan();
  if (s.stopped() || s.stage != State::Stage::done || !s.buf.empty()) return std::nullopt;
  ResourceDirectory dir{std::move(s.others)};
  for (int i = 0; i < 2; ++i) {
    dir.state_[i] = s.state[i];
    dir.tables_[i] = std::move(s.tables[i]);
  }
  return dir;
}

}  // namespace qv::cs
