// Descriptors are the one resource every client takes from the daemon: the
// soft limit is raised to the hard one at start, connections are bounded
// below it, and should the process still run out, a spare descriptor lets
// the accept loop take the waiting connection and close it, instead of
// spinning on a listener that stays readable.
#pragma once

#include <sys/resource.h>

#include <cstddef>

namespace qord {

// Descriptors kept for the daemon itself (repository, journals, log,
// listeners, event loops) below the limit.
inline constexpr std::size_t kReservedDescriptors = 64;

// Raises the soft RLIMIT_NOFILE to the hard one; returns the soft limit in
// force.
rlim_t raise_descriptor_limit();

class SpareDescriptor {
 public:
  SpareDescriptor();
  ~SpareDescriptor();
  SpareDescriptor(const SpareDescriptor &) = delete;
  SpareDescriptor &operator=(const SpareDescriptor &) = delete;

  // Out of descriptors: frees the spare, accepts one waiting connection on
  // `listener` and closes it at once, then takes the spare back. True when a
  // connection was dropped so.
  bool drop_one(int listener);

 private:
  int fd_ = -1;
};

}  // namespace qord
