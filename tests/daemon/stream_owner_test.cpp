// The client's stream transport when calls time out, answers come late or
// in pieces, and the connection is closed while another thread writes: one
// call's trouble stays that call's.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "daemon_process.hpp"
#include "fake_server.hpp"
#include "zavtest.h"

namespace {

using Clock = std::chrono::steady_clock;
using qortest::FakeServer;
using qortest::lookup_answer;

constexpr uint8_t kNotFound = ZCE_SERVER_NOTFOUND;

// The first call's answer comes after its timeout, in two pieces with the
// deadline between them, and says "not found"; the second call's answer
// says OK. The first call fails alone, the connection stays, the late
// answer goes nowhere and the second call gets its own.
TEST(StreamOwner, ALateAnswerGoesNowhereAndTheNextCallGetsItsOwn) {
  struct Case {
    const char *name;
    size_t first_piece;  // bytes of the late answer sent before the deadline
  };
  const Case cases[] = {{"nothing before the deadline", 0},
                        {"part of the header before the deadline", 5},
                        {"the header and part of the status before the deadline", 11}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server([&c](int fd, const std::vector<uint8_t> &first) {
      const std::vector<uint8_t> late_answer = lookup_answer(qortest::id_of(first), kNotFound);
      const size_t cut = std::min(c.first_piece, late_answer.size());
      FakeServer::write_all(fd, {late_answer.begin(), late_answer.begin() + cut});
      const std::vector<uint8_t> second = FakeServer::next_frame(fd);  // after the timeout
      if (second.empty()) return;
      FakeServer::write_all(fd, {late_answer.begin() + cut, late_answer.end()});
      FakeServer::write_all(fd, lookup_answer(qortest::id_of(second)));
      FakeServer::drain(fd);
    });
    qortest::Conn conn(server.address(), 300);
    ASSERT_EQ(conn.status, ZCE_OK);
    zc_instance_t *master = nullptr;
    EXPECT_EQ(qor_Master__zav_lookup(*conn, B_FALSE, &master, 0), ZCE_CLIENT_CONNERR);
    EXPECT_EQ(zc_conn_lost(*conn), 0) << "a call without answer is no lost connection";
    EXPECT_EQ(zc_test_calls_waiting(*conn), 0) << "the timed-out call stayed registered";
    ASSERT_EQ(qor_Master__zav_lookup(*conn, B_FALSE, &master, 0), ZCE_OK);
    zc_instance_rele(master);
    EXPECT_EQ(zc_test_calls_waiting(*conn), 0);
  }
}

// A connection that breaks says so: lost, not merely slow; and refused,
// with the server's reason, when the server said why.
TEST(StreamOwner, ABrokenConnectionIsLostOrRefused) {
  struct Case {
    const char *name;
    const char *reason;  // null: the server just closes
  };
  for (const Case &c : {Case{"closed", nullptr}, Case{"refused", "over a limit"}}) {
    SCOPED_TRACE(c.name);
    FakeServer server([&c](int fd, const std::vector<uint8_t> &) {
      if (c.reason == nullptr) return;
      uint8_t frame[128];
      const size_t size = zs_refusal_frame(c.reason, frame, sizeof frame);
      FakeServer::write_all(fd, {frame, frame + size});
    });
    qortest::Conn conn(server.address(), 5000);
    ASSERT_EQ(conn.status, ZCE_OK);
    zc_instance_t *master = nullptr;
    EXPECT_EQ(qor_Master__zav_lookup(*conn, B_FALSE, &master, 0), ZCE_CLIENT_CONNERR);
    EXPECT_EQ(zc_conn_lost(*conn), 1);
    EXPECT_EQ(zc_test_calls_waiting(*conn), 0);
    char why[64] = "";
    EXPECT_EQ(zc_conn_refused(*conn, why, sizeof why), c.reason != nullptr ? 1 : 0);
    EXPECT_STREQ(why, c.reason != nullptr ? c.reason : "");
  }
}

// zc_close while another thread's call is still writing a frame the server
// does not read: the writer's call fails, close returns, and nothing of the
// frame reaches a descriptor opened after the close.
TEST(StreamOwner, CloseWhileAnotherThreadWritesEndsItsCallCleanly) {
  std::atomic<bool> done{false};
  FakeServer server([&done](int fd, const std::vector<uint8_t> &first) {
    FakeServer::write_all(fd, lookup_answer(qortest::id_of(first)));
    while (!done.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // reads no more
  });
  zc_conn_t *conn = nullptr;
  ASSERT_EQ(zc_connect_timeout(server.address().c_str(), 20000, &conn), ZCE_OK);
  zc_instance_t *instance = nullptr;
  ASSERT_EQ(qor_Instance__zav_lookup(conn, B_FALSE, &instance, 2, "service", "s", "instance", "i"),
            ZCE_OK);
  const std::string huge(8u << 20, 'p');  // far more than the socket buffers hold
  std::atomic<int> status{-1};
  std::thread writer([&] {
    qor_Property_t *prop = nullptr;
    qor_QorError_t *error = nullptr;
    status = qor_Entity_readProperty(instance, huge.c_str(), &prop, &error);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the writer is stuck
  const auto start = Clock::now();
  zc_close(conn);
  int fresh[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fresh), 0);
  writer.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(status.load(), ZCE_CLIENT_CONNERR);
  uint8_t byte;
  EXPECT_LT(::read(fresh[1], &byte, 1), 0) << "a frame went to a descriptor opened after close";
  EXPECT_LT(::read(fresh[0], &byte, 1), 0) << "a frame went to a descriptor opened after close";
  ::close(fresh[0]);
  ::close(fresh[1]);
  zc_instance_rele(instance);
  done = true;
}

// A connection that breaks while it has a subscription (its writes fail:
// the server no longer reads) delivers no event after it: the events the
// server sends afterwards go nowhere.
TEST(StreamOwner, ADeadConnectionDeliversNoMoreEvents) {
  std::atomic<bool> broken{false};
  FakeServer server([&broken](int fd, const std::vector<uint8_t> &lookup) {
    FakeServer::write_all(fd, lookup_answer(qortest::id_of(lookup)));
    const std::vector<uint8_t> subscribe = FakeServer::next_frame(fd);
    if (subscribe.empty()) return;
    FakeServer::write_all(fd, qortest::frame(9, qortest::id_of(subscribe), 16, {0, 0, 0, 0}));
    ::shutdown(fd, SHUT_RD);  // the client's writes fail from now on
    while (!broken.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto event =
        qortest::event_frame({subscribe.end() - 8, subscribe.end()}, qortest::statechange_slot(10));
    for (int k = 0; k < 3; ++k) FakeServer::write_all(fd, event);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  qortest::Conn conn(server.address(), 5000);
  ASSERT_EQ(conn.status, ZCE_OK);
  zc_instance_t *master = nullptr;
  ASSERT_EQ(qor_Master__zav_lookup(*conn, B_FALSE, &master, 0), ZCE_OK);
  std::atomic<int> events{0};
  auto on_change = [](zc_instance_t *, qor_StateChange_t *event, struct timespec, void *arg) {
    static_cast<std::atomic<int> *>(arg)->fetch_add(1);
    qor_StateChange_free(event);
  };
  ASSERT_EQ(qor_Master_subscribe_statechange(master, on_change, &events), ZCE_OK);
  zc_instance_t *again = nullptr;
  for (int k = 0; k < 50 && zc_conn_lost(*conn) == 0; ++k) {
    EXPECT_EQ(qor_Master__zav_lookup(*conn, B_FALSE, &again, 0), ZCE_CLIENT_CONNERR);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(zc_conn_lost(*conn), 1);
  broken = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(events.load(), 0) << "a dead connection delivered events";
  void *arg = nullptr;
  qor_Master_unsubscribe_statechange(master, &arg);
  zc_instance_rele(master);
}

}  // namespace
