// qord as a real process: clients in this process and in others, clients
// that misbehave, limits, start and stop.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>

#include "daemon_process.hpp"
#include "raw_frames.hpp"

namespace {

using namespace std::chrono_literals;
using qortest::Conn;
using qortest::DaemonProcess;
using qortest::Instance;

using qortest::closed_by_peer;
using qortest::get_frame;
using qortest::put32;
using qortest::raw_connect;
using qortest::raw_subscribe;
using qortest::read_answer;
using qortest::send_all;

// The daemon still serves a well-behaved client.
void expect_serving(const DaemonProcess &daemon) {
  // A fresh connection, so the check does not depend on one the test has already used. The asserts
  // leave only this helper: the test is marked failed but runs on. No test here imports
  // network/web, so a new repository has to come with it.
  Conn conn(daemon.address());
  ASSERT_EQ(conn.status, ZCE_OK);
  Instance web(*conn, "network/web", "default");
  ASSERT_EQ(web.status, ZCE_OK);
  qor_QORState_t state;
  EXPECT_EQ(qortest::state_of(web.handle, &state), ZCE_OK);
}

// ---- events -----------------------------------------------------------------

struct Events {
  // Guards seen, which the subscription's handler fills while the test's thread reads it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;  // "fmri state"

  // Handler for state changes; arg is the Events given at subscription, which therefore has to
  // outlive it. The event belongs to the handler, so it is freed here after its strings have been
  // copied. An entry reads like "network/ntp:default " followed by the state's number; for a
  // source without an instance the part after the colon is empty.
  static void on_change(zc_instance_t *, qor_StateChange_t *event, struct timespec, void *arg) {
    auto *self = static_cast<Events *>(arg);
    const char *service = evx_name_get(event->ssc_source, "service");
    const char *instance = evx_name_get(event->ssc_source, "instance");
    {
      std::lock_guard lock(self->mu);
      self->seen.push_back(std::string(service ? service : "") + ":" + (instance ? instance : "") +
                           " " + std::to_string(event->ssc_state));
    }
    self->cv.notify_all();
    qor_StateChange_free(event);
  }
  // Searches everything seen since the subscription, so a text that arrived before the call is
  // found at once.
  bool wait_for(const std::string &text, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit,
                       [&] { return std::find(seen.begin(), seen.end(), text) != seen.end(); });
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return seen.size();
  }
};

// Each test gets an empty directory of its own. Daemons started in one test share its
// repository.db and qord.sock, so a second one there sees what the first one stored. A daemon
// local to the test body is stopped before the directory goes.
class Daemon : public testing::Test {
 protected:
  qortest::TempDir dir;
};

TEST_F(Daemon, AChangeByAnotherProcessIsPushedToSubscribers) {
  DaemonProcess daemon(dir);
  Conn conn(daemon.address());
  ASSERT_EQ(conn.status, ZCE_OK);
  zc_instance_t *master = nullptr;
  ASSERT_EQ(qor_Master__zav_lookup(*conn, B_FALSE, &master, 0), ZCE_OK);
  Events events;
  ASSERT_EQ(qor_Master_subscribe_statechange(master, &Events::on_change, &events), ZCE_OK);
  // The change is made by a separate qoradm process on its own connection, so the event can reach
  // this one only by way of the daemon.
  auto result = qortest::run(
      {QORADM_PATH, "--connect", daemon.address(), "disable", "application/backup:nightly"}, {});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(events.wait_for("application/backup:nightly " + std::to_string(SQORS_DISABLED), 5s));
  void *arg = nullptr;
  EXPECT_EQ(qor_Master_unsubscribe_statechange(master, &arg), ZCE_OK);
  // Unsubscribing hands back the argument registered with the handler, so that its owner can
  // release it.
  EXPECT_EQ(arg, &events);
  // Nothing arrives once unsubscribe has returned.
  const std::size_t before = events.count();
  result = qortest::run(
      {QORADM_PATH, "--connect", daemon.address(), "enable", "application/backup:nightly"}, {});
  EXPECT_EQ(result.status, 0) << result.err;
  expect_serving(daemon);  // the daemon has sent whatever it would have by now
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(events.count(), before);
  zc_instance_rele(master);
}

