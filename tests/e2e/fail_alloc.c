/*
 * Preloaded into qoradm by the allocation-failure tests: once the repository
 * is being opened (the first sqlite3_open_v2), the FAIL_AT-th allocation
 * from then on fails (FAIL_AT=0: none). Counting starts there so that
 * start-up of the C++ runtime, which cannot fail cleanly, is left alone.
 * With FAIL_REPORT set, the process writes to that file at exit how many
 * allocations it counted and whether one failed ("<count> <failed>").
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static long fail_at = -1;
static long counter;
static int armed;
static int failed;

static void *(*next_malloc)(size_t);
static void *(*next_calloc)(size_t, size_t);
static void *(*next_realloc)(void *, size_t);
static void (*next_free)(void *);

/* The function pointers are set through object pointers, as dlsym's manual
 * shows. */
static char early[65536];
static size_t early_used;

static int failing(void) {
  if (!armed || ++counter != fail_at) return 0;
  failed = 1;
  return 1;
}

/* Runs after the program's own exit handlers; allocates nothing. */
__attribute__((destructor)) static void report(void) {
  armed = 0;
  const char *path = getenv("FAIL_REPORT");
  if (!path) return;
  char line[64];
  const int n = snprintf(line, sizeof line, "%ld %d\n", counter, failed);
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return;
  if (n > 0 && write(fd, line, (size_t)n) != n) {
    /* the test finds the report short */
  }
  close(fd);
}

/* The next allocator's entry points, all looked up at once. dlsym allocates
 * and frees for itself: meanwhile blocks come from `early` and frees are
 * dropped. */
static int resolving;

static void resolve(void) {
  if (next_free || resolving) return;
  resolving = 1;
  *(void **)&next_malloc = dlsym(RTLD_NEXT, "malloc");
  *(void **)&next_calloc = dlsym(RTLD_NEXT, "calloc");
  *(void **)&next_realloc = dlsym(RTLD_NEXT, "realloc");
  *(void **)&next_free = dlsym(RTLD_NEXT, "free");
  resolving = 0;
}

static void *early_block(size_t size) {
  void *block = early + early_used;
  early_used += (size + 15) & ~(size_t)15;
  return early_used <= sizeof early ? block : NULL;
}

static int is_early(const void *block) {
  return (const char *)block >= early && (const char *)block < early + sizeof early;
}

void *malloc(size_t size) {
  resolve();
  if (resolving) return early_block(size);
  if (failing()) {
    errno = ENOMEM;
    return NULL;
  }
  return next_malloc(size);
}

void *calloc(size_t count, size_t size) {
  resolve();
  if (resolving) return early_block(count * size); /* static storage is zeroed */
  if (failing()) {
    errno = ENOMEM;
    return NULL;
  }
  return next_calloc(count, size);
}

void *realloc(void *block, size_t size) {
  resolve();
  if (resolving) return NULL;
  if (failing()) {
    errno = ENOMEM;
    return NULL;
  }
  if (is_early(block)) {
    void *moved = next_malloc(size);
    const size_t room = (size_t)(early + sizeof early - (char *)block);
    if (moved) memcpy(moved, block, size < room ? size : room);
    return moved;
  }
  return next_realloc(block, size);
}

void free(void *block) {
  if (is_early(block)) return;
  resolve();
  if (resolving) return;
  next_free(block);
}

int sqlite3_open_v2(const char *name, sqlite3 **db, int flags, const char *vfs) {
  static int (*next_open)(const char *, sqlite3 **, int, const char *);
  if (!next_open) *(void **)&next_open = dlsym(RTLD_NEXT, "sqlite3_open_v2");
  const char *at = getenv("FAIL_AT");
  if (at && !armed) {
    fail_at = atol(at);
    counter = 0;
    armed = 1;
  }
  return next_open(name, db, flags, vfs);
}
