/*
 * Opens the repository in two steps, directory first and then the file by name inside that open
 * directory, and returns both descriptors once the file is locked.
 */
#include "state_files.hpp"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "daemon.hpp"

namespace qord {

StateFiles open_state(const std::string &repository) {
  const std::filesystem::path path(repository);
  const std::string name = path.filename().string();
  // A path ending in a slash has an empty last part, so it is refused here too.
  if (name.empty() || name == "." || name == "..")
    throw StartError(repository + ": not a file name");
  const std::string parent = path.has_parent_path() ? path.parent_path().string() : ".";
  try {
    StateFiles state;
    state.directory = qorfiles::open_private_directory(parent, ::geteuid(), true);
    state.repository =
        qorfiles::open_private_file(state.directory.get(), name, repository, ::geteuid());
    // flock belongs to the open file, so the lock lasts while this descriptor stays open. LOCK_NB
    // fails at once rather than waiting for the other daemon.
    if (::flock(state.repository.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK)
        throw StartError(repository + ": another qord serves this repository already");
      throw StartError(repository + ": cannot lock: " + std::strerror(errno));
    }
    return state;
  } catch (const qorfiles::Untrusted &error) {
    throw StartError(std::string(error.what()) + "; not started");
  }
}

}  // namespace qord
