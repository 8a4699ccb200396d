#include "archive_api.h"

#include <dlfcn.h>

namespace qv::tool {

namespace {

struct Loaded {
  ArchiveApi api;
  bool ok = false;
  std::string why;
};

std::string lastDlError() {
  const char* e = ::dlerror();
  return e ? e : "unknown error";
}

Loaded load() {
  Loaded l;
  const std::string intro = "reading archives needs libarchive (" QV_LIBARCHIVE_SONAME ")";
  // Local: its symbols stay out of the way of anything else the process loads. Never closed, as
  // the functions are used until the process ends.
  void* handle = ::dlopen(QV_LIBARCHIVE_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    l.why = intro + ", which cannot be loaded: " + lastDlError();
    return l;
  }
#define QV_ARCHIVE_RESOLVE(name)                                                  \
  ::dlerror();                                                                    \
  l.api.name = reinterpret_cast<decltype(l.api.name)>(::dlsym(handle, #name));    \
  if (!l.api.name) {                                                              \
    l.why = intro + ", but the library loaded lacks " #name ": " + lastDlError(); \
    ::dlclose(handle);                                                            \
    return l;                                                                     \
  }
  QV_ARCHIVE_FUNCTIONS(QV_ARCHIVE_RESOLVE)
#undef QV_ARCHIVE_RESOLVE
  l.ok = true;
  return l;
}

}  // namespace

const ArchiveApi* archiveApi(std::string& why) {
  static const Loaded loaded = load();
  why = loaded.why;
  return loaded.ok ? &loaded.api : nullptr;
}

}  // namespace qv::tool
