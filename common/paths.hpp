// Where the daemon listens by default, shared by qord and its clients.
#pragma once

#include <string>

namespace qord {

// $XDG_RUNTIME_DIR/qor/qord.sock for a user, the system socket for root
// (the system instance); empty when a user has no runtime directory.
std::string default_socket();
// The system instance's socket, what `qord --stdio` joins by default.
inline constexpr const char *kSystemSocket = "/run/qor/qord.sock";
// $QOR_SYSTEM_SOCKET when set to an absolute path (a test suite, or a host
// that keeps it elsewhere), else kSystemSocket.
std::string system_socket();

}  // namespace qord
