/*
 * Runs the server half of a benchmark in a second process started from the same executable, and
 * gives the client half two ways to talk to it. The constructors of CallServer and BytesServer
 * start the program again with a flag, a record count and a socket path or descriptor number. In
 * that child, serve_if_child recognises the flag and enters a serving loop that never returns. The
 * client's closing of its end is what stops the loop, so both destructors close first and only
 * then wait for the child.
 */
#include "apart.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "qor_client.h"
#include "zavserver.h"

extern char **environ;

namespace qor_apart {
namespace {

constexpr const char *kDomain = "org.zav.qor";
constexpr const char *kCallFlag = "--apart-call";
constexpr const char *kBytesFlag = "--apart-bytes";

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "apart: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

void write_all(int fd, const void *data, size_t size) {
  const auto *bytes = static_cast<const uint8_t *>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("write");
    bytes += n;
    size -= static_cast<size_t>(n);
  }
}

// False at end of stream before any byte.
bool read_all(int fd, void *data, size_t size) {
  auto *bytes = static_cast<uint8_t *>(data);
  // Separates a clean end from a cut one: end of stream before the first byte returns false, but
  // after 3 of 8 bytes it aborts.
  bool started = false;
  while (size > 0) {
    const ssize_t n = ::read(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && !started) return false;
    if (n <= 0) fail("read");
    started = true;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

pid_t spawn_self(const std::vector<std::string> &args, int keep_fd) {
  std::vector<char *> argv;
  for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
  argv.push_back(nullptr);
  // Clears close-on-exec, so the descriptor stays open in the child under the same number, which
  // is how its argument can name it.
  if (keep_fd >= 0 && ::fcntl(keep_fd, F_SETFD, 0) != 0) fail("fcntl");
  pid_t pid = -1;
  if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0)
    fail("posix_spawn");
  return pid;
}

void reap(pid_t child) {
  // The guard matters because waitpid with -1 would wait for any child. The wait blocks until the
  // child exits.
  if (child > 0) ::waitpid(child, nullptr, 0);
}

zc_err_t answer_prebuilt(void *context, zs_object_t *, const char *, int, evx_data_t **,
                         evx_data_t **result, evx_data_t **) {
  *result = evx_data_hold(static_cast<evx_data_t *>(context));
  return ZCE_OK;
}

int send_frames(void *context, const struct iovec *pieces, int count, int) {
  const int fd = *static_cast<int *>(context);
  for (int i = 0; i < count; ++i) write_all(fd, pieces[i].iov_base, pieces[i].iov_len);
  return 0;
}

// One connection at a time on the socket at `path`, each request run as it
// arrives; ends when the client closes its connection.
[[noreturn]] void serve_calls(int n, const char *path, Build build) {
  // Built before the socket exists, so no client can connect until the answer is ready.
  evx_data_t *answer = build(n);
  zs_server_t *server = zs_server_create();
  const char *keys[] = {"type", "service", "instance"};
  const char *values[] = {"Instance", "site/app", "default"};
  evx_name_t *name = evx_name_create(kDomain, 3, keys, values);
  zs_publish(server, name, zc_interface_find(kDomain, "Instance"), nullptr, nullptr,
             answer_prebuilt, answer);
  evx_name_rele(name);

  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // CallServer's path has 33 characters, which fits sun_path with its terminator.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
  if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      ::listen(listener, 1) != 0)
    fail("listen");
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) fail("accept");
  zs_session_t *session = zs_session_create(server, send_frames, nullptr, &fd);
  std::vector<uint8_t> buffer(1 << 16);
  size_t held = 0;
  for (;;) {
    // A full buffer here holds one unfinished frame. Without growth, say from 65536 to 131072
    // bytes, read would be asked for 0 bytes and its 0 would pass for end of stream.
    if (held == buffer.size()) buffer.resize(buffer.size() * 2);
    const ssize_t got = ::read(fd, buffer.data() + held, buffer.size() - held);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    held += static_cast<size_t>(got);
    size_t at = 0;
    for (;;) {
      const long long size = zs_frame_size(buffer.data() + at, held - at, nullptr);
      if (size < 0) std::_Exit(2);
      // The frame is not complete yet, so go back for more bytes.
      if (size == 0 || static_cast<size_t>(size) > held - at) break;
      if (zs_session_handle(session, buffer.data() + at, static_cast<size_t>(size)) != 0)
        std::_Exit(2);
      at += static_cast<size_t>(size);
    }
    // Moves the unfinished tail to the front. With 100 bytes held and two frames of 40 handled,
    // the last 20 move to offset 0; the ranges may overlap, hence memmove.
    std::memmove(buffer.data(), buffer.data() + at, held - at);
    held -= at;
  }
  // The process ends here; what it built goes with it.
  std::_Exit(0);
}

