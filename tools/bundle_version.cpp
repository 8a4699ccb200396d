/*
 * Reads a bundle's two version strings from the first of three Info.plist locations that loads,
 * and orders version strings. split cuts a string into parts, using kindOf to class each
 * character. compareVersions walks two part lists in step, passing digit runs to compareNumbers
 * and text runs to a byte comparison. No state is shared between calls.
 */
#include "bundle_version.h"

#include <cctype>
#include <vector>

#include "codesign/proplist.h"

namespace qv::tool {

using namespace qv::cs;

BundleVersions bundleVersions(const std::string& path) {
  BundleVersions v;
  // The first plist that loads ends the search even when it holds neither key, so later locations
  // are never tried after it.
  for (const char* where : {"/Contents/Info.plist", "/Info.plist", "/Resources/Info.plist"}) {
    PlistPtr info = loadInfoDictionary(path + where);
    if (!info) continue;
    auto text = [&](const char* key) -> std::optional<std::string> {
      plist_t node = plist_dict_get_item(info.get(), key);
      // A key holding something other than a string, such as an integer, counts as absent.
      if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
      return stringValue(node);
    };
    v.version = text("CFBundleVersion");
    v.shortVersion = text("CFBundleShortVersionString");
    break;
  }
  return v;
}

namespace {

enum class Kind { number, text, separator };

Kind kindOf(unsigned char c) {
  if (std::isdigit(c)) return Kind::number;
  if (c == '.' || std::isspace(c) || std::ispunct(c)) return Kind::separator;
  return Kind::text;
}

struct Part {
  Kind kind;
  std::string text;
};

std::vector<Part> split(const std::string& v) {
  std::vector<Part> parts;
  for (unsigned char c : v) {
    const Kind k = kindOf(c);
    // Separators never merge: "1..2" gives number, separator, separator, number, while "12" stays
    // one number part.
    if (!parts.empty() && parts.back().kind == k && k != Kind::separator)
      parts.back().text += char(c);
    else
      parts.push_back({k, std::string(1, char(c))});
  }
  return parts;
}

// Digit runs of any length, compared without overflow.
int compareNumbers(std::string a, std::string b) {
  // Leading zeros go, so "007" equals "7"; for "000" find_first_not_of gives npos, which the min
  // clamps to the size, leaving an empty string that equals the emptied form of "0".
  a.erase(0, std::min(a.find_first_not_of('0'), a.size()));
  b.erase(0, std::min(b.find_first_not_of('0'), b.size()));
  // After stripping, the longer run is the larger ("10" against "9" gives 1); runs of equal length
  // compare byte by byte, which is numeric order for digits.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : a == b ? 0 : 1;
}

}  // namespace

int compareVersions(const std::string& a, const std::string& b) {
  const std::vector<Part> x = split(a), y = split(b);
  const size_t n = std::min(x.size(), y.size());
  for (size_t i = 0; i < n; ++i) {
    const Kind kx = x[i].kind, ky = y[i].kind;
    if (kx == ky) {
      if (kx == Kind::number) {
        if (int c = compareNumbers(x[i].text, y[i].text)) return c;
      } else if (kx == Kind::text) {
        // Byte-wise and case-sensitive: "B" sorts before "a".
        if (int c = x[i].text.compare(y[i].text)) return c < 0 ? -1 : 1;
      }
      continue;
    }
    // Different kinds at the same place: a number or separator beats text, a number beats a separator.
    if (ky == Kind::text) return 1;
    if (kx == Kind::text) return -1;
    return kx == Kind::number ? 1 : -1;
  }
  if (x.size() == y.size()) return 0;
  // "1.0b" against "1.0": the extra part "b" is text, so -1. "1.0.1" against "1.0": the extra '.'
  // is a separator, so 1.
  if (x.size() > y.size()) return x[n].kind == Kind::text ? -1 : 1;
  return y[n].kind == Kind::text ? 1 : -1;
}

}  // namespace qv::tool
