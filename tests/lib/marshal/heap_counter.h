// Counts the heap blocks outstanding in this test binary and can make one
// chosen allocation fail. The counting allocator interposes malloc & co. and
// is built only without sanitizers (they bring their own allocator); there
// heap_counter_available() is false and the sanitizer's leak check stands in.
#pragma once

namespace marshal_test {

bool heap_counter_available();
// Blocks obtained from malloc/calloc/realloc and not yet freed.
long heap_outstanding();

// Counts the allocations made on this thread while it lives; when fail_at is
// non-zero, the fail_at-th of them returns null.
class AllocationWindow {
 public:
  explicit AllocationWindow(long fail_at = 0);
  ~AllocationWindow();
  AllocationWindow(const AllocationWindow &) = delete;
  AllocationWindow &operator=(const AllocationWindow &) = delete;
  long allocations() const;
  bool failed() const;  // did the chosen allocation happen (and fail)?
};

}  // namespace marshal_test
