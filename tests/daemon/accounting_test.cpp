// What a uid's connections hold in the daemon, and what they get back: a
// daemon in this process serving a bare server whose access check the test
// can hold up, so a request runs exactly as long as the test wants.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "charges.hpp"
#include "daemon.hpp"
#include "daemon_process.hpp"
#include "fake_server.hpp"
#include "raw_frames.hpp"

namespace {

using namespace std::chrono_literals;

// Holds up every lookup of service "gate" until opened.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;

  static zc_err_t check(void *context, zs_access_t kind, const evx_name_t *name, zs_object_t *,
                        const char *) {
    auto *gate = static_cast<Gate *>(context);
    const char *service = kind == ZS_ACCESS_LOOKUP ? evx_name_get(name, "service") : nullptr;
    if (service == nullptr || std::strcmp(service, "gate") != 0) return ZCE_OK;
    std::unique_lock lock(gate->mu);
    gate->entered = true;
    gate->cv.notify_all();
    gate->cv.wait(lock, [gate] { return gate->open; });
    return ZCE_OK;
  }
  bool wait_entered() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [this] { return entered; });
  }
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

class InProcessDaemon {
 public:
  InProcessDaemon(const qord::Limits &limits, Gate *gate)
      : server_(zs_server_create()), log_(dir_.file("qord.log")), socket_(dir_.file("qord.sock")) {
    if (gate != nullptr) zs_server_set_access(server_, &Gate::check, gate);
    daemon_ = std::make_unique<qord::Daemon>(server_, limits, log_);
    daemon_->add_listener(qord::listen_unix(socket_, 0600), socket_);
    thread_ = std::thread([this] { daemon_->run(); });
  }
  ~InProcessDaemon() {
    daemon_->stop();
    thread_.join();
    daemon_.reset();
    zs_server_destroy(server_);
  }
  InProcessDaemon(const InProcessDaemon &) = delete;
  InProcessDaemon &operator=(const InProcessDaemon &) = delete;
  std::string address() const { return "unix:" + socket_; }
  const std::string &socket() const { return socket_; }
  zs_server_t *server() const { return server_; }
  std::string log_text() const { return qortest::read_text(dir_.file("qord.log")); }

 private:
  qortest::TempDir dir_;
  zs_server_t *server_;
  qord::Log log_;
  std::string socket_;
  std::unique_ptr<qord::Daemon> daemon_;
  std::thread thread_;
};

zc_err_t lookup_service(zc_conn_t *conn, const char *service) {
  zc_instance_t *handle = nullptr;
  const zc_err_t status = qor_Service__zav_lookup(conn, B_FALSE, &handle, 1, "service", service);
  zc_instance_rele(handle);
  return status;
}

// A uid at its request limit: its requests wait on every shard, and each
// runs once the one running ends, whichever shard that ran on.
TEST(Accounting, AHeldRequestIsReleasedOnEveryShard) {
  qord::Limits limits;
  limits.requests_per_uid = 1;
  Gate gate;
  InProcessDaemon daemon(limits, &gate);
  // Connections are spread over the shards in turn: one on each, and more.
  std::vector<std::unique_ptr<qortest::Conn>> conns;
  for (int k = 0; k < 8; ++k) {
    conns.push_back(std::make_unique<qortest::Conn>(daemon.address(), 10000));
    ASSERT_EQ(conns.back()->status, ZCE_OK);
  }
  auto running = std::async(std::launch::async, [&] { return lookup_service(**conns[0], "gate"); });
  ASSERT_TRUE(gate.wait_entered());
  std::vector<std::future<zc_err_t>> held;
  for (std::size_t k = 1; k < conns.size(); ++k)
    held.push_back(std::async(std::launch::async,
                              [c = conns[k].get()] { return lookup_service(**c, "other"); }));
  std::this_thread::sleep_for(200ms);
  for (auto &h : held)
    EXPECT_EQ(h.wait_for(0ms), std::future_status::timeout) << "ran past the uid's limit";
  gate.release();
  EXPECT_EQ(running.get(), ZCE_SERVER_NOTFOUND);
  for (auto &h : held) {
    ASSERT_EQ(h.wait_for(5s), std::future_status::ready) << "a held request was never released";
    EXPECT_EQ(h.get(), ZCE_SERVER_NOTFOUND);
  }
}

