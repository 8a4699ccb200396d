/*
 * quorvel-test-host: the small program a test bundle carries as its main executable
 * (Sample.app/Contents/MacOS/<CFBundleExecutable>), so that running instances and the parent
 * exception are real processes.
 *
 * Modes (first argument):
 *   sleep              stay alive doing nothing until killed, or until its parent (the test) dies,
 *                      so a crashed test leaves no instance behind: a running instance of the app.
 *   exit               exit at once with status 0 (a parent that does not reap it makes a zombie).
 *   run REL [ARGS...]  start the tool at <bundle>/REL as a child, with argv[0] its absolute path and
 *                      ARGS as its arguments (none normally), wait for it and exit with its status;
 *                      the child writes straight to the host's stdout and stderr, so its bytes are
 *                      relayed unchanged. This host is the tool's parent. A tool killed by a signal
 *                      gives 128 + the signal number.
 *   shell REL [ARGS...] like run, but the tool is started by /bin/sh, which the host starts and waits
 *                      for: the host stays alive throughout while the shell is the tool's parent.
 *
 * <bundle> is the folder three components above this program's own path (/proc/self/exe), i.e.
 * the bundle whose Contents/MacOS holds it.
 * Exit status 120 + a message on stderr when the host itself cannot do what it was asked.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

static int fail(const char* what) {
  fprintf(stderr, "quorvel-test-host: %s: %s\n", what, strerror(errno));
  return 120;
}

static int bundleRoot(char* out, size_t size) {
  ssize_t n = readlink("/proc/self/exe", out, size - 1);
  if (n < 0) return -1;
  out[n] = '\0';
  for (int i = 0; i < 3; ++i) {
    char* slash = strrchr(out, '/');
    if (!slash) return -1;
    if (slash == out)
      slash[1] = '\0';
    else
      *slash = '\0';
  }
  return 0;
}

static int waitStatus(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return fail("waitpid");
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 120;
}

static int runTool(int argc, char** argv, int viaShell) {
  if (argc < 3) {
    fprintf(stderr, "quorvel-test-host: %s needs the tool's path relative to the bundle\n", argv[1]);
    return 120;
  }
  char root[PATH_MAX];
  if (bundleRoot(root, sizeof root) != 0) return fail("own path");
  char tool[PATH_MAX * 2];
  snprintf(tool, sizeof tool, "%s/%s", strcmp(root, "/") == 0 ? "" : root, argv[2]);

  int extra = argc - 3;
  char** args = calloc((size_t)extra + 5, sizeof(char*));
  if (!args) return fail("calloc");
  int k = 0;
  if (viaShell) {
    /* "$0" "$@" then exit: not the last command, so the shell cannot replace itself with the tool. */
    args[k++] = "/bin/sh";
    args[k++] = "-c";
    args[k++] = "\"$0\" \"$@\"; exit $?";
  }
  args[k++] = tool;
  for (int i = 0; i < extra; ++i) args[k++] = argv[3 + i];
  args[k] = NULL;

  fflush(NULL);
  pid_t pid = fork();
  if (pid < 0) return fail("fork");
  if (pid == 0) {
    execv(args[0], args);
    fprintf(stderr, "quorvel-test-host: exec %s: %s\n", args[0], strerror(errno));
    _exit(127);
  }
  free(args);
  return waitStatus(pid);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s sleep | exit | run REL [ARGS...] | shell REL [ARGS...]\n", argv[0]);
    return 120;
  }
  if (strcmp(argv[1], "sleep") == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) return 0; /* the parent is already gone */
    for (;;) pause();
  }
  if (strcmp(argv[1], "exit") == 0) return 0;
  if (strcmp(argv[1], "run") == 0) return runTool(argc, argv, 0);
  if (strcmp(argv[1], "shell") == 0) return runTool(argc, argv, 1);
  fprintf(stderr, "quorvel-test-host: unknown mode %s\n", argv[1]);
  return 120;
}