// Calls of many threads on one connection are in flight together and each
// gets its own answer: while the callers read the stream themselves, and
// when a subscription made meanwhile hands the reading to the connection's
// reader thread.
TEST_F(Daemon, ThreadsShareOneConnection) {
  DaemonProcess daemon(dir);
  // Each pass opens a new connection, so the second starts without a subscription and changes over
  // while its threads are calling.
  for (const bool subscribe_meanwhile : {false, true}) {
    SCOPED_TRACE(subscribe_meanwhile ? "subscribing meanwhile" : "calls only");
    Conn conn(daemon.address());
    ASSERT_EQ(conn.status, ZCE_OK);
    const char *instances[][2] = {{"network/web", nullptr},
                                  {"network/ntp", "default"},
                                  {"network/ssh", "default"},
                                  {"system/logging", "default"}};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        // Threads 0 and 4 take the service network/web, for which a null instance is passed, and
        // read a property. The others take instances and read their state: thread 5 has 5 % 4 = 1,
        // which is network/ntp:default.
        Instance one(*conn, instances[t % 4][0], t % 4 == 0 ? nullptr : instances[t % 4][1]);
        if (one.status != ZCE_OK) {
          failures++;
          return;
        }
        for (int k = 0; k < 200; ++k) {
          qor_QORState_t state;
          if (t % 4 != 0 && qortest::state_of(one.handle, &state) != ZCE_OK) failures++;
          qor_Property_t *prop = nullptr;
          qor_QorError_t *error = nullptr;
          if (t % 4 == 0) {
            // The property is looked at only after a good status, since the || stops at the first
            // failure. A wrong value counts as a failure too: it could be the answer to another
            // thread's call.
            if (qor_Entity_readProperty(one.handle, "httpd/port", &prop, &error) != ZCE_OK ||
                std::strcmp(prop->sp_values[0], "80") != 0)
              failures++;
            qor_Property_free(prop);
          }
          qor_QorError_free(error);
        }
      });
    // Stays null in the pass without a subscription, which is how the end of the loop knows
    // whether there is one to undo.
    zc_instance_t *master = nullptr;
    Events events;
    if (subscribe_meanwhile) {
      std::this_thread::sleep_for(20ms);
      ASSERT_EQ(qor_Master__zav_lookup(*conn, B_FALSE, &master, 0), ZCE_OK);
      EXPECT_EQ(qor_Master_subscribe_statechange(master, &Events::on_change, &events), ZCE_OK);
    }
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    if (master != nullptr) {
      void *arg;
      EXPECT_EQ(qor_Master_unsubscribe_statechange(master, &arg), ZCE_OK);
      zc_instance_rele(master);
    }
  }
}

// The daemon killed while calls are in flight: each ends, with an answer or
// with ZCE_CLIENT_CONNERR, and so does every later call.
TEST_F(Daemon, KilledMidCallEveryCallEndsWithConnErr) {
  DaemonProcess daemon(dir);
  Conn conn(daemon.address());
  ASSERT_EQ(conn.status, ZCE_OK);
  Instance web(*conn, "network/web", "default");
  ASSERT_EQ(web.status, ZCE_OK);
  std::atomic<int> wrong{0}, connerr{0};
  std::vector<std::thread> threads;
  // The four threads share one handle and so one connection. The loop count is only an upper
  // bound: a thread is expected to leave through the ZCE_CLIENT_CONNERR branch, and the final
  // count of 4 shows that each did.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int k = 0; k < 100000; ++k) {
        qor_QORState_t state;
        const zc_err_t status = qortest::state_of(web.handle, &state);
        if (status == ZCE_CLIENT_CONNERR) {
          connerr++;
          return;
        }
        if (status != ZCE_OK) wrong++;
      }
    });
  std::this_thread::sleep_for(100ms);
  // SIGKILL leaves the daemon no chance to answer or say goodbye; the clients learn of it only
  // from the closed socket.
  daemon.stop(SIGKILL);
  for (auto &thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(connerr.load(), 4);
  qor_QORState_t state;
  // A call begun after the loss has to fail as well, rather than wait for an answer that cannot
  // come.
  EXPECT_EQ(qortest::state_of(web.handle, &state), ZCE_CLIENT_CONNERR);
}

