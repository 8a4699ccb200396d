// Reading property lists from untrusted bytes.
#pragma once

#include <plist/plist.h>

#include <cstdint>
#include <span>

namespace qv::cs {

// Parses an XML or binary property list; nullptr when the bytes are not one. Every plist that comes
// from disk must be parsed here rather than with plist_from_memory directly: a binary list can hold a
// key or string with a NUL character in it, and libplist 2.2 then aborts the whole process (a failed
// assertion) when that key is enumerated or that string is read. Such lists are refused here, so
// callers can use the dictionary iterators freely. The caller frees the result with plist_free.
plist_t parsePropertyList(std::span<const uint8_t> bytes);

// True when a binary property list holds a string object with a NUL character, or is too damaged to
// tell (libplist would refuse most of those anyway).
bool binaryPlistHasNulString(std::span<const uint8_t> bytes);

}  // namespace qv::cs
