// The supervisor's tests run in a process that reaps orphaned descendants,
// as the daemon does; this must be set before any thread starts.
#include <gtest/gtest.h>

#include "supervisor.hpp"

int main(int argc, char **argv) {
  qormgr::sup::Supervisor::prepare_process();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