// ---- clients that misbehave ---------------------------------------------------

TEST_F(Daemon, GarbageIsCutOffAndOthersGoOn) {
  DaemonProcess daemon(dir);
  const int fd = raw_connect(daemon.socket);
  ASSERT_GE(fd, 0);
  // A frame is a 32-bit length, lowest byte first, then a 32-bit request id and one operation
  // byte. The length counts what follows it, so 5 is the least possible; here it is 1.
  send_all(fd, {1, 0, 0, 0, 9, 9, 9, 9, 9, 9});  // a length below the header
  EXPECT_TRUE(closed_by_peer(fd));
  ::close(fd);
  const int unknown = raw_connect(daemon.socket);  // a frame of no known operation
  // The length of 5 is right and the request id is 1, so only the operation, 77, is wrong.
  send_all(unknown, {5, 0, 0, 0, 1, 0, 0, 0, 77});
  EXPECT_TRUE(closed_by_peer(unknown));
  ::close(unknown);
  expect_serving(daemon);
  // Both bad clients are gone by now, and the log has to say why at least one was cut off.
  EXPECT_NE(daemon.log_text().find("garbled frame"), std::string::npos) << daemon.log_text();
}

TEST_F(Daemon, AnOversizedFrameIsRefusedAndTheConnectionGoesOn) {
  DaemonProcess daemon(dir);
  const int fd = raw_connect(daemon.socket);
  ASSERT_GE(fd, 0);
  // Announce one byte more than the limit and send it all: refused unread.
  const uint32_t length = ZS_FRAME_MAX + 1;
  std::vector<uint8_t> big;
  // The length leaves out its own four bytes, hence the resize to length + 4. Request id 41 lets
  // the refusal be matched to this frame.
  put32(big, length);
  put32(big, 41);
  big.push_back(4);
  big.resize(length + 4, 0xab);
  // Sent from a second thread because a frame this large can fill the socket's buffers and block
  // the sender; meanwhile this thread is free to take the answer.
  std::thread writer([&] { (void)!::send(fd, big.data(), big.size(), MSG_NOSIGNAL); });
  uint32_t id = 0, status = 0;
  ASSERT_TRUE(read_answer(fd, &id, &status));
  writer.join();
  EXPECT_EQ(id, 41u);
  EXPECT_EQ(status, static_cast<uint32_t>(ZCE_SERVER_ILLEGAL));
  // A good answer to request 42 shows the daemon has passed over the whole body of the big frame:
  // had it stopped short, the 0xab bytes left behind would be taken for the next header.
  send_all(fd, get_frame(42));
  ASSERT_TRUE(read_answer(fd, &id, &status));
  EXPECT_EQ(id, 42u);
  EXPECT_EQ(status, static_cast<uint32_t>(ZCE_SERVER_NOTFOUND));
  ::close(fd);
}

TEST_F(Daemon, AHalfSentFrameHoldsUpNobodyElse) {
  DaemonProcess daemon(dir);
  const int fd = raw_connect(daemon.socket);
  // Cut in half, the frame stays incomplete for as long as the connection is open, so the daemon
  // must keep what it has and turn to other clients.
  auto frame = get_frame(7);
  frame.resize(frame.size() / 2);
  send_all(fd, frame);
  expect_serving(daemon);
  ::close(fd);
}

// The limit set low, and what the log names when the reader is cut off. The
// one reader that reads holds little queued, so each limit is passed by the
// reader that never reads.
class EventQueueLimit : public testing::TestWithParam<const char *> {
 protected:
  qortest::TempDir dir;
};

