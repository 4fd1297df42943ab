// qord import FILE [--connect ADDRESS]: imports a manifest into the
// repository of a running daemon.
#pragma once

#include <string>

namespace qord {

inline constexpr int kImportDone = 0;
inline constexpr int kImportFailed = 1;       // refused, a bad manifest, an unreadable file
inline constexpr int kImportUsage = 2;        // bad command line or address
inline constexpr int kImportUnreachable = 3;  // no daemon answers at the address

// Reads the manifest at `path` and asks the daemon at `address` (empty:
// $QOR_ADDRESS, else the local daemon's default socket) to import it;
// prints what was added and updated. Returns the exit status.
int import_command(const std::string &path, const std::string &address);

}  // namespace qord
