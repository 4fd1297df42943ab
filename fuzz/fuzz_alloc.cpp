// The wrapped allocator of the fuzz harnesses (see fuzz_alloc.h).
#include "fuzz_alloc.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <thread>

extern "C" {
// Allocation calls go on to the real allocator unless a shared countdown picks this one to be
// refused. fail_allocation arms the countdown; stop_failing disarms it and reports whether a
// refusal happened. Separately, note_next_block marks the calling thread, its next malloc or
// calloc records the block's address, and the free wrapper flags the release that wait_for_release
// polls for.
void *__real_malloc(std::size_t size);
void *__real_calloc(std::size_t count, std::size_t size);
void *__real_realloc(void *block, std::size_t size);
void __real_free(void *block);
}

namespace {

std::atomic<long> g_countdown{0};  // the allocation that brings it to 0 fails
std::atomic<bool> g_refused{false};
thread_local int t_spared = 0;

thread_local bool t_noting = false;
std::atomic<void *> g_watched{nullptr};
std::atomic<bool> g_watched_freed{false};

bool refuse() {
  if (t_spared != 0 || g_countdown.load(std::memory_order_relaxed) <= 0) return false;
  // Among racing threads, just the one that takes the counter from 1 to 0 refuses. Armed with 3,
  // successive calls read 3, 2 and 1, so the third fails.
  if (g_countdown.fetch_sub(1) != 1) return false;
  g_refused.store(true);
  errno = ENOMEM;
  return true;
}

void *noted(void *block) {
  if (t_noting && block != nullptr) {
    t_noting = false;
    g_watched_freed.store(false);
    g_watched.store(block);
  }
  return block;
}

}  // namespace

extern "C" {

void *__wrap_malloc(std::size_t size) {
  return refuse() ? nullptr : noted(__real_malloc(size));
}

void *__wrap_calloc(std::size_t count, std::size_t size) {
  return refuse() ? nullptr : noted(__real_calloc(count, size));
}

void *__wrap_realloc(void *block, std::size_t size) {
  // Growing from null or resizing to zero passes through uncounted.
  if (block != nullptr && size != 0 && refuse()) return nullptr;
  return __real_realloc(block, size);
}

void __wrap_free(void *block) {
  if (block != nullptr && block == g_watched.load()) {
    // Cleared before the real free, since the address may be handed out again right after it.
    g_watched.store(nullptr);
    g_watched_freed.store(true);
  }
  __real_free(block);
}

}  // extern "C"

namespace qor::fuzz {

void fail_allocation(unsigned at) {
  g_refused.store(false);
  g_countdown.store(static_cast<long>(at));
}

bool stop_failing() {
  g_countdown.store(0);
  return g_refused.exchange(false);
}

Spare::Spare() {
  // A depth count rather than a flag, so nested Spares work.
  ++t_spared;
}
Spare::~Spare() {
  --t_spared;
}

void note_next_block() {
  g_watched.store(nullptr);
  g_watched_freed.store(false);
  t_noting = true;
}

bool block_noted() {
  t_noting = false;
  return g_watched.load() != nullptr || g_watched_freed.load();
}

bool wait_for_release(double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!g_watched_freed.load()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace qor::fuzz