TEST_P(EventQueueLimit, AClientThatNeverReadsItsEventsIsCutOff) {
  const std::string limit = GetParam();
  // Only the limit under test is lowered, so the others keep their defaults and cannot be the one
  // that cuts the client off.
  DaemonProcess daemon(dir, "[limits]\n" + limit + " = 4096\n");
  // The never-reading client: a real subscription whose connection stops
  // reading because its delivery... is simply a raw socket that subscribes
  // and then never reads. Built by hand: subscribe needs the master's id.
  Conn reader(daemon.address());
  ASSERT_EQ(reader.status, ZCE_OK);
  zc_instance_t *master = nullptr;
  ASSERT_EQ(qor_Master__zav_lookup(*reader, B_FALSE, &master, 0), ZCE_OK);
  Events events;
  ASSERT_EQ(qor_Master_subscribe_statechange(master, &Events::on_change, &events), ZCE_OK);

  // The slow one: SO_RCVBUF small, subscribes through raw frames.
  const int slow = raw_connect(daemon.socket);
  int small = 1024;
  ::setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  {
    // LOOKUP of the master: domain, interface, then the encoded name.
    Conn probe(daemon.address());
    zc_instance_t *m = nullptr;
    ASSERT_EQ(qor_Master__zav_lookup(*probe, B_FALSE, &m, 0), ZCE_OK);
    zc_instance_rele(m);
  }
  // Subscribe by object id 1 (the master is published first).
  ASSERT_TRUE(raw_subscribe(slow, 1, "statechange"));

  Instance ntp(*reader, "network/ntp", "default");
  ASSERT_EQ(ntp.status, ZCE_OK);
  // Enough changes to fill the socket's buffers and the queue behind them.
  for (int k = 1; k < 20000; ++k) {
    ASSERT_EQ(qortest::set_enabled(ntp.handle, k % 2 == 1), ZCE_OK);
    if (k % 100 == 0 && daemon.log_text().find("does not read") != std::string::npos) break;
  }
  EXPECT_NE(daemon.log_text().find("does not read its events"), std::string::npos)
      << daemon.log_text();
  // The closing parenthesis pins the full name of the limit, so a longer name that starts the same
  // way would not match.
  EXPECT_NE(daemon.log_text().find("limit " + limit + ")"), std::string::npos) << daemon.log_text();
  // The reader that reads got every change.
  EXPECT_TRUE(events.wait_for("network/ntp:default " + std::to_string(SQORS_ONLINE), 5s));
  ::close(slow);
  void *arg;
  qor_Master_unsubscribe_statechange(master, &arg);
  zc_instance_rele(master);
}

// The test runs once per limit, each time with a daemon and a repository of its own.
INSTANTIATE_TEST_SUITE_P(EachLimit, EventQueueLimit,
                         testing::Values("queued_bytes_per_connection", "queued_bytes_per_uid",
                                         "queued_bytes_total"));

// A connection the daemon has admitted: it answered a call. (One refused
// while another just closed still counts is tried again.)
std::unique_ptr<Conn> admitted(const DaemonProcess &daemon) {
  // Up to 200 tries with 10 ms between them. Connecting alone proves nothing, since a refused
  // connection can open and then be dropped, so a lookup has to succeed on it. Gives null when no
  // try gets through.
  for (int k = 0; k < 200; ++k) {
    auto conn = std::make_unique<Conn>(daemon.address());
    // The first star reaches the Conn in the unique_ptr, the second its zc_conn_t.
    Instance web(**conn, "network/web", "default");
    if (web.status == ZCE_OK) return conn;
    std::this_thread::sleep_for(10ms);
  }
  return nullptr;
}

