// A counting, failure-injecting allocator interposed in the test binary that
// links fail_alloc.cpp (malloc, calloc, realloc, free and the aligned forms,
// forwarding to the C library's own allocator; operator new and strdup reach
// it through malloc).
//
// Only the arming thread is counted and failed, and only while armed: the
// runtime's delivery thread and the test framework are left alone. Blocks
// allocated while armed are tracked until they are freed, on any thread, so
// that what an operation leaves behind can be listed afterwards.
//
// Not available in sanitizer builds, which own malloc themselves:
// fail_alloc::available() is false there and arming does nothing.
#ifndef QOR_TEST_FAIL_ALLOC_H
#define QOR_TEST_FAIL_ALLOC_H

#include <cstddef>

namespace fail_alloc {

// Does this build interpose the allocator?
bool available();

// Starts counting on the calling thread: allocations are numbered from 1, and
// those numbered first .. first + count - 1 fail (first 0: none fails).
// Allocations the C library makes for itself (regcomp, regexec, thread
// creation) are left alone unless `inside_libc`: glibc leaks some of them
// when they fail.
void arm(long first = 0, long count = 1, bool inside_libc = false);
// Stops counting; returns how many allocations were attempted while armed.
long disarm();
// Allocations refused since the last arm().
long injected();

// Stops counting on this thread for its lifetime (a test's own work inside
// an armed stretch); counts and plan carry on afterwards.
class Pause {
 public:
  Pause();
  ~Pause();
  Pause(const Pause &) = delete;
  Pause &operator=(const Pause &) = delete;

 private:
  bool was_armed_;
};

// Blocks allocated while armed and not freed since.
std::size_t live_blocks();
std::size_t live_bytes();
// Writes where each live block was allocated to the file descriptor.
void report_live(int fd);
// Stops tracking the blocks still live (after they have been reported).
void forget_live();

}  // namespace fail_alloc

#endif
