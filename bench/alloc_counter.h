/* Heap allocations (malloc, calloc, realloc) and releases of non-null blocks
 * made by the process so far; see alloc_counter.c. */
#ifndef QOR_BENCH_ALLOC_COUNTER_H
#define QOR_BENCH_ALLOC_COUNTER_H

#ifdef __cplusplus
extern "C" {
#endif

long qor_bench_allocations(void);
long qor_bench_releases(void);

#ifdef __cplusplus
}
#endif

#endif
