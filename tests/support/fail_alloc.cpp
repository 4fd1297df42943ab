// The interposed allocator (see fail_alloc.h). Every entry point forwards to
// the C library's allocator, so blocks stay interchangeable with those it
// hands out itself (malloc_usable_size, memalign and friends keep working).
// The tracking table is static storage: the allocator never allocates for
// itself.
#include "fail_alloc.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QOR_FAIL_ALLOC_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define QOR_FAIL_ALLOC_SANITIZED 1
#endif
#endif

#ifdef QOR_FAIL_ALLOC_SANITIZED

namespace fail_alloc {
bool available() {
  return false;
}
const char *unavailable_reason() {
  return "the sanitizer owns the allocator";
}
void arm(long, long, bool) {}
long disarm() {
  return 0;
}
long injected() {
  return 0;
}
Pause::Pause() : was_armed_(false) {}
Pause::~Pause() {
  (void)was_armed_;
}
long outstanding_blocks() {
  return 0;
}
std::size_t live_blocks() {
  return 0;
}
std::size_t live_bytes() {
  return 0;
}
void forget_live() {}
void report_live(int) {}
}  // namespace fail_alloc

#else

#include <execinfo.h>
#include <link.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define QOR_UNDER_VALGRIND() (RUNNING_ON_VALGRIND != 0)
#else
#define QOR_UNDER_VALGRIND() (std::getenv("QOR_UNDER_VALGRIND") != nullptr)
#endif

extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *block, std::size_t size);
void __libc_free(void *block);
void *__libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

// Open addressing with linear probing and backward-shift deletion (no
// tombstones), guarded by a spin lock: frees arrive from every thread.
class BlockTable {
 public:
  void insert(void *block, std::size_t size) {
    // Taken before the lock: the unwinder must not run under it.
    Slot entry{block, size, {}, 0};
    if (t_unwinding == nullptr) {
      t_unwinding = this;  // the unwinder may allocate: no backtrace of those
      entry.depth = backtrace(entry.frames, kFrames);
      t_unwinding = nullptr;
    }
    Guard guard(lock_);
    if (count_ >= kSlots - 1) {
      overflow_ = true;  // reported as a leak: the test is too big for the table
      return;
    }
    std::size_t i = slot_of(block);
    while (slots_[i].block != nullptr) i = (i + 1) & kMask;
    slots_[i] = entry;
    ++count_;
    bytes_ += size;
    tracked_.store(count_, std::memory_order_relaxed);
  }

