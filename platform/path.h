// File locations: an absolute path value, and the path-text operations the install phases rely on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// An absolute file location. Its text never ends with "/" (except the root itself), holds no empty
// or "." components, and is at the same time the byte string handed to system calls.
class Path {
 public:
  // A path text taken as a location; a relative text is taken against the current directory.
  // None when the text is empty, holds a NUL byte, or is relative while the current directory
  // cannot be determined.
  static std::optional<Path> fileURLWithPath(std::string_view text);
  // File-system bytes taken as a location, as above; also none when the bytes are not UTF-8, since
  // a location must also be readable text.
  static std::optional<Path> fromFileSystemRepresentation(std::string_view bytes);

  const std::string& path() const { return text_; }
  const char* fileSystemRepresentation() const { return text_.c_str(); }

  // One more component; "component" must be one non-empty name (no "/").
  Path appending(std::string_view component) const;
  // One component less; the root stays the root. A trailing ".." gains another ".." instead, so
  // the result still names the parent of what this one names.
  Path deletingLastComponent() const;
  std::string lastComponent() const;

  bool operator==(const Path&) const = default;

 private:
  explicit Path(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Standardised text: "." and ".." components and repeated or trailing "/" removed lexically; then,
// for an absolute text, each existing component resolved when it is a symbolic link (the part that
// does not exist is kept as written). A relative text stays relative and is only standardised.
std::string resolvingSymlinks(std::string_view text);

// The last component of a path text: trailing "/" ignored, "/" for a text of slashes only, "" for "".
std::string lastPathComponent(std::string_view text);

// Whether the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool isValidUTF8(std::string_view bytes);

// The current user's home folder: $HOME when set and absolute, else the password database entry of
// the real user id. None when neither gives an absolute path.
std::optional<std::string> homeDirectory();

}  // namespace qv