// Reads one whole frame from `fd`; false at its end (or after 5 s).
bool read_frame(int fd) {
  uint8_t head[4];
  std::size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  std::size_t left =
      head[0] | head[1] << 8 | head[2] << 16 | static_cast<std::size_t>(head[3]) << 24;
  uint8_t chunk[64 * 1024];
  while (left > 0) {
    const ssize_t n = ::read(fd, chunk, std::min(left, sizeof chunk));
    if (n <= 0) return false;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// A reader that falls behind, with most of its limit queued, and then
// catches up, again and again: what it read is given back each time, so it
// is never cut off, though it was sent many times its limit in all.
TEST(Accounting, AReaderThatDrainsAgainAndAgainIsNeverCutOff) {
  qord::Limits limits;
  limits.queued_bytes_per_uid = 1u << 20;
  limits.queued_bytes_per_connection = 1u << 20;
  InProcessDaemon daemon(limits, nullptr);
  const char *keys[] = {"type"};
  const char *values[] = {"Master"};
  evx_name_t *name = evx_name_create("org.zav.qor", 1, keys, values);
  zs_object_t *master =
      zs_publish(daemon.server(), name, zc_interface_find("org.zav.qor", "Master"), nullptr,
                 nullptr, nullptr, nullptr);
  evx_name_rele(name);
  ASSERT_NE(master, nullptr);
  const int fd = qortest::raw_connect(daemon.socket());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(qortest::raw_subscribe(fd, 1, "statechange"));  // the only object: id 1
  constexpr int kRounds = 6;
  constexpr int kEvents = 8;  // of 100 kB: most of the limit queued behind the socket's buffer
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int k = 0; k < kEvents; ++k)
      ASSERT_EQ(zs_emit(master, "statechange", qortest::statechange_value(100 * 1000)), 0);
    for (int k = 0; k < kEvents; ++k) ASSERT_TRUE(read_frame(fd)) << "cut off";
  }
  EXPECT_EQ(daemon.log_text().find("cut off"), std::string::npos) << daemon.log_text();
  ::close(fd);
  zs_withdraw(master);
}

// Charges balance whatever path a resource leaves by, and the account of a
// uid goes with the last charge on it.
TEST(Accounting, ChargesGiveThemselvesBack) {
  qord::Ledger::Limits limits;
  limits.per_uid.fill(10);
  limits.connections_total = 3;
  qord::Ledger ledger(limits);
  std::weak_ptr<qord::Account> seen;
  {
    qord::AccountRef account = ledger.account(42);
    seen = account;
    qord::Charge a(account, qord::Resource::kConnections, &ledger.connections_total());
    ASSERT_TRUE(a.grow(1));
    {
      qord::Charge b(account, qord::Resource::kConnections, &ledger.connections_total());
      ASSERT_TRUE(b.grow(2));
      const qord::Pool *over = nullptr;
      qord::Charge c(account, qord::Resource::kConnections, &ledger.connections_total());
      EXPECT_FALSE(c.grow(1, &over)) << "past the daemon's total";
      EXPECT_EQ(over, &ledger.connections_total());
      EXPECT_EQ(ledger.connections_total().held(), 3u);
    }
    EXPECT_EQ(ledger.connections_total().held(), 1u) << "a charge that went gave nothing back";
    qord::Charge moved = std::move(a);
    EXPECT_EQ((*account)[qord::Resource::kConnections].held(), 1u);
    qord::Charge bytes(account, qord::Resource::kQueuedBytes);
    EXPECT_TRUE(bytes.grow(10));
    EXPECT_FALSE(bytes.grow(1));
    EXPECT_TRUE(bytes.shrink(4)) << "was at its limit";
    EXPECT_TRUE(bytes.grow(4));
    bytes.grow_anyway(5);  // an answer owed goes out whatever it costs
    EXPECT_EQ(bytes.pool().held(), 15u);
  }
  EXPECT_EQ(ledger.connections_total().held(), 0u);
  EXPECT_TRUE(seen.expired()) << "the account of a uid that holds nothing stayed";
  EXPECT_EQ(ledger.account(42)->pools[0].held(), 0u);
}

// A charge on three pools (the uid's, its connection's and the daemon's
// total) takes from all three or none, names the one that refused, and
// gives all three back.
TEST(Accounting, AChargeOnThreePoolsTakesFromAllOrNone) {
  qord::Ledger::Limits limits;
  limits.per_uid.fill(100);
  limits.queued_bytes_total = 10;
  qord::Ledger ledger(limits);
  qord::AccountRef account = ledger.account(7);
  qord::Pool connection;
  connection.set_limit(50);
  {
    qord::Charge queued(account, qord::Resource::kQueuedBytes, &connection,
                        &ledger.queued_bytes_total());
    ASSERT_TRUE(queued.grow(8));
    const qord::Pool *over = nullptr;
    EXPECT_FALSE(queued.grow(3, &over));
    EXPECT_EQ(over, &ledger.queued_bytes_total());
    EXPECT_EQ(connection.held(), 8u) << "the refused amount was left in the connection's pool";
    EXPECT_EQ(queued.pool().held(), 8u) << "the refused amount was left in the uid's pool";
    queued.grow_anyway(5);
    EXPECT_EQ(ledger.queued_bytes_total().held(), 13u);
  }
  EXPECT_EQ(connection.held(), 0u);
  EXPECT_EQ(ledger.queued_bytes_total().held(), 0u);
}

}  // namespace
