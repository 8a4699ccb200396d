// Preloaded into a tool run: flock fails the way it does on a file system that keeps no locks
// (ENOLCK), for every descriptor.
#define _GNU_SOURCE
#include <errno.h>
#include <sys/file.h>

int flock(int fd, int operation) {
  (void)fd;
  (void)operation;
  errno = ENOLCK;
  return -1;
}
