// What the extractor does with one archive member, decided from what its header says alone: its
// name, type, declared size and hard link target. Nothing here looks at the disk or the member's
// data, so the rules run as a table; what depends on the unpacked tree so far (a link on the way,
// a hard link's target being a file, the caps) is checked by the extractor as it writes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::tool {

// AppleDouble data larger than this is not metadata anyone writes; such a "._NAME" file is kept
// as an ordinary file.
constexpr uint64_t kMaxAppleDouble = uint64_t(16) << 20;

struct MemberHeader {
  std::string name;
  mode_t type = 0;                      // S_IFREG, S_IFDIR, S_IFLNK, ... as the header gives it
  std::optional<std::string> hardlink;  // the target, when the member is a hard link
  bool sized = false;                   // the header declares a size
  int64_t size = 0;                     // that size, when it does
};

enum class MemberAction {
  refuse,         // `why` says why; nothing of the archive is kept
  skip,           // the archive's own folder ("./")
  metadata,       // AppleDouble: never a file; its data carries the attributes of `attributesOf`
  maybeMetadata,  // named "._NAME": metadata when its data is AppleDouble, else a file written from that data
  write,          // made as it is
};

struct MemberPlan {
  MemberAction action = MemberAction::write;
  std::string why;                 // refuse: why, after the member's quoted name
  std::vector<std::string> parts;  // the path's components, without "." and empty ones
  std::string rel;                 // the same, joined
  uint64_t declared = 0;           // the bytes charged for it, whether it is written or not
  // metadata, maybeMetadata: its data is read (bounded by kMaxAppleDouble); otherwise it is dropped
  // unread.
  bool readData = false;
  // metadata, maybeMetadata: the item whose attributes the data holds; empty when they are set on
  // nothing ("._." or "._..", a bare folder under __MACOSX).
  std::vector<std::string> attributesOf;
  // write, hard links: the target's components; when the target is no path inside the archive,
  // `linkWhy` says why (refused once the member's own path has been checked).
  std::vector<std::string> linkTarget;
  std::string linkWhy;
  bool withData = false;  // write: data follows the header (files, hard links that carry data)
  bool mayDefer = false;  // write: a plain file with data, which can be written side by side
};

MemberPlan planMember(const MemberHeader& header);

// The components of a relative path, without "." and empty ones; ".." is kept.
std::vector<std::string> relativeComponents(const std::string& path);

// The first `count` components joined by "/".
std::string joinComponents(const std::vector<std::string>& parts, size_t count);

}  // namespace qv::tool
