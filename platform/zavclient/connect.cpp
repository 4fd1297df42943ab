// Connections by address: unix:PATH (a daemon's stream socket) and
// ssh://[USER@]HOST[:PORT][/SOCKET] (the system's ssh client running
// `qord --stdio [SOCKET]` on the host, which joins it to the daemon there).
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "zc_internal.hpp"

namespace zc {
namespace {

constexpr int kDefaultTimeoutMs = 30000;

// Host names, user names and ports end up as ssh arguments: nothing that ssh
// could take for an option, nothing a shell or ssh treats specially.
bool plain_word(const std::string &s, const char *extra) {
  // A leading '-' would let the word be read as an option by ssh.
  if (s.empty() || s[0] == '-') return false;
  for (char ch : s) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                    (ch >= '0' && ch <= '9') || std::strchr(extra, ch) != nullptr;
    // strchr also matches the terminator of extra, so a NUL character would pass the test above
    // without this check.
    if (!ok || ch == '\0') return false;
  }
  return true;
}

// Single-quoted for the remote shell that runs ssh's command.
std::string shell_quote(const std::string &s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'')
      out += "'\\''";
    else
      out += ch;
  }
  return out + "'";
}

std::string parse_unix(const std::string &rest, Address *out) {
  if (rest.empty()) return "no socket path after unix:";
  // Strictly shorter than sun_path, so connect_unix can copy the bytes and still have a terminator
  // after them.
  if (rest.size() >= sizeof(sockaddr_un{}.sun_path))
    return "socket path too long (at most " + std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) +
           " bytes)";
  if (rest.find('\0') != std::string::npos) return "NUL in the socket path";
  out->kind = Address::kUnix;
  out->path = rest;
  return {};
}

// Cuts the text from the outside in. "bob@box:2222/run/q.sock" first loses the path "/run/q.sock",
// then the user "bob", and leaves "box" and "2222". Returns an empty string on success; on an
// error, out may already be partly filled.
std::string parse_ssh(std::string rest, Address *out) {
  out->kind = Address::kSsh;
  // The path goes first so that an '@' or ':' inside it is not taken for a user or port separator.
  const size_t slash = rest.find('/');
  if (slash != std::string::npos) {
    out->path = rest.substr(slash);
    rest.resize(slash);
    if (out->path == "/") return "empty socket path after the host";
    for (char ch : out->path)
      if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f)
        return "control character in the socket path";
  }
  // Splitting at the last '@' puts any earlier one into the user name, where plain_word rejects
  // it.
  const size_t at = rest.rfind('@');
  if (at != std::string::npos) {
    out->user = rest.substr(0, at);
    rest = rest.substr(at + 1);
    if (!plain_word(out->user, "._-")) return "bad user name '" + out->user + "'";
  }
  std::string host_port = rest;
  // Brackets keep the colons of an IPv6 address apart from the port's: for "[::1]:22", close is 4,
  // the host is "::1" and the rest is ":22".
  if (!host_port.empty() && host_port[0] == '[') {  // [v6 address][:port]
    const size_t close = host_port.find(']');
    if (close == std::string::npos) return "unterminated '[' in the host";
    out->host = host_port.substr(1, close - 1);
    rest = host_port.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return "unexpected text after ']'";
      out->port = rest.substr(1);
    }
    if (!plain_word(out->host, ":.%")) return "bad host '" + out->host + "'";
  } else {
    const size_t colon = host_port.find(':');
    out->host = host_port.substr(0, colon);
    if (colon != std::string::npos) {
      out->port = host_port.substr(colon + 1);
      if (out->port.empty()) return "no port after ':'";
    }
    if (out->host.empty()) return "no host";
    if (!plain_word(out->host, ".-_")) return "bad host '" + out->host + "'";
  }
  // The order of tests matters: at most five digits reach std::stoi, so it can neither throw nor
  // overflow, and 99999 is then refused by the range test.
  if (!out->port.empty() &&
      (out->port.size() > 5 || out->port.find_first_not_of("0123456789") != std::string::npos ||
       std::stoi(out->port) < 1 || std::stoi(out->port) > 65535))
    return "bad port '" + out->port + "' (1 to 65535)";
  return {};
}

}  // namespace

