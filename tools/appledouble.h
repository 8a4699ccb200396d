// AppleDouble data: the extended attributes, Finder info and resource fork that macOS's archive
// tools store beside an item ("._NAME", or under __MACOSX/) when the archive format has no room
// for them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qv::tool {

bool isAppleDouble(const std::string& data);

// Where one attribute lies in an AppleDouble file.
struct AttributeSpan {
  std::string name;
  size_t offset, length;
};

// The extended attributes an AppleDouble file carries: the Finder info, the resource fork, and the
// attributes the platform's copy routine appends to the Finder info entry. Anything malformed is
// skipped; the file is metadata and never decides a verdict by its shape. Only where each lies is
// collected, so that attributes naming the whole file again and again cost nothing until the
// caller has weighed the total; an entry kind met again is ignored, so the work stays bounded by
// the file's size.
std::vector<AttributeSpan> appleDoubleSpans(const std::string& data);

}  // namespace qv::tool