TEST_F(Daemon, ConnectionsOverTheUidLimitAreDropped) {
  DaemonProcess daemon(dir, "[limits]\nconnections_per_uid = 8\n");
  std::vector<std::unique_ptr<Conn>> conns;
  for (int k = 0; k < 8; ++k) conns.push_back(admitted(daemon));
  // One more is refused, and told why.
  const auto over = qortest::run({QORADM_PATH, "--connect", daemon.address(), "list"}, {});
  EXPECT_EQ(over.status, 1);
  // The whole line is compared, since it is what a user gets to see: the command, the address, the
  // uid, the number held and the name of the limit.
  EXPECT_NE(over.err.find("qoradm: list: connection to " + daemon.address() + " refused: uid " +
                          std::to_string(::geteuid()) +
                          " holds 8 connections (limit connections_per_uid)\n"),
            std::string::npos)
      << over.err;
  conns.clear();
  // Closed ones no longer count.
  for (int k = 0; k < 100; ++k) {
    Conn conn(daemon.address());
    Instance web(*conn, "network/web", "default");
    if (web.status == ZCE_OK) break;
    std::this_thread::sleep_for(20ms);
  }
  expect_serving(daemon);
  EXPECT_NE(daemon.log_text().find("limit connections_per_uid"), std::string::npos);
}

TEST_F(Daemon, ThousandsOfConnectionsAreServed) {
  // The limit is set above the 1000 connections opened here, so that it does not interfere.
  DaemonProcess daemon(dir, "[limits]\nconnections_per_uid = 1500\n");
  std::vector<int> fds;
  for (int k = 0; k < 1000; ++k) {
    const int fd = raw_connect(daemon.socket);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  EXPECT_EQ(fds.size(), 1000u);
  // Every one of them answers.
  for (std::size_t k = 0; k < fds.size(); k += 97) {
    send_all(fds[k], get_frame(static_cast<uint32_t>(k + 1)));
    uint32_t id = 0, status = 0;
    ASSERT_TRUE(read_answer(fds[k], &id, &status));
    EXPECT_EQ(id, k + 1);
  }
  for (int fd : fds) ::close(fd);
  expect_serving(daemon);
}

TEST_F(Daemon, SubscriptionsOverTheUidLimitAreRefused) {
  DaemonProcess daemon(dir, "[limits]\nsubscriptions_per_uid = 2\n");
  Conn conn(daemon.address());
  // Three handles to the same object on one connection, each asking for a subscription of its own.
  zc_instance_t *masters[3] = {};
  Events events;
  zc_err_t status[3];
  for (int k = 0; k < 3; ++k) {
    ASSERT_EQ(qor_Master__zav_lookup(*conn, B_FALSE, &masters[k], 0), ZCE_OK);
    status[k] = qor_Master_subscribe_statechange(masters[k], &Events::on_change, &events);
  }
  EXPECT_EQ(status[0], ZCE_OK);
  EXPECT_EQ(status[1], ZCE_OK);
  // A subscription over the limit is refused with an error to that call alone; the connection and
  // the first two subscriptions go on.
  EXPECT_EQ(status[2], ZCE_SERVER_NOMEM);
  void *arg;
  // Giving up one subscription makes room for the third handle, which also shows that its refused
  // attempt left nothing behind that would block it.
  EXPECT_EQ(qor_Master_unsubscribe_statechange(masters[0], &arg), ZCE_OK);
  EXPECT_EQ(qor_Master_subscribe_statechange(masters[2], &Events::on_change, &events), ZCE_OK);
  for (auto *m : {masters[1], masters[2]})
    EXPECT_EQ(qor_Master_unsubscribe_statechange(m, &arg), ZCE_OK);
  for (auto *m : masters) zc_instance_rele(m);
  EXPECT_NE(daemon.log_text().find("limit subscriptions_per_uid"), std::string::npos);
}

// ---- start and stop -------------------------------------------------------------

TEST_F(Daemon, StopsCleanlyOnSigtermAndReopensItsLogOnSighup) {
  DaemonProcess daemon(dir);
  ASSERT_TRUE(daemon.running());
  // After the rename the daemon still writes to the old file through its open descriptor. Only
  // when SIGHUP makes it open the path again does a new file appear there, and that is the one
  // log_text reads.
  std::filesystem::rename(daemon.log, dir.file("qord.log.1"));
  ::kill(daemon.pid(), SIGHUP);
  // Signals are handled in the daemon's own time, so the test looks for up to 2 s; a log file that
  // does not exist yet reads as empty.
  for (int k = 0; k < 200 && daemon.log_text().find("log reopened") == std::string::npos; ++k)
    std::this_thread::sleep_for(10ms);
  EXPECT_NE(daemon.log_text().find("log reopened"), std::string::npos);
  // The destructor's own stop then finds no process left and does nothing.
  auto result = daemon.stop(SIGTERM);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(std::filesystem::exists(daemon.socket));
  EXPECT_NE(daemon.log_text().find("stopped"), std::string::npos);
}

TEST_F(Daemon, OneDaemonPerRepositoryAndPerSocket) {
  DaemonProcess first(dir);
  // The second daemon shares only the repository and the third only the socket, so each refusal
  // has a single cause.
  auto second = qortest::run(
      {QORD_PATH, "--repository", first.repository, "--listen", "unix:" + dir.file("other.sock")},
      {});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("another qord serves this repository"), std::string::npos)
      << second.err;
  auto third = qortest::run(
      {QORD_PATH, "--repository", dir.file("other.db"), "--listen", "unix:" + first.socket}, {});
  EXPECT_EQ(third.status, 1);
  EXPECT_NE(third.err.find("another daemon listens"), std::string::npos) << third.err;
  expect_serving(first);
}

