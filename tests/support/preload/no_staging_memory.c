// Preloaded into a tool run: strdup of the staging template fails the way an exhausted heap
// would (null, ENOMEM); every other strdup goes through.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <string.h>

char* strdup(const char* text) {
  static char* (*next)(const char*);
  if (!next) next = (char* (*)(const char*))dlsym(RTLD_NEXT, "strdup");
  static const char suffix[] = "/.quorvel-install.XXXXXX";
  const size_t n = strlen(text), k = sizeof suffix - 1;
  if (n >= k && strcmp(text + n - k, suffix) == 0) {
    errno = ENOMEM;
    return NULL;
  }
  return next(text);
}
