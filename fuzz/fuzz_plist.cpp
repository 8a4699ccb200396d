// Info.plist bytes (XML or binary) -> libplist -> the lookups the bundle layer makes.
#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "codesign/proplist.h"

namespace {

std::string stringFor(plist_t dict, const char* key) {
  plist_t n = plist_dict_get_item(dict, key);
  if (!n || plist_get_node_type(n) != PLIST_STRING) return {};
  uint64_t len = 0;
  const char* p = plist_get_string_ptr(n, &len);
  return p ? std::string(p, len) : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  plist_t root = qv::cs::parsePropertyList({data, size});
  if (!root) return 0;
  if (plist_get_node_type(root) == PLIST_DICT) {
    size_t total = 0;
    for (const char* key : {"CFBundleExecutable", "NSExecutable", "CFBundleIdentifier", "CFBundleName",
                            "CFBundleShortVersionString", "CFBundleVersion", "CFBundlePackageType"}) {
      total += stringFor(root, key).size();
    }
    // Walk the top level the way a dump of the dictionary would.
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(root, &it);
    if (it) {
      for (;;) {
        char* key = nullptr;
        plist_t val = nullptr;
        plist_dict_next_item(root, it, &key, &val);
        free(key);
        if (!val) break;
        total += plist_get_node_type(val);
      }
      free(it);
    }
    if (total == 0xFFFFFFFF) abort();  // keeps the lookups from being optimised away
  }
  plist_free(root);
  return 0;
}
