// CodeResources as validation reads it: the seals of version 1 ("files") and version 2 ("files2")
// as compact tables sorted by path, and every other root entry (the rule dictionaries, anything
// unknown) as a small property list.
//
// A bundle of 50,000 small files has a CodeResources of 12 MB. As a libplist tree it took over
// 40 MB; as tables it takes a few, and the streaming reader never holds the file whole.
//
// Two readers build it, and they agree on every input the first one accepts:
//  * ResourceDirectoryReader, fed the file piece by piece, reads the XML form plist writers produce:
//    declarations, a DOCTYPE, comments and processing instructions between elements, <plist> holding
//    one <dict> of dict, key, string, data, true, false, integer, real and array elements, the five
//    named entities, any of the four whitespace characters. On anything else (CDATA, character
//    references, a comment inside text, a binary list, ...) it gives up, and the caller hands the
//    whole file to
//  * parseResourceDirectoryWithLibplist, which lets libplist parse it and converts the tree. That
//    tree takes ten to twenty times the file's size, so it is built only for files up to
//    kMaxLibplistResourceDirectory, and one budget shared by every thread of the process bounds what
//    such trees hold at once. A binary list can name one object from many places, and libplist
//    builds it again for each, so a binary list is measured before it is parsed.
// As in a libplist dictionary, of two equal keys the later one counts.
//
// Only the seals are kept as tables; everything else is a property list tree, and a tree costs
// some hundred bytes per element however small the element is written (kResourceNodeCost). Apple's
// tools write a few KiB of it (the two rule dictionaries), so both readers refuse a file whose tree
// kept beside the seals, or any one seal's value, would cost more than kResourceDirectoryBudget, or
// that nests deeper than kMaxResourceDirectoryDepth, as malformed: a file of 126 MiB of empty
// elements otherwise takes two gigabytes. What the streaming reader then holds is the seal tables,
// twice the budget at most (the tree kept and the seal value being read), and one element's text;
// libplist's own tree, for the forms only it reads, stays within its shared budget.
#pragma once

#include <plist/plist.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codesign/proplist.h"

namespace qv::cs {

// What a node of a property list tree costs: libplist's node and value records, their allocation
// headers and the parent's index entry (104 to 120 bytes measured with libplist 2.2), and for a
// key, string or data node its bytes in an allocation of their own.
inline constexpr size_t kResourceNodeCost = 128;
inline constexpr size_t kResourceTextCost = 16;  // plus the text's length
// What the tree kept beside the seal tables may cost, and, on its own, the value of one seal.
inline constexpr size_t kResourceDirectoryBudget = size_t(4) << 20;
// The deepest level a container may sit at, the root dictionary's being 1; Apple's files go to 3.
inline constexpr size_t kMaxResourceDirectoryDepth = 32;

// Why a reading refused a file as malformed, beyond what makes it no property list dictionary.
enum class ResourceDirectoryRefusal { none, overBudget, tooDeep };
// The sentence for a refusal, naming the bound it passed.
std::string refusalText(ResourceDirectoryRefusal);

// One sealed path, by how validation treats it.
struct ResourceSeal {
  enum class Kind : uint8_t { file, nested, symlink, malformed };
  Kind kind = Kind::file;
  bool optional = false;
  // nested: the requirement; symlink: the link's text; malformed: why the seal is unusable.
  std::string_view text;
  // file: the digest sealed per hash type; [1] is "hash" (or the plain data form).
  std::array<std::optional<std::span<const uint8_t>>, 5> hashes;

  // The digest sealed for a hash type, falling back to "hash"; nullopt when neither is there.
  std::optional<std::span<const uint8_t>> digestFor(uint8_t type) const {
    if (type >= 2 && type <= 4 && hashes[type]) return hashes[type];
    return hashes[1];
  }
};

// The seals of one "files" dictionary, sorted byte-wise by path. Built by adding every entry, then
// finish(); read-only afterwards.
class SealTable {
 public:
  SealTable() = default;
  SealTable(SealTable&&) noexcept = default;
  SealTable& operator=(SealTable&&) noexcept = default;

  size_t size() const { return entries_.size(); }
  std::string_view key(size_t i) const { return {entries_[i].key, entries_[i].keyLength}; }
  ResourceSeal seal(size_t i) const;
  std::optional<size_t> find(std::string_view key) const;

  // Records the seal of `key` from its property list value (data, or a dictionary). Whenever the
  // entries added since the last sorting outnumber those kept then, equal keys are folded already,
  // so that a key repeated in bulk costs what one entry costs.
  void add(std::string_view key, plist_t value);
  // Sorts by key; of equal keys the one added last is kept.
  void finish();
  void clear() { *this = SealTable(); }

