/*
 * Checks that come before libplist parses a property list, plus small typed accessors. For binary
 * lists, the 32-byte trailer and the offset table locate every object. One pass rejects a list
 * whose strings hold a NUL, and parsePropertyList runs it before handing binary bytes to libplist.
 * Another pass walks the object graph without recursion and measures its total cost and nesting
 * depth against caller limits. The rest parse bytes into a tree, require a dictionary root, read
 * typed values with empty defaults when the type does not match, and load an Info.plist file under
 * a size cap.
 */
#include "codesign/proplist.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "base/file.h"

namespace qv::cs {

namespace {

bool readBE(std::span<const uint8_t> b, uint64_t at, unsigned size, uint64_t& out) {
  // Sizes run from 1 to 8 bytes. Comparing at with the size first keeps b.size() - at from
  // wrapping.
  if (size == 0 || size > 8 || at > b.size() || b.size() - at < size) return false;
  out = 0;
  for (unsigned i = 0; i < size; ++i) out = (out << 8) | b[at + i];
  return true;
}

}  // namespace

bool binaryPlistHasNulString(std::span<const uint8_t> b) {
  constexpr size_t kHeader = 8, kTrailer = 32;
  // Returning true rejects the list, so every unreadable layout is treated like one with a NUL
  // string.
  if (b.size() < kHeader + kTrailer) return true;
  const uint64_t trailer = b.size() - kTrailer;
  // Trailer bytes: 6 holds the offset size, 7 the reference size, 8 to 15 the object count, 16 to
  // 23 the root and 24 to 31 the table offset, each big-endian.
  const unsigned offsetSize = b[trailer + 6];
  uint64_t count = 0, tableOffset = 0;
  if (!readBE(b, trailer + 8, 8, count) || !readBE(b, trailer + 24, 8, tableOffset)) return true;
  if (offsetSize < 1 || offsetSize > 8 || tableOffset < kHeader || tableOffset > trailer) return true;
  // The offset table must end before the trailer; dividing rather than multiplying avoids
  // overflow.
  if (count > (trailer - tableOffset) / offsetSize) return true;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t off = 0;
    if (!readBE(b, tableOffset + i * offsetSize, offsetSize, off)) return true;
    // Every object must start after the header and before the offset table.
    if (off < kHeader || off >= tableOffset) return true;
    const uint8_t marker = b[off];
    const unsigned type = marker >> 4;
    if (type != 5 && type != 6 && type != 7) continue;  // ASCII, UTF-16 and UTF-8 strings
    uint64_t length = marker & 0xF;
    uint64_t at = off + 1;
    // A length nibble of 0xF means an integer object follows, and its low nibble is a power of
    // two; a following byte of 0x11 means a 2-byte length.
    if (length == 0xF) {
      if (at >= b.size() || (b[at] >> 4) != 1) return true;
      const unsigned size = 1u << (b[at] & 0xF);
      if (!readBE(b, at + 1, size, length)) return true;
      at += 1 + size;
    }
    // A UTF-16 character is one two-byte unit, and only a unit whose two bytes are both zero
    // counts as a NUL.
    const uint64_t unit = type == 6 ? 2 : 1;
    // The string must end before the offset table.
    if (at > tableOffset || length > (tableOffset - at) / unit) return true;
    for (uint64_t k = 0; k < length; ++k) {
      if (unit == 1 ? b[at + k] == 0 : (b[at + 2 * k] == 0 && b[at + 2 * k + 1] == 0)) return true;
    }
  }
  return false;
}