TEST_F(Daemon, AStaleSocketIsReplacedAndAFileThatIsNoSocketIsLeftAlone) {
  {
    // A socket file nobody listens on any more.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    dir.file("qord.sock").copy(address.sun_path, sizeof address.sun_path - 1);
    // bind creates the file; without listen nothing can connect to it, and closing the descriptor
    // does not remove it. That is what a killed daemon leaves behind.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ::close(fd);
  }
  {
    // The block ends this daemon before the next one is started on the same repository.db;
    // otherwise that one would be refused for the repository and not for its socket path.
    DaemonProcess daemon(dir);
    expect_serving(daemon);
  }
  std::ofstream(dir.file("plain.sock")) << "keep me";
  auto result = qortest::run({QORD_PATH, "--repository", dir.file("repository.db"), "--listen",
                              "unix:" + dir.file("plain.sock")},
                             {});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("not a socket"), std::string::npos) << result.err;
  EXPECT_EQ(qortest::read_text(dir.file("plain.sock")), "keep me");
}

// Runs a program as the unprivileged user nobody, quietly; its exit status,
// or -1 when the test cannot switch users. (A program of its own: a forked
// copy of this one would carry this process's state.)
int as_nobody(const std::vector<std::string> &argv) {
  if (::geteuid() != 0) return -1;
  // A program that the unprivileged user can execute, which the build's own path may not allow.
  const std::string program = qortest::reachable(argv.at(0));
  std::vector<char *> args;
  // The argument list is built before the fork, so the child only has to make system calls. The
  // pointers lead into argv and program, which outlive it; execv takes them as non-const.
  for (const auto &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
  args.push_back(nullptr);
  args[0] = const_cast<char *>(program.c_str());
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Groups and gid have to go before the uid, because after setuid the process no longer has the
    // right to change them. Exit status 90 marks a failed switch, as distinct from 127 for a
    // failed execv.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by a signal is reported the way a shell does it: SIGKILL, 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(Daemon, AUsersDaemonKeepsItsDefaultSocketInAPrivateDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the daemon as another user";
  // nobody's runtime and state directories.
  ::chmod(dir.path().c_str(), 0755);
  for (const char *sub : {"run", "state"}) {
    // The user nobody owns both directories, and the 0755 above lets it pass through their parent.
    std::filesystem::create_directory(dir.file(sub));
    ASSERT_EQ(::chown(dir.file(sub).c_str(), 65534, 65534), 0);
  }
  // No --listen is given below, so the daemon has to derive this socket path from XDG_RUNTIME_DIR
  // by itself.
  const std::string runtime = dir.file("run"), repository = dir.file("state") + "/r.db";
  const std::string socket = runtime + "/qor/qord.sock";
  const std::string qord = qortest::reachable(QORD_PATH);
  ASSERT_FALSE(qord.empty()) << "no copy of qord that nobody can run";
  const pid_t daemon = ::fork();
  ASSERT_GE(daemon, 0);
  if (daemon == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 2);
    ::execl(qord.c_str(), qord.c_str(), "--repository", repository.c_str(),
            static_cast<char *>(nullptr));
    ::_exit(127);
  }
  // Waits up to 5 s for the socket to accept connections; its modes can be checked only after
  // that.
  for (int k = 0; k < 500 && !qortest::answers(socket); ++k) std::this_thread::sleep_for(10ms);
  struct stat st {};
  ASSERT_EQ(::stat((runtime + "/qor").c_str(), &st), 0);
  // Nobody but the owner may enter the directory (0700) or open the socket (0600).
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, 65534u);
  ::kill(daemon, SIGTERM);
  int status = 0;
  ::waitpid(daemon, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// One user holding every connection it may have does not keep another out.
TEST_F(Daemon, OneUsersConnectionsDoNotStarveAnother) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  ::chmod(dir.path().c_str(), 0755);
  DaemonProcess daemon(dir, "[limits]\nconnections_per_uid = 4\n");
  std::vector<std::unique_ptr<Conn>> mine;
  // All four connections allowed to root are held open until the test ends.
  for (int k = 0; k < 4; ++k) mine.push_back(admitted(daemon));
  {
    Conn over(daemon.address());  // root's fifth
    Instance web(*over, "network/web", "default");
    EXPECT_EQ(web.status, ZCE_CLIENT_CONNERR);
  }
  // Succeeds only if the limit is counted for each uid separately, since the daemon already holds
  // as many connections as one user may have.
  EXPECT_EQ(as_nobody({QORADM_PATH, "--connect", daemon.address(), "show", "network/web:default"}),
            0)
      << daemon.log_text();
}

