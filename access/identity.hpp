// Who is asking: the account a request runs as, taken from the kernel (the
// peer credentials of a connected socket, or this process's own), never from
// anything a client sends.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qoraccess {

struct Identity {
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  // The primary group and every supplementary group, each once.
  std::vector<gid_t> groups;
  // The account's name; empty when the uid has no entry in the user database.
  std::string user;
  // Names of `groups` that the group database knows.
  std::vector<std::string> group_names;

  bool in_group(gid_t group) const;
  bool in_group(const std::string &name) const;
  // "alice (uid 1001)", or "uid 1001" for an account without a name.
  std::string describe() const;
};

// The identity of the process at the other end of a connected unix socket:
// uid and gid from SO_PEERCRED, the supplementary groups the peer's process
// had when it connected (SO_PEERGROUPS; where the kernel does not report
// them, the user database's list for the account). Throws std::system_error
// when the descriptor is not a connected unix socket.
Identity peer_identity(int socket_fd);

// The identity this process runs as (effective ids, current groups), with
// names unless `with_names` is false (then no database is asked: a lookup
// that runs out of memory inside the C library can crash the process).
Identity process_identity(bool with_names = true);

// Completes an identity from its uid, gid and groups: names from the user
// and group databases. Used by both of the above.
Identity make_identity(uid_t uid, gid_t gid, std::vector<gid_t> groups);

// The name of an account, or empty when the user database has none.
std::string user_name(uid_t uid);

}  // namespace qoraccess