  // Same keys with the same seals.
  bool operator==(const SealTable& other) const;

 private:
  struct Entry {
    const char* key;
    const uint8_t* payload;  // see seal()
    uint32_t keyLength;
    uint32_t payloadLength;
    uint32_t order;
    ResourceSeal::Kind kind;
    bool optional;
    uint8_t hashesPresent;  // bit t: hashes[t] is sealed
  };
  // Copies bytes into storage that never moves, so entries can point into it.
  uint8_t* store(size_t n);
  // Copies the kept entries' bytes into fresh storage when most of the storage is dropped entries'.
  void repack();
  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
  size_t blockLeft_ = 0;
  uint8_t* blockNext_ = nullptr;
  size_t stored_ = 0;  // bytes handed out by store()
  std::vector<Entry> entries_;
  uint32_t added_ = 0;  // entries ever added: the order of the next one
  size_t sorted_ = 0;   // entries_ up to here are sorted and folded
  size_t foldAt_ = 0;   // add() sorts and folds when entries_ reaches this size
};

class ResourceDirectory {
 public:
  enum class Section { absent, dictionary, other };  // other: present, but not a dictionary

  explicit ResourceDirectory(PlistPtr others) : others_(std::move(others)) {}
  ResourceDirectory(ResourceDirectory&&) noexcept = default;
  ResourceDirectory& operator=(ResourceDirectory&&) noexcept = default;

  // Converts a parsed root dictionary ("files" and "files2" become tables). Null when not a
  // dictionary, or when the tree is over the budget or too deep (then *refusal says which).
  static std::optional<ResourceDirectory> fromTree(plist_t root, ResourceDirectoryRefusal* refusal = nullptr);

  // The root dictionary without "files" and "files2".
  plist_t others() const { return others_.get(); }
  // Version 1 is "files", version 2 "files2".
  Section section(int version) const { return state_[version == 2]; }
  const SealTable& seals(int version) const { return tables_[version == 2]; }

  // Same sections, seals and other entries: what two readings of one file must give.
  bool operator==(const ResourceDirectory& other) const;

 private:
  friend class ResourceDirectoryReader;
  PlistPtr others_;
  Section state_[2] = {Section::absent, Section::absent};
  SealTable tables_[2];
};

// The largest CodeResources read in a form the streaming reader leaves to libplist.
inline constexpr size_t kMaxLibplistResourceDirectory = size_t(4) << 20;

// Reads CodeResources from its bytes, whatever their form; nullopt when they are not a property
// list dictionary, when the streaming reader gives up on more than kMaxLibplistResourceDirectory
// bytes, or when a reader refuses them (then *refusal says why).
std::optional<ResourceDirectory> parseResourceDirectory(std::span<const uint8_t> bytes,
                                                        ResourceDirectoryRefusal* refusal = nullptr);

// Reads CodeResources through libplist alone, waiting for room in the shared budget first; nullopt
// when the bytes are not a property list dictionary, are more than kMaxLibplistResourceDirectory,
// or are refused: nested too deeply, or (a binary list) holding a tree larger than its share of
// the budget, both found before libplist builds anything, or over kResourceDirectoryBudget.
std::optional<ResourceDirectory> parseResourceDirectoryWithLibplist(std::span<const uint8_t> bytes,
                                                                    ResourceDirectoryRefusal* refusal = nullptr);

// The streaming reader. Feed it the file in pieces of any size, then finish(): the directory, or
// nullopt when the bytes left the form it reads (then parse the whole file with
// parseResourceDirectory) or when it refused them (refusal(): no other reading takes them either).
// It holds at most one element's text and kResourceDirectoryBudget beyond its seal tables, and
// once it has given up or refused it takes nothing more.
class ResourceDirectoryReader {
 public:
  ResourceDirectoryReader();
  ~ResourceDirectoryReader();
  ResourceDirectoryReader(const ResourceDirectoryReader&) = delete;
  ResourceDirectoryReader& operator=(const ResourceDirectoryReader&) = delete;

  void feed(std::span<const uint8_t> bytes);
  std::optional<ResourceDirectory> finish();
  // Left the form it reads: libplist decides.
  bool gaveUp() const;
  // Over the budget or too deep: malformed, whatever the rest of the file holds.
  ResourceDirectoryRefusal refusal() const;
  // Takes no more bytes: gave up or refused.
  bool stopped() const { return gaveUp() || refusal() != ResourceDirectoryRefusal::none; }

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace qv::cs