  // True when the block was tracked.
  bool erase(void *block) {
    if (block == nullptr || tracked_.load(std::memory_order_relaxed) == 0) return false;
    Guard guard(lock_);
    std::size_t i = slot_of(block);
    while (slots_[i].block != nullptr && slots_[i].block != block) i = (i + 1) & kMask;
    if (slots_[i].block == nullptr) return false;
    bytes_ -= slots_[i].size;
    --count_;
    // Shift back the entries of the run that follows, so that probing stays
    // correct without tombstones.
    std::size_t hole = i;
    for (std::size_t j = (i + 1) & kMask; slots_[j].block != nullptr; j = (j + 1) & kMask) {
      const std::size_t home = slot_of(slots_[j].block);
      const bool movable = hole <= j ? (home <= hole || home > j) : (home <= hole && home > j);
      if (movable) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    slots_[hole] = Slot{};
    tracked_.store(count_, std::memory_order_relaxed);
    return true;
  }

  std::size_t blocks() {
    Guard guard(lock_);
    return count_ + (overflow_ ? 1 : 0);
  }
  std::size_t bytes() {
    Guard guard(lock_);
    return bytes_;
  }
  // Where each live block was allocated, symbolised without allocating.
  // The first few; copied out so that nothing runs under the lock.
  void report(int fd) {
    constexpr int kShown = 8;
    Slot shown[kShown];
    int n = 0;
    {
      Guard guard(lock_);
      for (std::size_t i = 0; i < kSlots && n < kShown; ++i)
        if (slots_[i].block != nullptr) shown[n++] = slots_[i];
    }
    for (int i = 0; i < n; ++i) {
      dprintf(fd, "live block of %zu bytes allocated at:\n", shown[i].size);
      backtrace_symbols_fd(shown[i].frames, shown[i].depth, fd);
    }
  }
  void clear() {
    Guard guard(lock_);
    if (count_ == 0 && !overflow_) return;  // deletion leaves no tombstones
    for (Slot &s : slots_) s = Slot{};
    count_ = 0;
    bytes_ = 0;
    overflow_ = false;
    tracked_.store(0, std::memory_order_relaxed);
  }

 private:
  static constexpr std::size_t kSlots = std::size_t{1} << 16;
  static constexpr std::size_t kMask = kSlots - 1;
  static constexpr int kFrames = 10;
  struct Slot {
    void *block = nullptr;
    std::size_t size = 0;
    void *frames[kFrames] = {};
    int depth = 0;
  };
  class Guard {
   public:
    explicit Guard(std::atomic_flag &flag) : flag_(flag) {
      while (flag_.test_and_set(std::memory_order_acquire)) {
      }
    }
    ~Guard() { flag_.clear(std::memory_order_release); }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;

   private:
    std::atomic_flag &flag_;
  };
  static std::size_t slot_of(const void *block) {
    auto v = reinterpret_cast<std::uintptr_t>(block) >> 4;
    v *= 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(v >> 48) & kMask;
  }

  static constinit thread_local BlockTable *t_unwinding;
  std::atomic_flag lock_ = ATOMIC_FLAG_INIT;
  Slot slots_[kSlots];
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
  bool overflow_ = false;
  std::atomic<std::size_t> tracked_{0};
};

constinit thread_local BlockTable *BlockTable::t_unwinding = nullptr;
constinit BlockTable g_blocks;

// Every block of the process, armed or not.
constinit std::atomic<long> g_outstanding{0};
// Set by malloc on this thread: shows that the calls reach this allocator.
constinit thread_local bool t_malloc_reached = false;

// State of the arming thread; other threads never see t_armed set.
constinit thread_local bool t_armed = false;
constinit long g_seen = 0;
constinit long g_fail_first = 0;
constinit long g_fail_count = 0;
constinit long g_injected = 0;

// The C library's code: its internal allocations (inside regcomp, regexec,
// fnmatch, thread creation) are neither counted nor failed. Some of them leak
// when they fail, which no caller can prevent.
struct CodeRange {
  std::uintptr_t begin = 0, end = 0;
  bool contains(const void *address) const {
    const auto a = reinterpret_cast<std::uintptr_t>(address);
    return a >= begin && a < end;
  }
};
constinit CodeRange g_libc;
// The dynamic linker: thread creation allocates the new thread's TLS there,
// which the C library keeps with its cache of thread stacks.
constinit CodeRange g_ld_so;
constinit thread_local bool t_fail_inside_libc = false;

// Found by name: the address of a libc function taken here may be a stub in
// this binary.
CodeRange find_code_of(const char *file_prefix) {
  struct Search {
    const char *prefix;
    CodeRange range;
  } search{file_prefix, {}};
  dl_iterate_phdr(
      [](dl_phdr_info *info, size_t, void *out) {
        auto *found = static_cast<Search *>(out);
        const char *slash =
            info->dlpi_name != nullptr ? std::strrchr(info->dlpi_name, '/') : nullptr;
        const char *file = slash != nullptr ? slash + 1 : info->dlpi_name;
        if (file == nullptr || std::strncmp(file, found->prefix, std::strlen(found->prefix)) != 0)
          return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr) &ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
          const std::uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
          found->range = {begin, begin + ph.p_memsz};
          return 1;
        }
        return 0;
      },
      &search);
  return search.range;
}

// What the first arm() needs and keeps: the C library's code range, and the
// unwinder, which allocates when the first backtrace loads it. Done before
// main as well, so that no test's baseline of outstanding blocks sees it.
void prepare() {
  static const bool prepared = [] {
    g_libc = find_code_of("libc.so");
    g_ld_so = find_code_of("ld-linux");
    void *frame[1];
    return backtrace(frame, 1) >= 0;
  }();
  (void)prepared;
}
[[maybe_unused]] const bool g_prepared_before_main = (prepare(), true);

bool exempt(const void *caller) {
  return !t_fail_inside_libc && (g_libc.contains(caller) || g_ld_so.contains(caller));
}

