// qord --stdio, the bridge ssh runs, between a client that pipelines far
// more than the buffers hold and a daemon that stops reading while its
// answers are not taken; and a client that goes away in the middle.
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "daemon_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A request the daemon answers at once, with ZCE_SERVER_ILLEGAL: a GET with
// no body. 9 bytes each way.
constexpr uint8_t kBadGet[9] = {5, 0, 0, 0, 1, 0, 0, 0, 3};
constexpr std::size_t kAnswerBytes = 13;

// The bridge with one end of a socket pair as its standard input and output
// (as ssh gives it); the test holds the other end.
struct Bridge {
  int pid = -1;
  int fd = -1;
  explicit Bridge(const std::string &socket) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, sv[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, sv[1], STDOUT_FILENO);
    std::string path = QORD_PATH, flag = "--stdio", where = socket;
    char *argv[] = {path.data(), flag.data(), where.data(), nullptr};
    if (posix_spawn(&pid, QORD_PATH, &actions, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(sv[1]);
    fd = sv[0];
  }
  ~Bridge() {
    if (fd >= 0) ::close(fd);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Has the bridge ended within `seconds`?
  bool ends_within(double seconds) {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < until) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

// Writes `count` requests to the bridge, a thousand at a time, until done
// or the bridge's end is shut.
std::thread pipeline(int fd, std::size_t count) {
  return std::thread([fd, count] {
    std::vector<uint8_t> batch;
    for (int k = 0; k < 1000; ++k) batch.insert(batch.end(), kBadGet, kBadGet + sizeof kBadGet);
    for (std::size_t sent = 0; sent < count; sent += 1000) {
      std::size_t done = 0;
      while (done < batch.size()) {
        const ssize_t n = ::send(fd, batch.data() + done, batch.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
      }
    }
  });
}

// Reads answers until `bytes` came, or nothing came for 2 s; what came.
std::size_t read_answers(int fd, std::size_t bytes) {
  std::size_t received = 0;
  const auto until = Clock::now() + std::chrono::seconds(30);
  uint8_t chunk[64 * 1024];
  while (received < bytes && Clock::now() < until) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 2000) <= 0) break;  // nothing for 2 s: stuck
    const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, bytes - received));
    if (n <= 0) break;
    received += static_cast<std::size_t>(n);
  }
  return received;
}

constexpr std::size_t kRequests = 300000;

// 300,000 pipelined requests (2.7 MB in, 3.9 MB of answers: far more than
// the socket buffers and the daemon's output bound), written by one thread
// while another reads: every answer arrives.
TEST(StdioBridge, PipelinedRequestsAllGetTheirAnswers) {
  qortest::TempDir dir;
  qortest::DaemonProcess daemon(dir);
  ASSERT_TRUE(daemon.running());
  Bridge bridge(daemon.socket);
  ASSERT_GT(bridge.pid, 0);
  std::thread writer = pipeline(bridge.fd, kRequests);
  const std::size_t received = read_answers(bridge.fd, kRequests * kAnswerBytes);
  ::shutdown(bridge.fd, SHUT_RDWR);
  writer.join();
  EXPECT_EQ(received, kRequests * kAnswerBytes) << "answers stopped coming";
}

// A client that pipelines, reads a few answers and goes: the bridge ends
// (and with it its connection to the daemon), and the daemon goes on.
TEST(StdioBridge, EndsWhenTheClientGoesMidStream) {
  qortest::TempDir dir;
  qortest::DaemonProcess daemon(dir);
  ASSERT_TRUE(daemon.running());
  Bridge bridge(daemon.socket);
  ASSERT_GT(bridge.pid, 0);
  std::thread writer = pipeline(bridge.fd, kRequests);
  read_answers(bridge.fd, 10000 * kAnswerBytes);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the buffers fill meanwhile
  ::shutdown(bridge.fd, SHUT_RDWR);
  writer.join();
  EXPECT_TRUE(bridge.ends_within(5)) << "the bridge stayed after its client went";
  qortest::Conn conn(daemon.address(), 5000);
  zc_instance_t *master = nullptr;
  EXPECT_EQ(qor_Master__zav_lookup(*conn, B_FALSE, &master, 0), ZCE_OK);
  zc_instance_rele(master);
}

}  // namespace
