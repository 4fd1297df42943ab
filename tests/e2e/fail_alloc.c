/*
 * Preloaded into qoradm by the allocation-failure test: once the repository
 * is being opened (the first sqlite3_open_v2), the FAIL_AT-th allocation
 * from then on fails. Counting starts there so that start-up of the C++
 * runtime, which cannot fail cleanly, is left alone.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <sqlite3.h>
#include <stddef.h>
#include <stdlib.h>

static long fail_at = -1;
static long counter;
static int armed;

static void *(*next_malloc)(size_t);
static void *(*next_calloc)(size_t, size_t);
static void *(*next_realloc)(void *, size_t);
static void (*next_free)(void *);

/* dlsym may itself call calloc before next_calloc is known; the function
 * pointers are set through object pointers, as dlsym's manual shows. */
static char early[65536];
static size_t early_used;

static int failing(void) {
  return armed && ++counter == fail_at;
}

void *malloc(size_t size) {
  if (!next_malloc) *(void **)&next_malloc = dlsym(RTLD_NEXT, "malloc");
  if (failing()) {
    errno = ENOMEM;
    return NULL;
  }
  return next_malloc(size);
}

void *calloc(size_t count, size_t size) {
  if (!next_calloc) {
    static int resolving;
    if (resolving) {
      void *block = early + early_used;
      early_used += (count * size + 15) & ~(size_t)15;
      return early_used <= sizeof early ? block : NULL;
    }
    resolving = 1;
    *(void **)&next_calloc = dlsym(RTLD_NEXT, "calloc");
  }
  if (failing()) {
    errno = ENOMEM;
    return NULL;
  }
  return next_calloc(count, size);
}

void *realloc(void *block, size_t size) {
  if (!next_realloc) *(void **)&next_realloc = dlsym(RTLD_NEXT, "realloc");
  if (failing()) {
    errno = ENOMEM;
    return NULL;
  }
  return next_realloc(block, size);
}

void free(void *block) {
  if ((char *)block >= early && (char *)block < early + sizeof early) return;
  if (!next_free) *(void **)&next_free = dlsym(RTLD_NEXT, "free");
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
