/*
 * Counts the heap allocations of the whole process: the benchmark binary
 * defines malloc, calloc and realloc (and free, to stay paired with them)
 * and forwards them to the next definition in the lookup order, so calls
 * made inside the data library, the client runtime and the C library itself
 * are counted too, and an allocator preloaded with LD_PRELOAD (jemalloc,
 * mimalloc) serves them exactly as it would serve an uninstrumented program.
 * Other entry points (aligned allocation) reach that allocator directly.
 */
#define _GNU_SOURCE
#include "alloc_counter.h"

#include <dlfcn.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

typedef void *malloc_f(size_t);
typedef void *calloc_f(size_t, size_t);
typedef void *realloc_f(void *, size_t);
typedef void free_f(void *);

static malloc_f *next_malloc;
static calloc_f *next_calloc;
static realloc_f *next_realloc;
static free_f *next_free;

static atomic_long allocations;
static atomic_long releases;

/* dlsym may itself allocate (calloc) while the functions are being looked
 * up: such requests are served from this block and never released. */
static _Alignas(max_align_t) unsigned char bootstrap[4096];
static size_t bootstrap_used;
static int resolving;

static int in_bootstrap(const void *block) {
  const unsigned char *p = block;
  return p >= bootstrap && p < bootstrap + sizeof bootstrap;
}

static void *bootstrap_alloc(size_t size) {
  const size_t align = _Alignof(max_align_t);
  size_t start = (bootstrap_used + align - 1) / align * align;
  if (start + size > sizeof bootstrap) return NULL;
  bootstrap_used = start + size;
  return bootstrap + start; /* static storage: already zero */
}

/* Runs before main on the one thread there is then, and again (harmlessly)
 * from whichever call comes first should a constructor allocate earlier. */
static void resolve(void) {
  if (next_free != NULL || resolving) return;
  resolving = 1;
  /* ISO C has no cast from an object pointer to a function pointer: copy. */
  void *symbol = dlsym(RTLD_NEXT, "malloc");
  memcpy(&next_malloc, &symbol, sizeof symbol);
  symbol = dlsym(RTLD_NEXT, "calloc");
  memcpy(&next_calloc, &symbol, sizeof symbol);
  symbol = dlsym(RTLD_NEXT, "realloc");
  memcpy(&next_realloc, &symbol, sizeof symbol);
  symbol = dlsym(RTLD_NEXT, "free");
  memcpy(&next_free, &symbol, sizeof symbol);
  resolving = 0;
}

__attribute__((constructor)) static void resolve_at_load(void) {
  resolve();
}

void *malloc(size_t size) {
  resolve();
  if (next_malloc == NULL) return bootstrap_alloc(size);
  atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
  return next_malloc(size);
}

void *calloc(size_t count, size_t size) {
  resolve();
  if (next_calloc == NULL) {
    return size != 0 && count > SIZE_MAX / size ? NULL : bootstrap_alloc(count * size);
  }
  atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
  return next_calloc(count, size);
}

void *realloc(void *block, size_t size) {
  resolve();
  if (in_bootstrap(block) || next_realloc == NULL) return NULL; /* never needed */
  atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
  return next_realloc(block, size);
}

void free(void *block) {
  if (block == NULL || in_bootstrap(block)) return;
  resolve();
  atomic_fetch_add_explicit(&releases, 1, memory_order_relaxed);
  next_free(block);
}

long qor_bench_allocations(void) {
  return atomic_load_explicit(&allocations, memory_order_relaxed);
}
long qor_bench_releases(void) {
  return atomic_load_explicit(&releases, memory_order_relaxed);
}
