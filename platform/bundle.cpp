/*
 * Opens a folder as a bundle and answers questions about its Info.plist. bundleWithURL follows
 * links when it checks that the path is a directory, finds the list through cs::infoPlistPath, and
 * reads it with the code-signing reader. The parsed node lives in a shared pointer whose deleter
 * frees it with plist_free. infoValue looks a key up in that dictionary and reports only a coarse
 * type; bundleIdentifier builds on it.
 */
#include "platform/bundle.h"

#include <plist/plist.h>
#include <sys/stat.h>

#include <cstdint>

#include "codesign/bundle.h"
#include "codesign/proplist.h"

namespace qv {

namespace {

// The running-instance scan reads other people's Info.plist files too, so this is the verifier's
// own reading: bounded, non-blocking, and a parse that a crafted list cannot take down.
plist_t readDictionary(const std::string& path) { return cs::loadInfoDictionary(path).release(); }

}  // namespace

void Bundle::InfoDeleter::operator()(void* node) const {
  if (node) plist_free(static_cast<plist_t>(node));
}

std::optional<Bundle> Bundle::bundleWithURL(const Path& url) {
  struct stat st;
  if (::stat(url.fileSystemRepresentation(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  const std::string infoPlist = cs::infoPlistPath(url.path());
  // When no Info.plist path is found, the bundle still opens, but without a dictionary:
  // hasInfoDictionary says false and every lookup is absent.
  plist_t info = infoPlist.empty() ? nullptr : readDictionary(infoPlist);
  return Bundle(url, std::shared_ptr<void>(info, InfoDeleter{}));
}

std::optional<std::string> Bundle::bundleIdentifier() const {
  InfoValue v = infoValue("CFBundleIdentifier");
  if (v.kind != InfoValue::Kind::string) return std::nullopt;
  return v.text;
}

InfoValue Bundle::infoValue(std::string_view key) const {
  InfoValue out;
  if (!info_) return out;
  plist_t node = plist_dict_get_item(static_cast<plist_t>(info_.get()), std::string(key).c_str());
  if (!node) return out;
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      uint64_t len = 0;
      const char* s = plist_get_string_ptr(node, &len);
      out.kind = InfoValue::Kind::string;
      // The length libplist reports is used, so embedded NUL bytes are kept.
      out.text.assign(s ? s : "", s ? static_cast<size_t>(len) : 0);
      break;
    }
    case PLIST_UINT:
    case PLIST_REAL:
      out.kind = InfoValue::Kind::number;
      break;
    default:
      out.kind = InfoValue::Kind::other;
      break;
  }
  return out;
}

}  // namespace qv