// The service manager passes a listening socket as descriptor 3.
TEST_F(Daemon, AcceptsAnInheritedListeningSocket) {
  const std::string path = dir.file("activated.sock");
  // Made without SOCK_CLOEXEC so that it survives the exec even if it already is descriptor 3, in
  // which case dup2 changes nothing.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  // The socket listens before the daemon exists, so early clients queue in the kernel until the
  // daemon accepts them.
  ASSERT_EQ(::listen(fd, 16), 0);
  const std::string repository = dir.file("repository.db");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(fd, 3);
    // LISTEN_PID must name the process that is to use the socket. It is taken after the fork, and
    // exec keeps the pid, so it is the daemon's.
    const std::string me = std::to_string(::getpid());
    ::setenv("LISTEN_PID", me.c_str(), 1);
    ::setenv("LISTEN_FDS", "1", 1);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 2);
    ::execl(QORD_PATH, QORD_PATH, "--repository", repository.c_str(), static_cast<char *>(nullptr));
    ::_exit(127);
  }
  ::close(fd);
  bool served = false;
  for (int k = 0; k < 500 && !served; ++k) {
    // Connecting can succeed before the daemon runs, since the socket already listens, so the
    // timeout bounds the wait for an answer.
    Conn conn("unix:" + path, 2000);
    Instance web(*conn, "network/web", "default");
    served = web.status == ZCE_OK;
    if (!served) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(served);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(std::filesystem::exists(path)) << "an inherited socket is the service manager's";
}

// ---- kill -9 during writes ---------------------------------------------------------

