// Interposed allocator of the unsanitized test binary (see heap_counter.h).
#include "heap_counter.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" {
// The C library's own entry points. The functions below replace malloc and the others under their
// usual names, so calling those names here would recurse.
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace {

// Shared by all threads, because a block may be freed on another thread than the one that
// allocated it. The window's state below is per thread, so allocations elsewhere are neither
// counted nor refused.
std::atomic<long> g_outstanding{0};
thread_local bool t_window_open = false;
thread_local long t_count = 0;
thread_local long t_fail_at = 0;
thread_local bool t_failed = false;

bool refuse() {
  if (!t_window_open) {
    return false;
  }
  ++t_count;
  // Only one call is refused: with t_fail_at at 3, calls 1 and 2 pass, the third fails and the
  // fourth passes again. Zero refuses none.
  if (t_fail_at != 0 && t_count == t_fail_at) {
    t_failed = true;
    return true;
  }
  return false;
}

void *counted(void *p) {
  if (p != nullptr) {
    g_outstanding.fetch_add(1, std::memory_order_relaxed);
  }
  return p;
}

}  // namespace

extern "C" {
void *malloc(size_t n) {
  return refuse() ? nullptr : counted(__libc_malloc(n));
}
void *calloc(size_t c, size_t n) {
  return refuse() ? nullptr : counted(__libc_calloc(c, n));
}
void *realloc(void *p, size_t n) {
  if (p == nullptr) {
    return malloc(n);
  }
  // Here the C library frees the block, so the count drops and nothing is refused.
  if (n == 0) {
    g_outstanding.fetch_sub(1, std::memory_order_relaxed);
    return __libc_realloc(p, 0);
  }
  // A resized block is still one block, and after a refusal the old one remains valid, so the
  // count does not change.
  return refuse() ? nullptr : __libc_realloc(p, n);
}
void free(void *p) {
  if (p != nullptr) {
    g_outstanding.fetch_sub(1, std::memory_order_relaxed);
  }
  __libc_free(p);
}
void *memalign(size_t a, size_t n) {
  return refuse() ? nullptr : counted(__libc_memalign(a, n));
}
void *aligned_alloc(size_t a, size_t n) {
  return memalign(a, n);
}
int posix_memalign(void **out, size_t a, size_t n) {
  void *p = memalign(a, n);
  if (p == nullptr) {
    return ENOMEM;
  }
  *out = p;
  return 0;
}
}

namespace marshal_test {

bool heap_counter_available() {
  return true;
}
long heap_outstanding() {
  return g_outstanding.load(std::memory_order_relaxed);
}

AllocationWindow::AllocationWindow(long fail_at) {
  // The counters belong to the thread, not to the object, so a second window on the same thread
  // would reset the first one's.
  t_count = 0;
  t_fail_at = fail_at;
  t_failed = false;
  t_window_open = true;
}
AllocationWindow::~AllocationWindow() {
  t_window_open = false;
}
long AllocationWindow::allocations() const {
  return t_count;
}
bool AllocationWindow::failed() const {
  return t_failed;
}

}  // namespace marshal_test
