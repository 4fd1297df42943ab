// Runs one operation of the access tests against a daemon as another
// account: drops to the given uid, gid and groups first, then connects, so
// the daemon sees the kernel's credentials of that account.
//
//   qoraccess_as_user ADDRESS UID GID GROUPS OPERATION [--claim-root]
//
// GROUPS is a comma-separated list of gids or "-". Prints one line:
// "<lookup|call> <status> <error code|-> <error target|-> <message>".
// --claim-root first tries to pass itself off as root: root's name in the
// environment and credentials claiming uid 0 sent over the socket.
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "operations.hpp"
#include "qor_client.h"
#include "zavserver.h"

namespace {

using qoraccess::testing::Handles;

std::vector<gid_t> gids(const std::string &text) {
  std::vector<gid_t> out;
  if (text == "-") return out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(static_cast<gid_t>(std::stoul(item)));
  return out;
}

// Sends credentials that claim uid and gid 0; the kernel refuses them to
// anyone but root. Returns the errno of the attempt (0: accepted).
int claim_root(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) return errno;
  ucred forged{getpid(), 0, 0};
  char control[CMSG_SPACE(sizeof forged)] = {};
  char byte = 0;
  iovec iov{&byte, 1};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr *header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_CREDENTIALS;
  header->cmsg_len = CMSG_LEN(sizeof forged);
  std::memcpy(CMSG_DATA(header), &forged, sizeof forged);
  int result = sendmsg(fd, &message, 0) < 0 ? errno : 0;
  close(fd);
  return result;
}

void report(const char *stage, zc_err_t status, const qor_QorError_t *error) {
  std::cout << stage << ' ' << status << ' ' << (error ? std::to_string(error->sqe_error) : "-")
            << ' ' << (error ? std::to_string(error->sqe_target) : "-") << ' '
            << (error && error->sqe_message ? error->sqe_message : "") << std::endl;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 6) {
    std::cerr << "usage: qoraccess_as_user ADDRESS UID GID GROUPS OPERATION [--claim-root]\n";
    return 2;
  }
  std::string address = argv[1];
  auto uid = static_cast<uid_t>(std::stoul(argv[2]));
  auto gid = static_cast<gid_t>(std::stoul(argv[3]));
  auto groups = gids(argv[4]);
  std::string wanted = argv[5];
  bool forge = argc > 6 && std::string(argv[6]) == "--claim-root";
  if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0 ||
      getuid() != uid || geteuid() != uid) {
    std::cerr << "cannot become uid " << uid << ": " << std::strerror(errno) << "\n";
    return 2;
  }
  if (forge) {
    setenv("USER", "root", 1);
    setenv("LOGNAME", "root", 1);
    std::cout << "forged-credentials " << claim_root(address.substr(5)) << std::endl;
  }
  zc_conn_t *conn = nullptr;
  if (zc_connect(address.c_str(), &conn) != ZCE_OK) {
    std::cerr << "cannot connect to " << address << "\n";
    return 3;
  }
  const qoraccess::testing::Operation *operation = nullptr;
  for (const auto &candidate : qoraccess::testing::operations())
    if (wanted == candidate.name) operation = &candidate;
  if (!operation) {
    std::cerr << "no operation \"" << wanted << "\"\n";
    return 2;
  }
  Handles handles;
  zc_err_t status = qor_Master__zav_lookup(conn, B_FALSE, &handles.master, 0);
  if (status == ZCE_OK)
    status = qor_Service__zav_lookup(conn, B_FALSE, &handles.web, 1, "service", "network/web");
  if (status == ZCE_OK)
    status = qor_Instance__zav_lookup(conn, B_FALSE, &handles.web_default, 2, "service",
                                      "network/web", "instance", "default");
  // An operation on the manager as a whole needs no handle to network/web.
  if (status != ZCE_OK && !(operation->on_manager && handles.master)) {
    report("lookup", status, nullptr);
  } else {
    qor_QorError_t *error = nullptr;
    status = operation->run(handles, &error);
    report("call", status, error);
    qor_QorError_free(error);
  }
  zc_instance_rele(handles.web);
  zc_instance_rele(handles.web_default);
  zc_instance_rele(handles.master);
  zc_close(conn);
  return 0;
}
