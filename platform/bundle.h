// Bundles and their information dictionary (Info.plist).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/path.h"

namespace qv {

// The value of one Info.plist key, with just enough of its type for the checks the tool makes.
struct InfoValue {
  enum class Kind { absent, string, number, other };
  Kind kind = Kind::absent;
  std::string text;  // the string, when kind == string
};

// A folder taken as a bundle, with its information dictionary read once when it is opened.
class Bundle {
 public:
  // A bundle for an existing directory (symbolic links followed); none for anything else. The
  // dictionary is read from Contents/Info.plist, or from Info.plist at the root for a flat bundle.
  static std::optional<Bundle> bundleWithURL(const Path& url);

  const Path& url() const { return url_; }
  // Whether a readable Info.plist holding a dictionary was found.
  bool hasInfoDictionary() const { return info_ != nullptr; }
  // CFBundleIdentifier when it is a string; none otherwise.
  std::optional<std::string> bundleIdentifier() const;
  InfoValue infoValue(std::string_view key) const;

 private:
  struct InfoDeleter {
    void operator()(void* node) const;
  };
  Bundle(Path url, std::shared_ptr<void> info) : url_(std::move(url)), info_(std::move(info)) {}
  Path url_;
  std::shared_ptr<void> info_;  // a libplist dictionary node
};

}  // namespace qv
