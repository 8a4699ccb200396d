// Preloaded into a tool run: somebody who may write the destination folder gives the name an
// exchange is about to take to another application beside it, Important.app, at the last moment.
// The first exchange of two names first exchanges its target's name with Important.app's, then
// goes on; with QV_RACE_AGAIN set, the second exchange meets the same. Every other call goes
// through untouched.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>

int renameat2(int fromFolder, const char* fromName, int toFolder, const char* toName, unsigned int flags) {
  static int (*next)(int, const char*, int, const char*, unsigned int);
  static int raced;
  if (!next) next = (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT, "renameat2");
  if ((flags & RENAME_EXCHANGE) && raced < (getenv("QV_RACE_AGAIN") ? 2 : 1)) {
    ++raced;
    (void)next(toFolder, toName, toFolder, "Important.app", RENAME_EXCHANGE);
  }
  return next(fromFolder, fromName, toFolder, toName, flags);
}