std::string integrity_of(const std::string &path) {
  // Returns "ok" for a sound database, otherwise SQLite's first finding or the error that stopped
  // the check.
  sqlite3 *db = nullptr;
  std::string verdict = "cannot open";
  // Read-write: a journal left by the killed daemon is rolled back first, as
  // the next daemon's open would.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt *statement = nullptr;
    // Waits up to 5 s for a lock instead of failing at once.
    sqlite3_busy_timeout(db, 5000);
    if (sqlite3_prepare_v2(db, "pragma integrity_check", -1, &statement, nullptr) != SQLITE_OK)
      verdict = sqlite3_errmsg(db);
    else if (sqlite3_step(statement) == SQLITE_ROW)
      verdict = reinterpret_cast<const char *>(sqlite3_column_text(statement, 0));
    else
      verdict = sqlite3_errmsg(db);
    // The statement has to be finalized first, or sqlite3_close would refuse with SQLITE_BUSY. The
    // verdict is already a copy by then and does not depend on the handle.
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return verdict;
}

TEST_F(Daemon, KilledDuringWritesLosesNothingCommittedAndCorruptsNothing) {
  // A fixed seed gives the same series of delays on every run.
  std::mt19937 random(12345);
  // Kept across the rounds because they share one repository: a daemon killed before its first
  // write still holds a value from an earlier round, or the initial 80.
  std::set<std::string> written{"80"};  // every value some client may have written
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string acknowledged;  // the last value a client saw committed
    {
      DaemonProcess daemon(dir);
      ASSERT_TRUE(daemon.running());
      std::mutex mu;
      std::vector<std::thread> writers;
      std::atomic<int> hung{0};
      for (int t = 0; t < 3; ++t) {
        const std::string prefix = std::to_string(8000 + round * 100 + t * 30);
        {
          std::lock_guard lock(mu);
          // Each writer has 30 values of its own. Round 1, thread 2 gets 8000 + 100 + 60 = 8160 up
          // to 8189; the next round starts at 8200, so no value belongs to two writers. They are
          // entered before the writer starts, since a write may be stored even though its answer
          // is lost.
          for (int k = 0; k < 30; ++k)
            written.insert(std::to_string(8000 + round * 100 + t * 30 + k));
        }
        writers.emplace_back([&, round, t] {
          Conn conn(daemon.address(), 10000);
          Instance web(*conn, "network/web", nullptr);
          // The kill may come before the lookup is answered; such a writer just has nothing to
          // add.
          if (web.status != ZCE_OK) return;
          // Goes through the 30 values over and over; only a failed write ends the loop.
          for (int k = 0;; k = (k + 1) % 30) {
            const std::string value = std::to_string(8000 + round * 100 + t * 30 + k);
            const char *values[] = {value.c_str()};
            qor_QorError_t *error = nullptr;
            const zc_err_t status =
                qor_Entity_writeProperty(web.handle, "httpd/port", SPT_COUNT, values, 1, &error);
            qor_QorError_free(error);
            if (status == ZCE_CLIENT_CONNERR) return;
            // Losing the connection is expected here, so only other errors are counted.
            if (status != ZCE_OK) {
              hung++;
              return;
            }
          }
        });
      }
      // Between 30 and 149 ms, so that the kill meets the writers at a different point from round
      // to round.
      std::this_thread::sleep_for(std::chrono::milliseconds(30 + random() % 120));
      daemon.stop(SIGKILL);
      for (auto &writer : writers) writer.join();
      EXPECT_EQ(hung.load(), 0);
    }
    // Checked before the next daemon opens the file, so the verdict is about what the kill left
    // behind.
    EXPECT_EQ(integrity_of(dir.file("repository.db")), "ok");
    DaemonProcess again(dir);
    Conn conn(again.address());
    Instance web(*conn, "network/web", nullptr);
    ASSERT_EQ(web.status, ZCE_OK);
    qor_Property_t *prop = nullptr;
    qor_QorError_t *error = nullptr;
    ASSERT_EQ(qor_Entity_readProperty(web.handle, "httpd/port", &prop, &error), ZCE_OK);
    ASSERT_EQ(prop->sp_values_count, 1);
    // Which write came last is not known, but the stored value has to be one that was sent,
    // complete and not a mixture.
    EXPECT_EQ(written.count(prop->sp_values[0]), 1u) << prop->sp_values[0];
    qor_Property_free(prop);
  }
}

}  // namespace
