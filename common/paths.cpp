#include "paths.hpp"

#include <unistd.h>

#include <cstdlib>

namespace qord {

std::string default_socket() {
  if (::geteuid() == 0) return kSystemSocket;
  const char *runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return {};
  return std::string(runtime) + "/qor/qord.sock";
}

}  // namespace qord
