// The client's stream transport against servers that misbehave, run on a
// thread of this process, and the parse of addresses.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "daemon_process.hpp"
#include "fake_server.hpp"

namespace {

using qortest::FakeServer;
using qortest::frame;
using qortest::id_of;
using qortest::statechange_slot;
using Clock = std::chrono::steady_clock;

// ---- addresses --------------------------------------------------------------

struct AddressCase {
  const char *address;
  const char *error;  // a piece of the reason, or null when valid
};

// Good addresses are checked for syntax alone. Bad ones also go to zc_connect, which has to refuse
// them with ZCE_CLIENT_MISMATCH, a different status from the ZCE_CLIENT_CONNERR of a well-formed
// address where nobody listens.
TEST(Address, WellFormedOnesPassAndBadOnesSayWhy) {
  const AddressCase cases[] = {
      {"unix:/run/qor/qord.sock", nullptr},
      {"unix:relative.sock", nullptr},
      {"ssh://host", nullptr},
      {"ssh://admin@host.example:2222/run/qor/qord.sock", nullptr},
      {"ssh://[::1]:22", nullptr},
      {"ssh://host/path with space", nullptr},
      {"", "empty address"},
      {"unix:", "no socket path"},
      {"tcp://host:1", "unknown kind of address"},
      {"ssh://", "no host"},
      {"ssh://-oProxyCommand=evil", "bad host"},
      {"ssh://-l@host", "bad user"},
      {"ssh://host:", "no port"},
      {"ssh://host:0", "bad port"},
      {"ssh://host:65536", "bad port"},
      {"ssh://host:22x", "bad port"},
      {"ssh://ho;st", "bad host"},
      {"ssh://host/", "empty socket path"},
      {"ssh://[::1", "unterminated"},
  };
  for (const auto &c : cases) {
    // Starts empty so that the messages below print a valid string even when the check wrote no
    // reason.
    char why[256] = "";
    const int rc = zc_address_check(c.address, why, sizeof why);
    if (c.error == nullptr) {
      EXPECT_EQ(rc, 0) << c.address << ": " << why;
    } else {
      EXPECT_EQ(rc, -1) << c.address;
      EXPECT_NE(std::strstr(why, c.error), nullptr) << c.address << ": " << why;
      zc_conn_t *conn = nullptr;
      EXPECT_EQ(zc_connect(c.address, &conn), ZCE_CLIENT_MISMATCH) << c.address;
    }
  }
  // The path is the slash and 200 letters, 201 characters, while sun_path in a Linux sockaddr_un
  // has room for 108 bytes.
  const std::string long_path = "unix:/" + std::string(200, 'x');
  char why[256];
  EXPECT_EQ(zc_address_check(long_path.c_str(), why, sizeof why), -1);
  EXPECT_NE(std::strstr(why, "too long"), nullptr) << why;
}

TEST(Address, NobodyListeningIsAConnectionError) {
  qortest::TempDir dir;
  zc_conn_t *conn = nullptr;
  // Cleared first, so the ENOENT expected below cannot be left over from an earlier call.
  errno = 0;
  EXPECT_EQ(zc_connect(("unix:" + dir.file("none.sock")).c_str(), &conn), ZCE_CLIENT_CONNERR);
  EXPECT_EQ(errno, ENOENT);
}

// ---- servers that misbehave -----------------------------------------------

struct FaultCase {
  const char *name;
  // Gets the connection's descriptor and the first frame the client sent; later frames the script
  // has to read itself.
  FakeServer::Script script;
};

// Every way the server can fail a call ends it, and every later one, with
// ZCE_CLIENT_CONNERR, quickly.
TEST(StreamTransport, AServerThatFailsACallEndsTheConnection) {
  const FaultCase cases[] = {
      {"closes mid-call", [](int, const std::vector<uint8_t> &) {}},
      {"sends half a frame and closes",
       [](int fd, const std::vector<uint8_t> &f) {
         // Announces 30 bytes but sends just two of the id's four, so the client is left in the
         // middle of a header.
         FakeServer::write_all(fd, {30, 0, 0, 0, f[4], f[5]});
       }},
      {"sends garbage (a length below the header)",
       [](int fd, const std::vector<uint8_t> &f) {
         // The length counts what follows it, and the id and operation alone take 5 bytes, so 2 is
         // impossible.
         FakeServer::write_all(fd, frame(2, id_of(f), 16, {0, 0, 0, 0}));
         FakeServer::drain(fd);
       }},
      {"announces an event of 4 GiB",
       [](int fd, const std::vector<uint8_t> &) {
         // Four payload bytes follow the huge length. The client has to give up on the length
         // itself, as waiting for the rest would last until the call's timeout.
         FakeServer::write_all(fd, frame(0xfffffff0u, 0, 17, {0, 0, 0, 0}));
         FakeServer::drain(fd);
       }},
      {"sends an unknown operation",
       [](int fd, const std::vector<uint8_t> &f) {
         // Length 5 is right for an id and an operation without payload, which leaves 99 as the
         // one thing wrong.
         FakeServer::write_all(fd, frame(5, id_of(f), 99, {}));
         FakeServer::drain(fd);
       }},
      {"answers with a status outside the table",
       [](int fd, const std::vector<uint8_t> &f) {
         // The status is little-endian: 0x39, 0x30 reads as 0x3039, or 12345.
         FakeServer::write_all(fd, frame(9, id_of(f), 16, {0x39, 0x30, 0, 0}));
         FakeServer::drain(fd);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(c.script);
    qortest::Conn conn(server.address(), 5000);
    ASSERT_EQ(conn.status, ZCE_OK);
    const auto start = Clock::now();
    zc_instance_t *master = nullptr;
    EXPECT_EQ(qor_Master__zav_lookup(*conn, B_FALSE, &master, 0), ZCE_CLIENT_CONNERR);
    EXPECT_EQ(master, nullptr);
    // The script dealt with one request only; this second call checks that the connection stays
    // failed and does not recover.
    EXPECT_EQ(qor_Master__zav_lookup(*conn, B_FALSE, &master, 0), ZCE_CLIENT_CONNERR);
    // Both calls together must take less than the 5000 ms timeout of a single one, so a failure
    // noticed merely by timing out would not pass.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  }
}

TEST(StreamTransport, ACallWithoutAnswerTimesOut) {
  // Reads without answering and keeps the connection open, so the timeout is what ends the call.
  FakeServer server([](int fd, const std::vector<uint8_t> &) { FakeServer::drain(fd); });
  qortest::Conn conn(server.address(), 200);
  ASSERT_EQ(conn.status, ZCE_OK);
  const auto start = Clock::now();
  zc_instance_t *master = nullptr;
  EXPECT_EQ(qor_Master__zav_lookup(*conn, B_FALSE, &master, 0), ZCE_CLIENT_CONNERR);
  const auto waited = Clock::now() - start;
  // The lower bound shows that the call really waited; it allows 10 ms less than the 200 ms
  // timeout.
  EXPECT_GE(waited, std::chrono::milliseconds(190));
  EXPECT_LT(waited, std::chrono::seconds(3));
}

// An answer nobody waits for (its call timed out) is dropped; an answer to
// a live call is matched by its id, not by its order.
TEST(StreamTransport, AnswersAreMatchedById) {
  FakeServer server([](int fd, const std::vector<uint8_t> &f) {
    // A stray answer first, then a lookup answer for the real id: object 7,
    // version 1.0, derives.
    FakeServer::write_all(fd, frame(9, id_of(f) + 1000, 16, {0, 0, 0, 0}));
    // Length 26 is 5 for id and operation, 4 for the status and 17 for the lookup's result. The
    // stray answer also has status 0 but lacks those 17 bytes, so taking it by order would leave
    // the call without an object.
    FakeServer::write_all(fd, frame(9 + 17, id_of(f), 16, {0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0,
                                                           0, 1, 0, 0, 0, 0, 0, 0, 0, 1}));
    FakeServer::drain(fd);
  });
  qortest::Conn conn(server.address(), 5000);
  ASSERT_EQ(conn.status, ZCE_OK);
  zc_instance_t *master = nullptr;
  EXPECT_EQ(qor_Master__zav_lookup(*conn, B_FALSE, &master, 0), ZCE_OK);
  zc_instance_rele(master);
}

// An answer over the largest reply a call accepts fails that call with
// ZCE_CLIENT_NOMEM, unread; the connection goes on with the next answer.
TEST(StreamTransport, AnAnswerOverTheReplyLimitFailsItsCallOnly) {
  FakeServer server([](int fd, const std::vector<uint8_t> &first) {
    // The status is OK, so size is the one reason to fail: the frame's length is 5 + 4100 = 4105,
    // against a limit of 1024.
    std::vector<uint8_t> big(4 + 4096, 0);  // status OK, then 4 KiB
    FakeServer::write_all(fd, frame(static_cast<uint32_t>(5 + big.size()), id_of(first), 16, big));
    std::vector<uint8_t> second(ZS_FRAME_HEADER);
    if (!FakeServer::read_all(fd, second.data(), second.size())) return;
    // The length leaves out its own 4 bytes, hence the 4 added. Its low two bytes are enough for a
    // request under 64 KiB: 0x2c, 0x01 gives 300, a frame of 304 bytes.
    second.resize(4 + (second[0] | second[1] << 8));
    if (!FakeServer::read_all(fd, second.data() + ZS_FRAME_HEADER, second.size() - ZS_FRAME_HEADER))
      return;
    FakeServer::write_all(fd, frame(9 + 17, id_of(second), 16, {0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0,
                                                                0, 1, 0, 0, 0, 0, 0, 0, 0, 1}));
    FakeServer::drain(fd);
  });
  // Returns the previous limit, which is put back at the end so that later tests do not run with
  // 1024.
  const size_t before = zc_set_max_reply_size(1024);
  qortest::Conn conn(server.address(), 5000);
  ASSERT_EQ(conn.status, ZCE_OK);
  zc_instance_t *master = nullptr;
  EXPECT_EQ(qor_Master__zav_lookup(*conn, B_FALSE, &master, 0), ZCE_CLIENT_NOMEM);
  // Succeeds only if the client skipped exactly the oversized payload; otherwise it would take
  // leftover zeros for the next header.
  EXPECT_EQ(qor_Master__zav_lookup(*conn, B_FALSE, &master, 0), ZCE_OK);
  zc_instance_rele(master);
  zc_set_max_reply_size(before);
}

// A server that floods a client whose handler is stuck: the client holds a
// bounded number of events, not everything the server sends.
TEST(StreamTransport, AFloodOfEventsIsBounded) {
  constexpr int kEvents = 120;  // of 1 MiB each, against a 64 MiB queue
  // Declared before the server, whose script uses it by reference, so it is destroyed after it.
  const std::vector<uint8_t> slot = statechange_slot(1u << 20);
  FakeServer server([&](int fd, const std::vector<uint8_t> &lookup) {
    FakeServer::write_all(fd, frame(9 + 17, id_of(lookup), 16, {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0,
                                                                0, 1, 0, 0, 0, 0, 0, 0, 0, 1}));
    std::vector<uint8_t> subscribe(ZS_FRAME_HEADER);
    if (!FakeServer::read_all(fd, subscribe.data(), subscribe.size())) return;
    subscribe.resize(4 + (subscribe[0] | subscribe[1] << 8));
    if (!FakeServer::read_all(fd, subscribe.data() + ZS_FRAME_HEADER,
                              subscribe.size() - ZS_FRAME_HEADER))
      return;
    FakeServer::write_all(fd, frame(9, id_of(subscribe), 16, {0, 0, 0, 0}));
    // The last 8 bytes of the subscribe request hold the client's subscription number, and the
    // event has to carry them to reach its handler.
    const std::vector<uint8_t> event =
        qortest::event_frame({subscribe.end() - 8, subscribe.end()}, slot);
    for (int k = 0; k < kEvents; ++k) FakeServer::write_all(fd, event);
    FakeServer::drain(fd);
  });
  qortest::Conn conn(server.address(), 10000);
  ASSERT_EQ(conn.status, ZCE_OK);
  zc_instance_t *master = nullptr;
  ASSERT_EQ(qor_Master__zav_lookup(*conn, B_FALSE, &master, 0), ZCE_OK);
  // Shared by the handler and the test's thread; mu guards both open and calls.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int calls = 0;
  } gate;
  // Captures nothing, so it can be passed as a plain function pointer; the gate comes in through
  // arg. The handler owns the event and frees it.
  auto on_change = [](zc_instance_t *, qor_StateChange_t *event, struct timespec, void *arg) {
    auto *g = static_cast<Gate *>(arg);
    std::unique_lock lock(g->mu);
    g->calls++;
    // Waiting releases mu, which lets the test open the gate. Once open is true, later calls pass
    // straight through.
    g->cv.wait(lock, [g] { return g->open; });  // stuck until the flood is over
    qor_StateChange_free(event);
  };
  ASSERT_EQ(qor_Master_subscribe_statechange(master, on_change, &gate), ZCE_OK);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the flood arrives meanwhile
  {
    std::lock_guard lock(gate.mu);
    gate.open = true;
  }
  gate.cv.notify_all();
  // Gives the events still queued time to reach the handler before they are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  void *arg;
  // Comes before gate goes out of scope, because the subscription holds a pointer to it.
  EXPECT_EQ(qor_Master_unsubscribe_statechange(master, &arg), ZCE_OK);
  zc_instance_rele(master);
  std::lock_guard lock(gate.mu);
  // Without this, a client that delivered nothing would pass the upper bound.
  EXPECT_GE(gate.calls, 1);
  // A 64 MiB queue holds at most 64 events of 1 MiB, and one more sits in the stuck handler: 65,
  // with one to spare. An unbounded client could reach 120.
  EXPECT_LE(gate.calls, 66) << "more events held than the queue's bound";
}

}  // namespace
