// Allocation failures while libqor_client is loaded: its load-time
// initialiser registers the module's four interfaces with the runtime, the
// first thing of a process that uses the library. This binary does not link
// the library: a forked child per failure point loads it with dlopen, with
// that allocation failing. Every load must survive; the library does not
// examine the registrations' results, so a failed one only leaves that
// interface unknown to the runtime. Without a failure all four are there.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "fail_alloc.h"
#include "zavclient.h"

namespace {

constexpr const char *kInterfaces[] = {"Entity", "Service", "Instance", "Master"};

// In the child: loads the library with allocation `k` failing (0: none).
// Exit status: 0 loaded without a failure and every interface registered,
// 1 loaded with a failure injected, 2 something else went wrong.
[[noreturn]] void load(long k) {
  fail_alloc::arm(k, 1);
  void *library = dlopen(QOR_CLIENT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  fail_alloc::disarm();
  if (library == nullptr) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    _exit(2);
  }
  if (fail_alloc::injected() > 0) _exit(1);
  for (const char *name : kInterfaces)
    if (zc_interface_find("org.zav.qor", name) == nullptr) {
      std::fprintf(stderr, "interface %s not registered\n", name);
      _exit(2);
    }
  _exit(0);
}

int load_in_a_child(long k) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) load(k);
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main() {
  if (const char *why = fail_alloc::unavailable_reason()) {
    std::printf("load sweep skipped: %s\n", why);
    return 77;
  }
  // Bounded: the registrations make a handful of allocations.
  for (long k = 1; k <= 200; ++k) {
    const int status = load_in_a_child(k);
    if (status == 0) {
      std::printf("load sweep: %ld failure points while loading, every load survived\n", k - 1);
      return 0;
    }
    if (status != 1) {
      std::printf("load sweep: failing allocation %ld: child ended with status %d\n", k, status);
      return 1;
    }
  }
  std::printf("load sweep: still failing allocations after 200 points\n");
  return 1;
}
