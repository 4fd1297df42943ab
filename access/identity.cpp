/*
 * Builds an Identity from ids the kernel reports, for a socket's peer or for this process.
 * peer_identity and process_identity collect the raw ids, and make_identity turns them into a
 * sorted group list without duplicates and looks up the names. process_identity(false) does the
 * group steps itself so that no database is asked. Lookups whose result size is unknown retry with
 * a larger buffer, at most eight times.
 */
#include "identity.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace qoraccess {
namespace {

// The name in a user or group database entry, found by a reentrant lookup
// (getpwuid_r, getgrgid_r) with a buffer that grows until the entry fits;
// empty when there is no entry.
template <class Entry, class Id>
std::string entry_name(int (*lookup)(Id, Entry *, char *, std::size_t, Entry **), Id id,
                       char *Entry::*name) {
  // The buffer grows from 1024 bytes by a factor of 4, so the eighth and last try has 16 MiB. A
  // lookup error gives an empty name, just like a missing entry.
  Entry entry{};
  std::vector<char> buffer(1024);
  for (int attempt = 0; attempt < 8; ++attempt) {
    Entry *found = nullptr;
    int rc = lookup(id, &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    // The entry's strings lie in `buffer`; returning std::string copies the name before the buffer
    // goes away.
    return rc == 0 && found != nullptr && found->*name ? found->*name : "";
  }
  return {};
}

std::string group_name(gid_t gid) {
  return entry_name(getgrgid_r, gid, &group::gr_name);
}

// The user database's groups of a named account, its primary group included.
std::vector<gid_t> database_groups(const std::string &user, gid_t gid) {
  std::vector<gid_t> groups(32);
  for (int attempt = 0; attempt < 8; ++attempt) {
    int count = static_cast<int>(groups.size());
    if (getgrouplist(user.c_str(), gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      return groups;
    }
    // getgrouplist reports the needed size in `count` when the list is too short. Doubling as a
    // minimum guarantees growth: with 40 groups, 32 slots become 64.
    groups.resize(static_cast<std::size_t>(std::max(count, static_cast<int>(groups.size()) * 2)));
  }
  return {gid};
}

}  // namespace

bool Identity::in_group(gid_t group) const {
  return std::find(groups.begin(), groups.end(), group) != groups.end();
}

// Matches only names that were looked up, so an identity from process_identity(false) is in no
// group by name.
bool Identity::in_group(const std::string &name) const {
  return std::find(group_names.begin(), group_names.end(), name) != group_names.end();
}

std::string Identity::describe() const {
  auto id = "uid " + std::to_string(uid);
  return user.empty() ? id : user + " (" + id + ")";
}

std::string user_name(uid_t uid) {
  return entry_name(getpwuid_r, uid, &passwd::pw_name);
}

Identity make_identity(uid_t uid, gid_t gid, std::vector<gid_t> groups) {
  Identity identity;
  identity.uid = uid;
  identity.gid = gid;
  identity.user = user_name(uid);
  groups.push_back(gid);
  // std::unique drops only adjacent repeats, hence the sort. Groups {27, 100, 4} with primary
  // group 100 become {4, 27, 100}.
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  identity.groups = std::move(groups);
  for (auto group : identity.groups)
    if (auto name = group_name(group); !name.empty()) identity.group_names.push_back(name);
  return identity;
}

Identity peer_identity(int socket_fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
    throw std::system_error(errno, std::generic_category(), "SO_PEERCRED");
  std::vector<gid_t> groups(16);
  for (int attempt = 0; attempt < 8; ++attempt) {
    socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(socket_fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
      groups.resize(bytes / sizeof(gid_t));
      return make_identity(credentials.uid, credentials.gid, std::move(groups));
    }
    // ERANGE means the list was too short, and `bytes` then holds the size needed: 160 bytes for
    // 40 groups give 41 slots. Any other error goes on to the database.
    if (errno != ERANGE) break;
    groups.resize(bytes / sizeof(gid_t) + 1);
  }
  // A kernel without SO_PEERGROUPS: the account's groups from the database.
  auto name = user_name(credentials.uid);
  return make_identity(
      credentials.uid, credentials.gid,
      name.empty() ? std::vector<gid_t>{} : database_groups(name, credentials.gid));
}

Identity process_identity(bool with_names) {
  int count = getgroups(0, nullptr);
  // A failed getgroups returns -1, which is taken as no groups; the effective gid is still added
  // later.
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(count, 0)));
  count = getgroups(static_cast<int>(groups.size()), groups.data());
  groups.resize(static_cast<std::size_t>(std::max(count, 0)));
  if (with_names) return make_identity(geteuid(), getegid(), std::move(groups));
  Identity identity;
  identity.uid = geteuid();
  identity.gid = getegid();
  groups.push_back(identity.gid);
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  identity.groups = std::move(groups);
  return identity;
}

}  // namespace qoraccess