// An empty result means success; anything else is the message for the user. Once the text is
// non-empty, out is reset before parsing, so nothing from an earlier address remains.
std::string parse_address(const char *text, Address *out) {
  if (text == nullptr || *text == '\0') return "empty address";
  const std::string s(text);
  *out = Address{};
  if (s.rfind("unix:", 0) == 0) return parse_unix(s.substr(5), out);
  if (s.rfind("ssh://", 0) == 0) return parse_ssh(s.substr(6), out);
  return "unknown kind of address (use unix:PATH or ssh://[USER@]HOST[:PORT][/SOCKET])";
}

// Splits like a shell but expands nothing: ssh -o 'A b' gives three words, the last being "A b".
// Returns false on an unclosed quote or a trailing backslash, and words may then hold the words
// found so far.
bool split_command(const std::string &line, std::vector<std::string> *words) {
  words->clear();
  std::string word;
  // Tracks whether a word has begun separately from its text, so that '' or "" yields an empty
  // word instead of vanishing.
  bool in_word = false;
  for (size_t i = 0; i < line.size(); i++) {
    const char ch = line[i];
    if (ch == ' ' || ch == '\t' || ch == '\n') {
      if (in_word) words->push_back(word);
      word.clear();
      in_word = false;
    } else if (ch == '\'') {
      const size_t end = line.find('\'', i + 1);
      if (end == std::string::npos) return false;
      word += line.substr(i + 1, end - i - 1);
      i = end;
      in_word = true;
    } else if (ch == '"') {
      in_word = true;
      for (i++;; i++) {
        if (i >= line.size()) return false;
        if (line[i] == '"') break;
        // Inside double quotes a backslash escapes only these characters; before any other it
        // stays as literal text.
        if (line[i] == '\\' && i + 1 < line.size() &&
            std::strchr("\"\\$`\n", line[i + 1]) != nullptr)
          i++;
        word += line[i];
      }
    } else if (ch == '\\') {
      if (i + 1 >= line.size()) return false;
      word += line[++i];
      in_word = true;
    } else {
      word += ch;
      in_word = true;
    }
  }
  if (in_word) words->push_back(word);
  return true;
}

// The ssh words come first, then the options, the host and finally the remote command as a single
// argument, since ssh takes what follows the host as the command.
std::vector<std::string> ssh_command(const Address &address, const std::vector<std::string> &ssh) {
  std::vector<std::string> argv = ssh;
  if (!address.port.empty()) argv.insert(argv.end(), {"-p", address.port});
  if (!address.user.empty()) argv.insert(argv.end(), {"-l", address.user});
  argv.push_back(address.host);
  // ssh hands the command to the remote user's shell as one line.
  std::string remote = "qord --stdio";
  if (!address.path.empty()) remote += " " + shell_quote(address.path);
  argv.push_back(remote);
  return argv;
}