namespace {

// The parts of a binary list's trailer its objects are found by.
struct BinaryTrailer {
  unsigned offsetSize = 0, refSize = 0;
  uint64_t count = 0, root = 0, tableOffset = 0;
};

std::optional<BinaryTrailer> binaryTrailer(std::span<const uint8_t> b) {
  constexpr size_t kHeader = 8, kTrailer = 32;
  if (b.size() < kHeader + kTrailer) return std::nullopt;
  const uint64_t at = b.size() - kTrailer;
  BinaryTrailer t;
  t.offsetSize = b[at + 6];
  t.refSize = b[at + 7];
  if (!readBE(b, at + 8, 8, t.count) || !readBE(b, at + 16, 8, t.root) || !readBE(b, at + 24, 8, t.tableOffset))
    return std::nullopt;
  if (t.offsetSize < 1 || t.offsetSize > 8 || t.refSize < 1 || t.refSize > 8) return std::nullopt;
  if (t.tableOffset < kHeader || t.tableOffset > at || t.count > (at - t.tableOffset) / t.offsetSize)
    return std::nullopt;
  // The root must be one of the counted objects.
  if (t.root >= t.count) return std::nullopt;
  return t;
}

// One object of a binary list, as far as the tree built from it goes.
struct BinaryObject {
  uint64_t text = 0;  // bytes of text a key, string or data node holds
  bool hasText = false;
  uint64_t refs = 0;  // references to other objects, from refsAt on (a dictionary's keys, then its values)
  uint64_t refsAt = 0;
  bool container = false;
};

// Scalars come back with nothing to measure. Data, strings and containers get their length, and
// any other type nibble makes the object unreadable.
std::optional<BinaryObject> binaryObject(std::span<const uint8_t> b, const BinaryTrailer& t, uint64_t index) {
  uint64_t off = 0;
  if (!readBE(b, t.tableOffset + index * t.offsetSize, t.offsetSize, off) || off < 8 || off >= t.tableOffset)
    return std::nullopt;
  const unsigned type = b[off] >> 4, info = b[off] & 0xF;
  BinaryObject o;
  switch (type) {
    case 0x0:  // null, booleans, fill
    case 0x1:  // integer
    case 0x2:  // real
    case 0x3:  // date
    case 0x8:  // UID
      return o;
    case 0x4:  // data
    case 0x5:  // ASCII string
    case 0x6:  // UTF-16 string
    case 0xA:  // array
    case 0xC:  // set
    case 0xD:  // dictionary
      break;
    default:
      return std::nullopt;
  }
  uint64_t length = info, at = off + 1;
  if (info == 0xF) {
    // The extended length must lie before the offset table, a tighter bound than the buffer end.
    if (at >= t.tableOffset || (b[at] >> 4) != 1) return std::nullopt;
    const unsigned size = 1u << (b[at] & 0xF);
    if (!readBE(b, at + 1, size, length)) return std::nullopt;
    at += 1 + size;
  }
  if (at > t.tableOffset) return std::nullopt;
  const uint64_t room = t.tableOffset - at;
  if (type <= 0x6) {
    const uint64_t unit = type == 0x6 ? 2 : 1;
    if (length > room / unit) return std::nullopt;
    o.hasText = true;
    // Ten UTF-16 units count as 30 bytes of text.
    o.text = type == 0x6 ? 3 * length : length;  // UTF-16 becomes UTF-8: at most three bytes a unit
    return o;
  }
  o.container = true;
  if (length > room / t.refSize) return std::nullopt;
  // A dictionary of 3 entries holds 6 references: 3 keys, then 3 values. The check above keeps the
  // doubling small.
  o.refs = type == 0xD ? 2 * length : length;
  if (o.refs > room / t.refSize) return std::nullopt;
  o.refsAt = at;
  return o;
}

}  // namespace

