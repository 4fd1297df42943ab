// Ending a command that follows output (watch, log -f) on SIGINT or SIGTERM.
#pragma once

namespace qoradm {

// Installs handlers that only set a flag; the command checks it between waits.
void catch_stop_signals();
bool stop_requested();

}  // namespace qoradm
