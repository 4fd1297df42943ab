// Where the daemon listens by default, shared by qord and its clients.
#pragma once

#include <string>

namespace qord {

// $XDG_RUNTIME_DIR/qor/qord.sock for a user, /run/qor/qord.sock for root
// (the system instance); empty when a user has no runtime directory.
std::string default_socket();
// The system instance's socket, what `qord --stdio` joins by default.
inline constexpr const char *kSystemSocket = "/run/qor/qord.sock";

}  // namespace qord