namespace {

// Passed through connect's untyped argument to make_stream, which reports its reason back in
// status. The initial value is what the caller gets if connect fails without make_stream having
// recorded another reason.
struct Target {
  const Address *address;
  int timeout_ms;
  zc_err_t status = ZCE_CLIENT_NOMEM;  // why make_stream made nothing
};

int connect_unix(const std::string &path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // sa was zeroed and parse_unix limited the length, so the path ends in a NUL although none is
  // copied.
  std::memcpy(sa.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    // close may change errno, so the reason connect failed is put back afterwards.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// Starts ssh with one end of a socket pair as its standard input and output;
// its standard error stays ours (prompts, host key warnings).
int spawn_ssh(const Address &address, int *child) {
  std::vector<std::string> ssh{"ssh"};
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read once per connect, never written here
  if (const char *custom = std::getenv("QOR_SSH"); custom != nullptr && *custom != '\0') {
    if (!split_command(custom, &ssh) || ssh.empty()) {
      errno = EINVAL;
      return -1;
    }
  }
  // argv below points into these strings, so words must stay alive and unchanged until the spawn
  // returns.
  const std::vector<std::string> words = ssh_command(address, ssh);
  std::vector<char *> argv;
  argv.reserve(words.size() + 1);
  for (const std::string &w : words) argv.push_back(const_cast<char *>(w.c_str()));
  argv.push_back(nullptr);
  int sv[2];
  // Both ends are close-on-exec; the copies made by dup2 onto standard input and output are not,
  // so those are what the child keeps.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, sv[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, sv[1], STDOUT_FILENO);
  pid_t pid = -1;
  // posix_spawnp returns its error number instead of setting errno, hence the assignment to errno
  // further down.
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  // The parent's copy of the child's end is closed next, whether or not the spawn worked; if it
  // stayed open, the parent would not see end of file when ssh exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(sv[1]);
  if (rc != 0) {
    ::close(sv[0]);
    errno = rc;
    return -1;
  }
  *child = pid;
  return sv[0];
}

// The callback given to zc::connect. child stays 0 for a unix socket and holds ssh's process id
// otherwise. Exceptions are turned into a status here so that none passes into connect.
Transport *make_stream(EventSink *sink, void *arg) {
  auto *target = static_cast<Target *>(arg);
  zc_err_t *status = &target->status;
  int child = 0;
  int fd = -1;
  try {
    fd = target->address->kind == Address::kUnix ? connect_unix(target->address->path)
                                                 : spawn_ssh(*target->address, &child);
  } catch (...) {
    *status = ZCE_CLIENT_NOMEM;
    return nullptr;
  }
  if (fd < 0) {
    *status = ZCE_CLIENT_CONNERR;
    return nullptr;
  }
  Transport *t = new_stream(fd, child, sink, target->timeout_ms);
  if (t == nullptr) *status = ZCE_CLIENT_NOMEM;
  return t;
}

}  // namespace
}  // namespace zc

extern "C" {

// Returns 0 for a well-formed address and leaves why alone; otherwise returns -1 with the message
// cut to size. Only the syntax is checked, and nothing is connected.
int zc_address_check(const char *address, char *why, size_t size) {
  try {
    zc::Address parsed;
    const std::string error = zc::parse_address(address, &parsed);
    if (error.empty()) return 0;
    if (why != nullptr && size > 0) (void)std::snprintf(why, size, "%s", error.c_str());
  } catch (...) {
    if (why != nullptr && size > 0) (void)std::snprintf(why, size, "out of memory");
  }
  return -1;
}

// A timeout of 0 selects the default of 30000 ms; a negative one is refused as a mismatch, as is
// an address that does not parse.
zc_err_t zc_connect_timeout(const char *address, int timeout_ms, zc_conn_t **conn) {
  if (address == nullptr || conn == nullptr || timeout_ms < 0) return ZCE_CLIENT_MISMATCH;
  try {
    zc::Address parsed;
    if (!zc::parse_address(address, &parsed).empty()) return ZCE_CLIENT_MISMATCH;
    zc::Target target{&parsed, timeout_ms > 0 ? timeout_ms : zc::kDefaultTimeoutMs};
    // A successful connect leaves the caller's errno as it was, whatever the steps in between did
    // to it; on failure errno is not restored.
    const int saved = errno;
    if (zc::connect(&zc::make_stream, &target, conn) != ZCE_OK) return target.status;
    errno = saved;
    return ZCE_OK;
  } catch (...) {
    return ZCE_CLIENT_NOMEM;
  }
}

zc_err_t zc_connect(const char *address, zc_conn_t **conn) {
  return zc_connect_timeout(address, 0, conn);
}

}  // extern "C"