std::optional<BinaryPlistTree> measureBinaryPlistTree(std::span<const uint8_t> b, uint64_t nodeCost, uint64_t textCost,
                                                      uint64_t costLimit, uint64_t depthLimit) {
  const std::optional<BinaryTrailer> t = binaryTrailer(b);
  if (!t) return std::nullopt;
  // Each object is measured once; later references add what it measured. Costs stop growing just
  // past the limit, so no sum overflows.
  const uint64_t cap = costLimit + 1;
  // Saturates at cap, so sums stop just past costLimit and never wrap.
  auto add = [cap](uint64_t a, uint64_t c) { return std::min(cap, a + c); };
  enum : uint8_t { unseen, open, measured };
  std::vector<uint8_t> state(t->count, unseen);
  std::vector<uint64_t> cost(t->count, 0);
  // Capped at 255 so it fits a byte.
  std::vector<uint8_t> height(t->count, 0);  // levels of containers holding anything, this one's included
  struct Frame {
    uint64_t index, level, next, refs, refsAt, cost, height;
  };
  std::vector<Frame> stack;
  BinaryPlistTree out;
  // Measures `index` seen at `level`: a leaf or an empty container at once, else pushed. False when
  // the list cannot be read.
  auto visit = [&](uint64_t index, uint64_t level) {
    // Meeting an object that is still open on the stack means a cycle, so the list is rejected.
    if (state[index] == open) return false;  // an object inside itself
    if (state[index] == measured) return true;
    const std::optional<BinaryObject> o = binaryObject(b, *t, index);
    if (!o) return false;
    if (!o->container || o->refs == 0) {
      // A leaf costs nodeCost, plus textCost and its text bytes when it has text. With nodeCost 1
      // and textCost 2, a 5-byte string costs 8.
      cost[index] = add(nodeCost, o->hasText ? textCost + o->text : 0);
      state[index] = measured;
      return true;
    }
    state[index] = open;
    stack.push_back({index, level, 0, o->refs, o->refsAt, nodeCost, 0});
    // The root is level 1; deepest records the level of each container that is pushed.
    out.deepest = std::max(out.deepest, level);
    return true;
  };
  if (!visit(t->root, 1)) return std::nullopt;
  while (!stack.empty()) {
    Frame& f = stack.back();
    // Stops early once a limit is passed; the partial cost it returns is already at cap or depth
    // is past depthLimit, so the caller can see which limit it hit.
    if (f.cost >= cap || out.deepest > depthLimit) {
      out.cost = f.cost;
      return out;
    }
    // All children are done: this object's cost and height are stored and then folded into its
    // parent.
    if (f.next == f.refs) {
      cost[f.index] = f.cost;
      height[f.index] = uint8_t(std::min<uint64_t>(255, f.height + 1));
      state[f.index] = measured;
      const uint64_t done = f.index;
      stack.pop_back();
      if (stack.empty()) {
        out.cost = cost[done];
        return out;
      }
      Frame& parent = stack.back();
      parent.cost = add(parent.cost, cost[done]);
      parent.height = std::max<uint64_t>(parent.height, height[done]);
      continue;
    }
    uint64_t child = 0;
    // Each reference must be readable and name a counted object.
    if (!readBE(b, f.refsAt + f.next * t->refSize, t->refSize, child) || child >= t->count) return std::nullopt;
    ++f.next;
    const uint64_t level = f.level;
    const size_t depth = stack.size();
    if (!visit(child, level + 1)) return std::nullopt;
    if (stack.size() > depth) continue;  // pushed: measured when its frame ends
    // Measured before, perhaps from another place: its deepest container lands below this level.
    Frame& self = stack.back();
    self.cost = add(self.cost, cost[child]);
    self.height = std::max<uint64_t>(self.height, height[child]);
    // A subtree measured before still adds its cost each time it is referenced. A child of height
    // 3 seen under level 2 puts deepest at no less than 5.
    out.deepest = std::max(out.deepest, level + height[child]);
  }
  // Reached only when the root is a leaf or an empty container.
  out.cost = cost[t->root];
  return out;
}

plist_t parsePropertyList(std::span<const uint8_t> bytes) {
  // libplist takes a 32-bit size, so larger input and empty input give nullptr.
  if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return nullptr;
  const char* data = reinterpret_cast<const char*>(bytes.data());
  const auto size = static_cast<uint32_t>(bytes.size());
  // Binary input whose strings hold a NUL is refused before libplist reads it.
  if (plist_is_binary(data, size) && binaryPlistHasNulString(bytes)) return nullptr;
  plist_t root = nullptr;
  plist_from_memory(data, size, &root);
  return root;
}

bool isTrue(plist_t node) {
  if (!isType(node, PLIST_BOOLEAN)) return false;
  uint8_t value = 0;
  plist_get_bool_val(node, &value);
  return value != 0;
}

std::string stringValue(plist_t node) {
  if (!isType(node, PLIST_STRING)) return {};
  uint64_t length = 0;
  const char* p = plist_get_string_ptr(node, &length);
  // Copies exactly length bytes, so any NUL in the value is kept.
  return p ? std::string(p, length) : std::string();
}

Bytes dataValue(plist_t node) {
  if (!isType(node, PLIST_DATA)) return {};
  uint64_t length = 0;
  const char* p = plist_get_data_ptr(node, &length);
  if (!p) return {};
  return Bytes(reinterpret_cast<const uint8_t*>(p), reinterpret_cast<const uint8_t*>(p) + length);
}

PlistPtr parseDictionary(std::span<const uint8_t> bytes) {
  PlistPtr root(parsePropertyList(bytes));
  // A root of any type but dictionary is freed and the result left empty.
  if (root && plist_get_node_type(root.get()) != PLIST_DICT) root.reset();
  return root;
}

PlistPtr loadInfoDictionary(const std::string& path) {
  // An empty path, or a file that cannot be read within kMaxInfoPlistSize, gives an empty pointer.
  if (path.empty()) return PlistPtr();
  auto data = base::readFileWithMaxSize<std::vector<uint8_t>>(path, kMaxInfoPlistSize);
  if (!data) return PlistPtr();
  return parseDictionary(*data);
}

}  // namespace qv::cs
