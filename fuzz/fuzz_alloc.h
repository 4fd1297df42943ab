// Allocation failure inside the fuzz loop. The harness is linked with
// --wrap for malloc, calloc, realloc and free, so that every call the
// instrumented libraries (and the harness) make passes through here: one
// allocation picked by the input fails. Allocations through operator new of
// the C++ library are not seen.
#pragma once

namespace qor::fuzz {

// The `at`-th allocation from now on, by any thread, fails (0: none).
void fail_allocation(unsigned at);
// Stops failing; true when an allocation was refused since fail_allocation.
bool stop_failing();

// While a Spare lives, the calling thread's allocations are neither counted
// nor failed (the harness's own work inside a failing stretch).
class Spare {
 public:
  Spare();
  ~Spare();
  Spare(const Spare &) = delete;
  Spare &operator=(const Spare &) = delete;
};

// Watches for the release of the next block that the calling thread
// allocates: note_next_block() before the call that makes it, then
// wait_for_release() blocks (boundedly) until any thread has freed it.
void note_next_block();
bool block_noted();
bool wait_for_release(double seconds);

}  // namespace qor::fuzz
