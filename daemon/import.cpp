// qord import: a client of a running daemon that imports a manifest file
// into the daemon's repository, with the rights of the user who runs it.
#include "import.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "manifests.hpp"
#include "paths.hpp"

namespace qord {
namespace {

// Texts from the file name, the manifest and the daemon go to a terminal:
// control characters and bytes outside printable ASCII are escaped, and a
// long text is cut short.
std::string printable(const std::string &text) {
  constexpr std::size_t kLimit = 400;
  std::string out;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (at == kLimit) return out + "...";
    const auto c = static_cast<unsigned char>(text[at]);
    if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7f) {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int failed(int status, const std::string &message) {
  std::fprintf(stderr, "qord: import: %s\n", printable(message).c_str());
  return status;
}

struct ConnClose {
  void operator()(zc_conn_t *conn) const { zc_close(conn); }
};

}  // namespace

int import_command(const std::string &path, const std::string &connect) {
  const char *nothing = "; nothing was imported";
  std::string address = connect;
  if (address.empty())
    if (const char *from_env = std::getenv("QOR_ADDRESS")) address = from_env;
  if (address.empty()) {
    const std::string socket = default_socket();
    if (socket.empty())
      return failed(kImportUnreachable,
                    "no daemon address: XDG_RUNTIME_DIR is not set; use --connect ADDRESS");
    address = "unix:" + socket;
  }
  char why[256];
  if (zc_address_check(address.c_str(), why, sizeof why) != 0)
    return failed(kImportUsage, "bad address '" + address + "': " + why);

  const auto file = qormgr::read_manifest_file(path);
  if (!file.problem.empty()) return failed(kImportFailed, file.problem + nothing);

  zc_conn_t *raw = nullptr;
  errno = 0;
  const zc_err_t connected = zc_connect(address.c_str(), &raw);
  std::unique_ptr<zc_conn_t, ConnClose> conn(raw);
  if (connected != ZCE_OK)
    return failed(kImportUnreachable,
                  "cannot reach the daemon at " + address + ": " +
                      (errno != 0 ? std::strerror(errno) : zc_strerror(connected)));
  const auto answer = qormgr::import_manifest(conn.get(), file.text, path, [&] {
    std::fprintf(stderr, "qord: import: %s: waiting for another import to finish\n",
                 printable(path).c_str());
  });
  switch (answer.status) {
    case ZCE_OK:
      break;
    case ZCE_SERVER_OBJECT:
      if (answer.error) return failed(kImportFailed, qormgr::describe(*answer.error) + nothing);
      return failed(kImportFailed, zc_strerror(answer.status) + std::string(nothing));
    case ZCE_CLIENT_CONNERR:
      // Sent, perhaps, but never answered: the import is whole or not at all.
      return failed(kImportUnreachable, "lost the daemon at " + address +
                                            " before it answered; the import was made whole "
                                            "or not at all");
    case ZCE_SERVER_PRIV:
      return failed(kImportFailed, std::string("refused by the daemon") + nothing);
    default:
      return failed(kImportFailed, zc_strerror(answer.status) + std::string(nothing));
  }
  for (const auto &fmri : answer.outcome.added) std::printf("%s: added\n", printable(fmri).c_str());
  for (const auto &fmri : answer.outcome.updated)
    std::printf("%s: updated\n", printable(fmri).c_str());
  std::printf("%s: imported, %zu added, %zu updated, %zu unchanged\n", printable(path).c_str(),
              answer.outcome.added.size(), answer.outcome.updated.size(),
              answer.outcome.unchanged.size());
  return std::fflush(stdout) == 0 ? kImportDone : kImportFailed;
}

}  // namespace qord
