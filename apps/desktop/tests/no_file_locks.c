// Loaded into the program by the start-up test (LD_PRELOAD): flock on a file named
// ostrel.lock fails with ENOLCK, as it does on a file system that keeps no locks. Every other
// flock goes to the C library.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int flock(int fd, int operation) {
  char link[64];
  char target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n > 0) {
    target[n] = '\0';
    const char* name = strrchr(target, '/');
    if (name != NULL && strcmp(name + 1, "ostrel.lock") == 0) {
      errno = ENOLCK;
      return -1;
    }
  }
  int (*next)(int, int) = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
  return next(fd, operation);
}
