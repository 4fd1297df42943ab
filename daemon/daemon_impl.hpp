// The daemon's insides, shared by its parts: the main thread that accepts
// connections and handles signals (accept.cpp), the shards' event loops that
// read, run and answer requests (shard.cpp), and a connection's output queue
// and session callbacks (session.cpp).
//
// The main thread accepts connections; each connection then belongs to one
// of a few shards, a thread with an event loop of its own that reads the
// connection's requests, runs them there and then (no hand-over to another
// thread: a small call costs one wake-up on this side) and writes what does
// not go out at once. A request's answer, and any event a handler emits, is
// written straight from the thread that makes it while nothing else is
// queued for that peer.
//
// Locks: a connection's out_mu is a leaf. Charges take no lock. Handlers run
// with no lock held.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "access_control.hpp"
#include "charges.hpp"
#include "daemon.hpp"
#include "descriptors.hpp"
#include "request_metrics.hpp"

namespace qord {

// Epoll tokens below this are the daemon's own descriptors.
inline constexpr uint64_t kFirstConnection = 1024;
inline constexpr uint64_t kSignalToken = 1;
inline constexpr uint64_t kWakeToken = 2;
inline constexpr uint64_t kStopToken = 3;
inline constexpr uint64_t kListenerToken = 16;  // + index
inline constexpr std::size_t kReadChunk = 64 * 1024;
// Output queued past this stops reading requests until the peer catches up.
inline constexpr std::size_t kOutputHighWater = 1u << 20;
// Requests of one connection run in a row before the shard's others get a turn.
inline constexpr int kRequestsPerTurn = 16;
inline constexpr int kShards = 4;

int wake_descriptor();
void wake(int fd);
std::string os_error(const std::string &what);

struct Daemon::Impl {
  struct Shard;

  // Frames queued for a peer, each holding the charge of its unsent bytes.
  struct Output {
    std::vector<uint8_t> bytes;
    std::size_t sent = 0;
    Charge charge;
  };

  struct Conn {
    Conn(Impl *d, uint64_t i, int f, const Peer &p, std::shared_ptr<const qoraccess::Identity> w,
         Charge held_connection, const AccountRef &account);
    ~Conn();
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;

    Impl *daemon;
    uint64_t id;
    int fd;
    Peer peer;
    // Who the connection's requests run as: the kernel's word for the peer.
    std::shared_ptr<const qoraccess::Identity> identity;
    AccountRef account;
    Charge connection;  // one connection, against the uid's and the daemon's total
    Shard *shard = nullptr;
    zs_session_t *session = nullptr;

    // The shard's thread only.
    RequestBuffer in;
    unsigned long long skip = 0;  // bytes of a refused oversized frame still to come
    uint32_t watching = 0;        // epoll events registered
    // Since when part of a request has been held (none: no part is).
    std::optional<std::chrono::steady_clock::time_point> partial_since;

    std::atomic<bool> dead{false};

    Charge subscriptions;  // the session's charge callback only

    std::mutex out_mu;  // leaf lock
    std::deque<Output> out;
    Pool out_pool;  // this connection's queued bytes (limit queued_bytes_per_connection)
  };
  using ConnRef = std::shared_ptr<Conn>;

  // An event loop and the connections it serves.
  struct Shard {
    explicit Shard(Impl *d) : daemon(d) {}
    Impl *daemon;
    int epoll_fd = -1;
    int wake_fd = -1;
    std::thread thread;
    std::atomic<bool> stopping{false};

    // The shard's thread only.
    std::unordered_map<uint64_t, ConnRef> conns;
    std::unordered_set<uint64_t> waiting;  // whole requests wait: the connection's turn is over
    std::unordered_set<uint64_t> held;     // whole requests wait: a limit (until a wake-up)
    std::chrono::steady_clock::time_point next_sweep{};  // see cut_unfinished

    std::mutex mu;
    std::vector<ConnRef> arrivals;  // new connections for this shard
    std::vector<uint64_t> touched;  // connections another thread changed

    void touch(uint64_t id);
  };

  Impl(zs_server_t *s, const Limits &l, Log &g);
  ~Impl();

  zs_server_t *server;
  Limits limits;
  Log &log;
  Ledger ledger;
  RequestMetrics *metrics = nullptr;  // counts the requests when set
  std::function<void()> hangup;       // the listening thread only
  int epoll_fd = -1;                  // the main thread's: listeners and signals
  int signal_fd = -1;
  int stop_fd = -1;  // stop() from any thread
  struct Listener {
    int fd;
    std::string unlink_path;
  };
  std::vector<Listener> listeners;
  std::vector<std::unique_ptr<Shard>> shards;
  uint64_t next_id = kFirstConnection;
  SpareDescriptor spare;  // the listening thread's: see accept_from
  // Out of descriptors even for the spare: the listeners rest until then.
  std::chrono::steady_clock::time_point accepting_again{};
  bool accepting_paused = false;

  // ---- session.cpp: a connection's output and the session's callbacks ----
  static int send_entry(void *context, const iovec *pieces, int count, int event);
  static int charge_entry(void *context, int delta);
  int send(Conn &c, const iovec *pieces, int count, bool event);
  // Writes queued output; false when the connection broke.
  bool flush(Conn &c);
  // Marks the connection for closing by its shard.
  static void cut_off(Conn &c, std::unique_lock<std::mutex> &out_lock);

  // ---- shard.cpp: a shard's loop ----
  static void watch(Shard &shard, Conn &c, uint32_t events);
  static void close_conn(Shard &shard, uint64_t id);
  void adopt(Shard &shard, ConnRef c);
  bool read_from(Shard &shard, Conn &c);
  bool parse(Shard &shard, Conn &c);
  bool may_run(Conn &c, Charge *running);
  void request_done(Charge running);
  void refresh(Shard &shard, uint64_t id);
  void on_connection(Shard &shard, uint64_t id, uint32_t events);
  void on_wake(Shard &shard);
  static bool has_output(Shard &shard);
  void serve(Shard &shard);
  // Notes whether `c` holds part of a request; cuts off, once a second, the
  // connections that held one longer than limits.request_seconds.
  static void note_partial(Conn &c);
  void cut_unfinished(Shard &shard);

  // ---- accept.cpp: the main thread ----
  ConnRef admit(int fd, const Peer &peer, std::shared_ptr<const qoraccess::Identity> identity);
  void accept_from(int listener);
  // Listeners out of (true) or back in (false) the main loop's epoll set.
  void pause_accepting(bool pause);
  bool on_signal();
  void setup();
  void stop_listening();
  void stop_shards();
  void run();
};

}  // namespace qord
