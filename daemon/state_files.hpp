// The daemon's state: the repository's directory and the repository itself
// are the daemon's alone, checked before anything is opened, and the lock
// that keeps a second daemon away is on a file nobody else can open.
#pragma once

#include <string>

#include "trusted_files.hpp"

namespace qord {

struct StateFiles {
  qorfiles::Fd directory;   // the repository's directory, checked
  qorfiles::Fd repository;  // open and locked for the daemon's life
};

// Makes the repository's directory when it is missing (0700), checks it
// and every directory above it, opens the repository (made 0600 when
// missing) and takes its lock. Throws StartError naming the path.
StateFiles open_state(const std::string &repository);

}  // namespace qord
