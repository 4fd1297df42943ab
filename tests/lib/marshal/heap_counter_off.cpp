// Sanitized builds: no interposed allocator (see heap_counter.h).
#include "heap_counter.h"

namespace marshal_test {

bool heap_counter_available() {
  return false;
}
long heap_outstanding() {
  return 0;
}

AllocationWindow::AllocationWindow(long /*fail_at*/) {}
AllocationWindow::~AllocationWindow() = default;
long AllocationWindow::allocations() const {
  return 0;
}
bool AllocationWindow::failed() const {
  return false;
}

}  // namespace marshal_test
