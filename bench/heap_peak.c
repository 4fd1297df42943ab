/*
 * Measures the heap of the whole process: malloc, calloc, realloc and free
 * are defined here over the C library's allocator and add up the usable size
 * of every live block (what the allocator really set aside, rounding
 * included), keeping the highest total seen. Aligned allocations are not
 * seen; nothing on the measured paths makes them.
 */
#include "heap_peak.h"

#include <malloc.h>
#include <stdatomic.h>
#include <stddef.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *block, size_t size);
extern void __libc_free(void *block);

static atomic_long live;
static atomic_long peak;

static long usable(void *block) {
  return (long)malloc_usable_size(block);
}

static void note_peak(long now) {
  long seen = atomic_load_explicit(&peak, memory_order_relaxed);
  while (now > seen && !atomic_compare_exchange_weak_explicit(
                           &peak, &seen, now, memory_order_relaxed, memory_order_relaxed)) {
  }
}

static void *counted(void *block) {
  if (block != NULL) {
    const long size = usable(block);
    note_peak(atomic_fetch_add_explicit(&live, size, memory_order_relaxed) + size);
  }
  return block;
}

void *malloc(size_t size) {
  return counted(__libc_malloc(size));
}

void *calloc(size_t count, size_t size) {
  return counted(__libc_calloc(count, size));
}

void *realloc(void *block, size_t size) {
  if (block == NULL) return malloc(size);
  if (size == 0) {
    free(block);
    return NULL;
  }
  const long before = usable(block);
  void *grown = __libc_realloc(block, size);
  if (grown == NULL) return NULL; /* the old block stays */
  /* A moving realloc holds both blocks for a moment. */
  if (grown != block) note_peak(atomic_load_explicit(&live, memory_order_relaxed) + usable(grown));
  atomic_fetch_sub_explicit(&live, before, memory_order_relaxed);
  return counted(grown);
}

void free(void *block) {
  if (block != NULL) atomic_fetch_sub_explicit(&live, usable(block), memory_order_relaxed);
  __libc_free(block);
}

long qor_heap_live_bytes(void) {
  return atomic_load_explicit(&live, memory_order_relaxed);
}

long qor_heap_peak_bytes(void) {
  return atomic_load_explicit(&peak, memory_order_relaxed);
}

void qor_heap_reset_peak(void) {
  atomic_store_explicit(&peak, atomic_load_explicit(&live, memory_order_relaxed),
                        memory_order_relaxed);
}
