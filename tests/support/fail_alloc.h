// A counting, failure-injecting allocator for the test binaries that link
// the qor_fail_alloc object library (malloc, calloc, realloc, free and the
// aligned forms, forwarding to the C library's own allocator; operator new
// reaches it through malloc). Nothing else links it: interposing malloc is
// confined to those binaries.
//
// Two measures of what is left behind:
//  - outstanding_blocks(): every block of the process not yet freed, on any
//    thread, armed or not (a before/after baseline);
//  - live_blocks(): the blocks allocated while armed and not freed since, on
//    any thread, with where each was allocated (report_live()).
//
// Only the arming thread is counted and failed, and only while armed: the
// runtime's delivery thread and the test framework are left alone.
//
// Not in use in sanitizer builds, which own malloc themselves, nor under
// valgrind, which replaces it: available() is false there and the users skip.
// In sanitizer builds arming does nothing and the counts stay 0.
#ifndef QOR_TEST_FAIL_ALLOC_H
#define QOR_TEST_FAIL_ALLOC_H

#include <cstddef>

namespace fail_alloc {

// Does this run see its allocations through the interposed allocator?
bool available();
// Why not, for a skip message; null when available().
const char *unavailable_reason();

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

// Blocks of the whole process obtained and not yet freed.
long outstanding_blocks();

// Blocks allocated while armed and not freed since.
std::size_t live_blocks();
std::size_t live_bytes();
// Writes where each live block was allocated to the file descriptor.
void report_live(int fd);
// Stops tracking the blocks still live (after they have been reported).
void forget_live();

}  // namespace fail_alloc

#endif
