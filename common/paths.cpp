/*
 * Chooses the socket path by effective uid and environment, ignoring any variable whose value does
 * not start with '/'.
 */
#include "paths.hpp"

#include <unistd.h>

#include <cstdlib>

namespace qord {

std::string system_socket() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read at start, never written here
  const char *chosen = std::getenv("QOR_SYSTEM_SOCKET");
  // An empty value fails the '/' test as well, so it counts as unset.
  return chosen != nullptr && chosen[0] == '/' ? chosen : kSystemSocket;
}

std::string default_socket() {
  if (::geteuid() == 0) return system_socket();
  const char *runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return {};
  return std::string(runtime) + "/qor/qord.sock";
}

}  // namespace qord
