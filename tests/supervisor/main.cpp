// The supervisor's tests run in a process that reaps orphaned descendants,
// as the daemon does; this must be set before any thread starts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "supervisor.hpp"

int main(int argc, char **argv) {
  // valgrind (3.19) implements no pidfd calls, on which the supervisor
  // watches every process: 77 tells scripts/valgrind this binary is skipped.
  const char *preload = std::getenv("LD_PRELOAD");
  if (preload && std::strstr(preload, "vgpreload")) {
    std::printf("the supervisor needs pidfd_open, which valgrind does not implement\n");
    return 77;
  }
  qormgr::sup::Supervisor::prepare_process();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