// Counts one allocation of the arming thread; true when it must fail.
bool refuse() {
  const long n = ++g_seen;
  if (g_fail_first > 0 && n >= g_fail_first && n < g_fail_first + g_fail_count) {
    ++g_injected;
    errno = ENOMEM;
    return true;
  }
  return false;
}

void *counted(void *block) {
  if (block != nullptr) g_outstanding.fetch_add(1, std::memory_order_relaxed);
  return block;
}

void *tracked(void *block, std::size_t size) {
  if (block != nullptr) g_blocks.insert(block, size);
  return counted(block);
}

// The entry points, each with the address of the code that called it.
void *allocate(std::size_t size, const void *caller) {
  t_malloc_reached = true;
  if (!t_armed || exempt(caller)) return counted(__libc_malloc(size));
  if (refuse()) return nullptr;
  return tracked(__libc_malloc(size), size);
}

void *allocate_aligned(std::size_t alignment, std::size_t size, const void *caller) {
  if (!t_armed || exempt(caller)) return counted(__libc_memalign(alignment, size));
  if (refuse()) return nullptr;
  return tracked(__libc_memalign(alignment, size), size);
}

void released(void *block) {
  if (block == nullptr) return;
  g_outstanding.fetch_sub(1, std::memory_order_relaxed);
  g_blocks.erase(block);
}

// One malloc and free on this thread: do they reach this allocator?
bool malloc_is_interposed() {
  t_malloc_reached = false;
  void *volatile probe = std::malloc(16);
  const bool reached = t_malloc_reached;
  std::free(probe);
  return reached;
}

}  // namespace

extern "C" {

void *malloc(std::size_t size) {
  return allocate(size, __builtin_return_address(0));
}

void *calloc(std::size_t count, std::size_t size) {
  if (!t_armed || exempt(__builtin_return_address(0))) return counted(__libc_calloc(count, size));
  if (refuse()) return nullptr;
  return tracked(__libc_calloc(count, size), count * size);
}

void *realloc(void *block, std::size_t size) {
  const void *caller = __builtin_return_address(0);
  if (block == nullptr) return allocate(size, caller);
  if (size == 0) {
    released(block);
    __libc_free(block);
    return nullptr;
  }
  if (t_armed && !exempt(caller) && refuse()) return nullptr;
  // The old block stays valid until the new one exists.
  void *grown = __libc_realloc(block, size);
  if (grown != nullptr && g_blocks.erase(block)) g_blocks.insert(grown, size);
  return grown;
}

void free(void *block) {
  released(block);
  __libc_free(block);
}

void *memalign(std::size_t alignment, std::size_t size) {
  return allocate_aligned(alignment, size, __builtin_return_address(0));
}

void *aligned_alloc(std::size_t alignment, std::size_t size) {
  return allocate_aligned(alignment, size, __builtin_return_address(0));
}

int posix_memalign(void **out, std::size_t alignment, std::size_t size) {
  if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void *block = allocate_aligned(alignment, size, __builtin_return_address(0));
  if (block == nullptr) return ENOMEM;
  *out = block;
  return 0;
}

}  // extern "C"

namespace fail_alloc {

const char *unavailable_reason() {
  if (QOR_UNDER_VALGRIND()) return "valgrind replaces the allocator";
  static const bool interposed = malloc_is_interposed();
  return interposed ? nullptr : "malloc is not interposed in this run";
}

bool available() {
  return unavailable_reason() == nullptr;
}

void arm(long first, long count, bool inside_libc) {
  prepare();
  t_fail_inside_libc = inside_libc;
  g_seen = 0;
  g_injected = 0;
  g_fail_first = first;
  g_fail_count = count;
  t_armed = true;
}

long disarm() {
  t_armed = false;
  g_fail_first = 0;
  return g_seen;
}

long injected() {
  return g_injected;
}
Pause::Pause() : was_armed_(t_armed) {
  t_armed = false;
}
Pause::~Pause() {
  t_armed = was_armed_;
}
long outstanding_blocks() {
  return g_outstanding.load(std::memory_order_relaxed);
}
std::size_t live_blocks() {
  return g_blocks.blocks();
}
std::size_t live_bytes() {
  return g_blocks.bytes();
}
void forget_live() {
  g_blocks.clear();
}
void report_live(int fd) {
  g_blocks.report(fd);
}

}  // namespace fail_alloc

#endif
