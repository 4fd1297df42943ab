/*
 * Counts the heap allocations of the whole process: the benchmark binary
 * defines malloc, calloc and realloc (and free, to stay paired with them)
 * over the C library's own allocator, so calls made inside the data
 * library, the client runtime and the C library itself are counted too.
 * Other entry points (aligned allocation) reach the same allocator directly.
 */
#include "alloc_counter.h"

#include <stdatomic.h>
#include <stddef.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *block, size_t size);
extern void __libc_free(void *block);

static atomic_long allocations;
static atomic_long releases;

void *malloc(size_t size) {
  atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
  return __libc_malloc(size);
}

void *calloc(size_t count, size_t size) {
  atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
  return __libc_calloc(count, size);
}

void *realloc(void *block, size_t size) {
  atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
  return __libc_realloc(block, size);
}

void free(void *block) {
  if (block != NULL) {
    atomic_fetch_add_explicit(&releases, 1, memory_order_relaxed);
  }
  __libc_free(block);
}

long qor_bench_allocations(void) {
  return atomic_load_explicit(&allocations, memory_order_relaxed);
}
long qor_bench_releases(void) {
  return atomic_load_explicit(&releases, memory_order_relaxed);
}
