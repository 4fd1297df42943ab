/* Live heap bytes of the process and their peak since the last reset; see
 * heap_peak.c. */
#ifndef QOR_BENCH_HEAP_PEAK_H
#define QOR_BENCH_HEAP_PEAK_H

#ifdef __cplusplus
extern "C" {
#endif

long qor_heap_live_bytes(void);
long qor_heap_peak_bytes(void);
/* Starts a new peak at the bytes live now. */
void qor_heap_reset_peak(void);

#ifdef __cplusplus
}
#endif

#endif
