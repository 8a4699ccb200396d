// Preloaded into a tool run: counts the calls that open or make something (open, openat, mkdirat
// and their 64-bit names) and, at the call numbered QV_INTERRUPT_AT, sends the process the signal
// numbered QV_INTERRUPT_SIGNAL before the call goes on. The points a run is interrupted at are
// then chosen by what the run has done, not by when: before its folder exists, while members are
// written, while code is hashed, during nested verification. With QV_INTERRUPT_COUNT naming a
// file, the number of such calls is written there when the process exits, so a test learns how
// many points a whole run has. Only the process the shim was loaded into counts: a child it makes
// by fork has a number of its own.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

static atomic_long calls;
static long at = -1;
static int sig = 0;
static pid_t self = -1;

__attribute__((constructor)) static void start(void) {
  self = getpid();
  const char* a = getenv("QV_INTERRUPT_AT");
  const char* s = getenv("QV_INTERRUPT_SIGNAL");
  if (a && s) {
    at = atol(a);
    sig = atoi(s);
  }
}

__attribute__((destructor)) static void finish(void) {
  const char* path = getenv("QV_INTERRUPT_COUNT");
  if (!path || getpid() != self) return;
  FILE* f = fopen(path, "w");
  if (!f) return;
  fprintf(f, "%ld\n", atomic_load(&calls));
  fclose(f);
}

static void count(void) {
  if (getpid() != self) return;
  if (atomic_fetch_add(&calls, 1) + 1 == at) kill(self, sig);
}

static mode_t modeOf(int flags, va_list ap) { return (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0; }

typedef int (*OpenFn)(const char*, int, ...);
typedef int (*OpenAtFn)(int, const char*, int, ...);
typedef int (*MkdirAtFn)(int, const char*, mode_t);

#define NEXT(name, type)    \
  static type next;         \
  if (!next) next = (type)dlsym(RTLD_NEXT, name)

int open(const char* path, int flags, ...) {
  NEXT("open", OpenFn);
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeOf(flags, ap);
  va_end(ap);
  count();
  return next(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  NEXT("open64", OpenFn);
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeOf(flags, ap);
  va_end(ap);
  count();
  return next(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  NEXT("openat", OpenAtFn);
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeOf(flags, ap);
  va_end(ap);
  count();
  return next(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  NEXT("openat64", OpenAtFn);
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeOf(flags, ap);
  va_end(ap);
  count();
  return next(dir, path, flags, mode);
}

int mkdirat(int dir, const char* path, mode_t mode) {
  NEXT("mkdirat", MkdirAtFn);
  count();
  return next(dir, path, mode);
}