// For every byte read from `fd`: the records encoded anew, their size first.
[[noreturn]] void serve_bytes(int n, int fd, Build build, Encode encode) {
  evx_data_t *value = build(n);
  std::vector<uint8_t> bytes;
  char request = 0;
  while (read_all(fd, &request, 1)) {
    encode(value, bytes);
    // Sent as eight bytes in native order, which fetch can read directly because both ends run the
    // same executable.
    const uint64_t size = bytes.size();
    write_all(fd, &size, sizeof size);
    write_all(fd, bytes.data(), bytes.size());
  }
  std::_Exit(0);
}

}  // namespace

void serve_if_child(int argc, char **argv, Build build, Encode encode) {
  // A child gets exactly four arguments, such as qor_bench --apart-call 100 and the socket path.
  if (argc != 4) return;
  const int n = std::atoi(argv[2]);
  if (std::strcmp(argv[1], kCallFlag) == 0) serve_calls(n, argv[3], build);
  if (std::strcmp(argv[1], kBytesFlag) == 0) serve_bytes(n, std::atoi(argv[3]), build, encode);
}

CallServer::CallServer(int n) {
  char pattern[] = "/tmp/qor-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) fail("mkdtemp");
  dir_ = pattern;
  const std::string path = dir_ + "/server.sock";
  child_ = spawn_self({"qor_bench", kCallFlag, std::to_string(n), path}, -1);
  const std::string address = "unix:" + path;
  // The child builds its answer first; large ones take a while.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Fails until the child listens, so it retries every 5 ms for up to 60 seconds.
  while (zc_connect(address.c_str(), &conn_) != ZCE_OK) {
    if (std::chrono::steady_clock::now() > deadline) fail("connect to the server process");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (qor_Instance__zav_lookup(conn_, B_TRUE, &handle_, 2, "service", "site/app", "instance",
                               "default") != ZCE_OK)
    fail("lookup in the server process");
}

CallServer::~CallServer() {
  zc_instance_rele(handle_);
  zc_close(conn_);
  reap(child_);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

BytesServer::BytesServer(int n) {
  int pair[2];
  // Close-on-exec keeps the client's end out of the child. Otherwise the child would hold its own
  // peer open and never see end of stream.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fail("socketpair");
  child_ =
      spawn_self({"qor_bench", kBytesFlag, std::to_string(n), std::to_string(pair[1])}, pair[1]);
  ::close(pair[1]);
  fd_ = pair[0];
}

BytesServer::~BytesServer() {
  ::close(fd_);
  reap(child_);
}

// The returned reference is to a buffer that the next call overwrites.
const std::vector<uint8_t> &BytesServer::fetch() {
  const char request = 1;
  write_all(fd_, &request, 1);
  uint64_t size = 0;
  if (!read_all(fd_, &size, sizeof size)) fail("the floor's server went away");
  bytes_.resize(size);
  if (!read_all(fd_, bytes_.data(), size)) fail("the floor's server went away");
  return bytes_;
}

}  // namespace qor_apart
