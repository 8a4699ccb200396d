// Reading property lists from untrusted bytes.
#pragma once

#include <plist/plist.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "codesign/digest.h"

namespace qv::cs {

// The one owner of a parsed property list: frees the whole tree once.
struct PlistFree {
  void operator()(plist_t node) const {
    if (node) plist_free(node);
  }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;  // plist_t is a void*

// Parses an XML or binary property list; nullptr when the bytes are not one. Every plist that comes
// from disk must be parsed here rather than with plist_from_memory directly: a binary list can hold a
// key or string with a NUL character in it, and libplist 2.2 then aborts the whole process (a failed
// assertion) when that key is enumerated or that string is read. Such lists are refused here, so
// callers can use the dictionary iterators freely. The caller frees the result with plist_free.
plist_t parsePropertyList(std::span<const uint8_t> bytes);
// The same, kept only when the root is a dictionary; null otherwise.
PlistPtr parseDictionary(std::span<const uint8_t> bytes);

// An Info.plist is a few KiB; ones that carry icons or long tables as data stay well under 1 MiB.
// Read whole into memory, so capped: a larger file is refused by its size, unread.
inline constexpr size_t kMaxInfoPlistSize = size_t(16) << 20;

// The information dictionary in the file at `path`, as the bundle loader reads it: none when the
// path is empty, or the file is missing, unreadable, not a regular file (a FIFO there never
// blocks the caller), over kMaxInfoPlistSize, not a property list, or not a dictionary.
PlistPtr loadInfoDictionary(const std::string& path);

// Reading nodes of a parsed list. Each tolerates a null node or one of another type.
inline bool isType(plist_t node, plist_type type) { return node && plist_get_node_type(node) == type; }
// A boolean node holding true.
bool isTrue(plist_t node);
// A string node's text; empty for anything else.
std::string stringValue(plist_t node);
// A data node's bytes; empty for anything else.
Bytes dataValue(plist_t node);

// Calls f(key, value) for every entry of a dictionary, in the dictionary's own order.
template <class F>
void forEachEntry(plist_t dict, F&& f) {
  struct FreeIterator {
    void operator()(void* p) const { std::free(p); }
  };
  plist_dict_iter raw = nullptr;
  plist_dict_new_iter(dict, &raw);
  std::unique_ptr<void, FreeIterator> it(raw);
  if (!it) return;
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(dict, it.get(), &key, &value);
    std::unique_ptr<char, FreeIterator> keyHolder(key);
    if (!value) break;
    f(std::string(key ? key : ""), value);
  }
}

// True when a binary property list holds a string object with a NUL character, or is too damaged to
// tell (libplist would refuse most of those anyway).
bool binaryPlistHasNulString(std::span<const uint8_t> bytes);

// The tree libplist would build from a binary property list, measured without building it. An
// object named from several places is built once for each, so a list of a few KiB can describe
// a tree of gigabytes, and a chain of objects one nested in the next a tree deeper than libplist's
// recursion survives.
struct BinaryPlistTree {
  uint64_t cost = 0;     // nodeCost per node plus, for keys, strings and data, textCost and their bytes
  uint64_t deepest = 0;  // the level of the deepest container holding anything, the root's being 1
};
// nullopt when the list is damaged, names an object inside itself or uses an object type libplist
// 2.2 does not read (libplist refuses those). The walk stops, with what it has counted, once the
// cost passes costLimit or a level passes depthLimit.
std::optional<BinaryPlistTree> measureBinaryPlistTree(std::span<const uint8_t> bytes, uint64_t nodeCost,
                                                      uint64_t textCost, uint64_t costLimit, uint64_t depthLimit);

}  // namespace qv::cs
