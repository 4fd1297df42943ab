#include "daemon.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <deque>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "access_control.hpp"
#include "descriptors.hpp"

namespace qord {

// ---- log ------------------------------------------------------------------

Log::Log(std::string path) : path_(std::move(path)) {
  reopen();
}

Log::~Log() {
  if (file_ != nullptr && file_ != stderr) std::fclose(file_);
}

void Log::reopen() {
  std::lock_guard lock(mu_);
  if (path_.empty()) {
    file_ = stderr;
    return;
  }
  std::FILE *fresh = std::fopen(path_.c_str(), "ae");
  if (fresh == nullptr) return;  // keep the old one
  if (file_ != nullptr && file_ != stderr) std::fclose(file_);
  file_ = fresh;
}

void Log::line(const char *format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::lock_guard lock(mu_);
  if (file_ == nullptr) return;
  std::string note;
  const bool admitted = budget_.admit(text, LineBudget::Clock::now(), note);
  if (!note.empty()) std::fprintf(file_, "%s qord: %s\n", stamp, note.c_str());
  if (admitted) std::fprintf(file_, "%s qord: %s\n", stamp, text);
  std::fflush(file_);
}

// ---- sockets ------------------------------------------------------------

namespace {

std::string os_error(const std::string &what) {
  return what + ": " + std::strerror(errno);
}

}  // namespace

std::vector<int> inherited_listeners() {
  std::vector<int> fds;
  const char *pid = std::getenv("LISTEN_PID");
  const char *count = std::getenv("LISTEN_FDS");
  if (pid == nullptr || count == nullptr) return fds;
  if (std::strtol(pid, nullptr, 10) != static_cast<long>(::getpid())) return fds;
  const long n = std::strtol(count, nullptr, 10);
  for (long k = 0; k < n && k < 64; ++k) {
    const int fd = 3 + static_cast<int>(k);
    int listening = 0;
    socklen_t size = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0)
      throw StartError("inherited descriptor " + std::to_string(fd) + " is not a listening socket");
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    fds.push_back(fd);
  }
  // Not for our children.
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  return fds;
}

// ---- the daemon ---------------------------------------------------------
//
// The main thread accepts connections and handles signals; each connection
// then belongs to one of a few shards, a thread with an event loop of its
// own that reads the connection's requests, runs them there and then (no
// hand-over to another thread: a small call costs one wake-up on this side)
// and writes what does not go out at once. A request's answer, and any event
// a handler emits, is written straight from the thread that makes it while
// nothing else is queued for that peer.
//
// Locks: a connection's out_mu, then account_mu; both leaves otherwise.
// Handlers run with neither held.

namespace {

// What one uid holds now.
struct Account {
  std::size_t connections = 0;
  std::size_t requests = 0;
  std::size_t subscriptions = 0;
  std::size_t queued_bytes = 0;
  std::size_t request_bytes = 0;
};

// Epoll tokens below this are the daemon's own descriptors.
constexpr uint64_t kFirstConnection = 1024;
constexpr uint64_t kSignalToken = 1;
constexpr uint64_t kWakeToken = 2;
constexpr uint64_t kListenerToken = 16;  // + index
constexpr std::size_t kReadChunk = 64 * 1024;
// Output queued past this stops reading requests until the peer catches up.
constexpr std::size_t kOutputHighWater = 1u << 20;
// Requests of one connection run in a row before the shard's others get a turn.
constexpr int kRequestsPerTurn = 16;
constexpr int kShards = 4;

int wake_descriptor() {
  return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void wake(int fd) {
  const uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

}  // namespace

struct Daemon::Impl {
  struct Shard;

  struct Conn {
    Conn(Impl *d, uint64_t i, int f, const Peer &p, std::shared_ptr<const qoraccess::Identity> w)
        : daemon(d), id(i), fd(f), peer(p), identity(std::move(w)) {}
    ~Conn() {
      zs_session_destroy(session);  // first: no send or charge call follows
      ::close(fd);
      daemon->release_connection(*this);
    }
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;

    Impl *daemon;
    uint64_t id;
    int fd;
    Peer peer;
    // Who the connection's requests run as: the kernel's word for the peer.
    std::shared_ptr<const qoraccess::Identity> identity;
    Shard *shard = nullptr;
    zs_session_t *session = nullptr;

    // The shard's thread only.
    std::vector<uint8_t> in;
    std::size_t in_start = 0;
    unsigned long long skip = 0;  // bytes of a refused oversized frame still to come
    uint32_t watching = 0;        // epoll events registered

    std::atomic<bool> dead{false};

    std::mutex out_mu;  // leaf lock but for account_mu
    std::deque<std::vector<uint8_t>> out;
    std::size_t out_offset = 0;  // sent bytes of out.front()
    std::size_t out_bytes = 0;
    std::size_t subscriptions = 0;  // under daemon->account_mu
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

    std::mutex mu;
    std::vector<ConnRef> arrivals;  // new connections for this shard
    std::vector<uint64_t> touched;  // connections another thread changed

    void touch(uint64_t id) {
      {
        std::lock_guard lock(mu);
        touched.push_back(id);
      }
      wake(wake_fd);
    }
  };

  Impl(zs_server_t *s, const Limits &l, Log &g) : server(s), limits(l), log(g) {}

  zs_server_t *server;
  Limits limits;
  Log &log;
  std::function<void()> hangup;  // the listening thread only
  int epoll_fd = -1;             // the main thread's: listeners and signals
  int signal_fd = -1;
  struct Listener {
    int fd;
    std::string unlink_path;
  };
  std::vector<Listener> listeners;
  std::vector<std::unique_ptr<Shard>> shards;
  uint64_t next_id = kFirstConnection;

  SpareDescriptor spare;  // the listening thread's

  std::mutex account_mu;
  std::unordered_map<uid_t, Account> accounts;
  std::size_t connections_total = 0;

  // ---- accounting ------------------------------------------------------

  bool admit_connection(const Peer &peer) {
    std::lock_guard lock(account_mu);
    Account &account = accounts[peer.uid];
    if (account.connections >= limits.connections_per_uid) {
      log.line("uid %u: connection refused: %zu connections (limit connections_per_uid)",
               static_cast<unsigned>(peer.uid), account.connections);
      return false;
    }
    if (connections_total >= limits.connections_total) {
      log.line("uid %u: connection refused: %zu connections in all (limit connections_total)",
               static_cast<unsigned>(peer.uid), connections_total);
      return false;
    }
    account.connections++;
    connections_total++;
    return true;
  }

  void release_connection(Conn &c) {
    std::lock_guard lock(account_mu);
    Account &account = accounts[c.peer.uid];
    account.connections--;
    account.queued_bytes -= c.out_bytes;
    account.request_bytes -= c.in.size() - c.in_start;  // the rest is accounted already
    account.subscriptions -= c.subscriptions;
    connections_total--;
    if (account.connections == 0) accounts.erase(c.peer.uid);
  }

  // ---- the session's callbacks -------------------------------------------

  static int send_entry(void *context, const iovec *pieces, int count, int event) {
    auto *c = static_cast<Conn *>(context);
    return c->daemon->send(*c, pieces, count, event != 0);
  }

  static int charge_entry(void *context, int delta) {
    auto *c = static_cast<Conn *>(context);
    Impl *d = c->daemon;
    std::lock_guard lock(d->account_mu);
    Account &account = d->accounts[c->peer.uid];
    if (delta < 0) {
      account.subscriptions--;
      c->subscriptions--;
      return 0;
    }
    if (account.subscriptions >= d->limits.subscriptions_per_uid) {
      d->log.line("uid %u: subscription refused: %zu subscriptions (limit subscriptions_per_uid)",
                  static_cast<unsigned>(c->peer.uid), account.subscriptions);
      return -1;
    }
    account.subscriptions++;
    c->subscriptions++;
    return 0;
  }

  int send(Conn &c, const iovec *pieces, int count, bool event) {
    std::size_t total = 0;
    for (int k = 0; k < count; ++k) total += pieces[k].iov_len;
    std::unique_lock lock(c.out_mu);
    if (c.dead.load()) return -1;
    if (event) {
      std::lock_guard account_lock(account_mu);
      Account &account = accounts[c.peer.uid];
      if (c.out_bytes + total > limits.queued_bytes_per_connection ||
          account.queued_bytes + total > limits.queued_bytes_per_uid) {
        log.line(
            "uid %u pid %ld: connection cut off: it does not read its events "
            "(%zu bytes queued, limit queued_bytes_per_%s)",
            static_cast<unsigned>(c.peer.uid), static_cast<long>(c.peer.pid), c.out_bytes,
            c.out_bytes + total > limits.queued_bytes_per_connection ? "connection" : "uid");
        c.dead.store(true);
        lock.unlock();
        c.shard->touch(c.id);
        return -1;
      }
    }
    std::size_t sent = 0;
    if (c.out.empty()) {
      msghdr message{};
      message.msg_iov = const_cast<iovec *>(pieces);
      message.msg_iovlen = static_cast<std::size_t>(count);
      const ssize_t n = ::sendmsg(c.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent = static_cast<std::size_t>(n);
      if (sent == total) return 0;
    }
    try {
      std::vector<uint8_t> rest;
      rest.reserve(total - sent);
      std::size_t skip = sent;
      for (int k = 0; k < count; ++k) {
        const auto *bytes = static_cast<const uint8_t *>(pieces[k].iov_base);
        std::size_t len = pieces[k].iov_len;
        const std::size_t drop = std::min(skip, len);
        skip -= drop;
        rest.insert(rest.end(), bytes + drop, bytes + len);
      }
      const bool was_empty = c.out.empty();
      c.out.push_back(std::move(rest));
      c.out_bytes += total - sent;
      {
        std::lock_guard account_lock(account_mu);
        accounts[c.peer.uid].queued_bytes += total - sent;
      }
      lock.unlock();
      if (was_empty) c.shard->touch(c.id);  // the shard writes the rest when it can
      return 0;
    } catch (const std::bad_alloc &) {
      // Part of a frame may be out already: this stream cannot go on.
      c.dead.store(true);
      lock.unlock();
      c.shard->touch(c.id);
      return -1;
    }
  }

  // ---- a shard's loop ----------------------------------------------------------

  static void watch(Shard &shard, Conn &c, uint32_t events) {
    if (c.watching == events) return;
    epoll_event e{};
    e.events = events;
    e.data.u64 = c.id;
    ::epoll_ctl(shard.epoll_fd, EPOLL_CTL_MOD, c.fd, &e);
    c.watching = events;
  }

  static void close_conn(Shard &shard, uint64_t id) {
    auto found = shard.conns.find(id);
    if (found == shard.conns.end()) return;
    ConnRef c = found->second;
    shard.conns.erase(found);
    shard.waiting.erase(id);
    shard.held.erase(id);
    {
      std::lock_guard lock(c->out_mu);
      c->dead.store(true);
    }
    ::epoll_ctl(shard.epoll_fd, EPOLL_CTL_DEL, c->fd, nullptr);
    ::shutdown(c->fd, SHUT_RDWR);
    // The last reference ends the session and the socket.
  }

  void adopt(Shard &shard, ConnRef c) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = c->id;
    if (::epoll_ctl(shard.epoll_fd, EPOLL_CTL_ADD, c->fd, &e) != 0) {
      log.line("uid %u: connection dropped: out of resources", static_cast<unsigned>(c->peer.uid));
      return;  // c goes
    }
    c->watching = EPOLLIN;
    const uint64_t id = c->id;
    shard.conns.emplace(id, std::move(c));
  }

  // Reads what is there and runs the whole requests. False when the
  // connection is to be closed.
  bool read_from(Shard &shard, Conn &c) {
    uint8_t chunk[kReadChunk];
    const ssize_t n = ::read(c.fd, chunk, sizeof chunk);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    std::size_t got = static_cast<std::size_t>(n);
    const uint8_t *p = chunk;
    if (c.skip > 0) {  // the rest of a refused frame
      const std::size_t drop = static_cast<std::size_t>(std::min<unsigned long long>(c.skip, got));
      c.skip -= drop;
      p += drop;
      got -= drop;
    }
    if (got > 0) {
      {
        std::lock_guard lock(account_mu);
        Account &account = accounts[c.peer.uid];
        if (account.request_bytes + got > limits.request_bytes_per_uid) {
          log.line(
              "uid %u pid %ld: connection cut off: %zu bytes of requests held "
              "(limit request_bytes_per_uid)",
              static_cast<unsigned>(c.peer.uid), static_cast<long>(c.peer.pid),
              account.request_bytes);
          return false;
        }
        account.request_bytes += got;
      }
      c.in.insert(c.in.end(), p, p + got);
    }
    return parse(shard, c);
  }

  // Runs the whole requests buffered, as far as the limits and the
  // connection's turn let it. False when the connection is to be closed.
  bool parse(Shard &shard, Conn &c) {
    for (int turn = 0; c.in.size() - c.in_start >= ZS_FRAME_HEADER && !c.dead.load();) {
      const uint8_t *frame = c.in.data() + c.in_start;
      const std::size_t have = c.in.size() - c.in_start;
      uint32_t id = 0;
      const long long size = zs_frame_size(frame, have, &id);
      if (size < 0) {
        log.line("uid %u pid %ld: connection cut off: garbled frame",
                 static_cast<unsigned>(c.peer.uid), static_cast<long>(c.peer.pid));
        return false;
      }
      if (static_cast<unsigned long long>(size) > ZS_FRAME_MAX + 4ull) {
        log.line("uid %u pid %ld: request of %lld bytes refused (at most %u)",
                 static_cast<unsigned>(c.peer.uid), static_cast<long>(c.peer.pid), size,
                 ZS_FRAME_MAX);
        zs_session_refuse(c.session, id, ZCE_SERVER_ILLEGAL);
        c.skip = static_cast<unsigned long long>(size) - have;
        consume(c, have);
        continue;
      }
      if (have < static_cast<std::size_t>(size)) break;
      if (turn == kRequestsPerTurn) {
        shard.waiting.insert(c.id);  // goes on once the shard's other connections had a turn
        break;
      }
      if (!may_run(c)) {
        shard.held.insert(c.id);  // looked at again when a request ends or output drains
        break;
      }
      turn++;
      bool ok;
      {
        qormgr::CallerScope caller(c.identity);
        ok = zs_session_handle(c.session, frame, static_cast<std::size_t>(size)) == 0;
      }
      c.in_start += static_cast<std::size_t>(size);
      request_done(c, static_cast<std::size_t>(size));
      if (!ok) {
        log.line("uid %u pid %ld: connection cut off: a frame that is no request",
                 static_cast<unsigned>(c.peer.uid), static_cast<long>(c.peer.pid));
        return false;
      }
    }
    // Keep the buffer small: drop what was consumed.
    if (c.in_start > 0 && (c.in_start == c.in.size() || c.in_start > kReadChunk)) {
      c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(c.in_start));
      c.in_start = 0;
    }
    return true;
  }

  void consume(Conn &c, std::size_t bytes) {
    c.in_start += bytes;
    std::lock_guard lock(account_mu);
    accounts[c.peer.uid].request_bytes -= bytes;
  }

  // A request may run now: the peer's limits and its unread output.
  bool may_run(Conn &c) {
    if (c.shard->stopping.load()) return false;
    {
      std::lock_guard lock(c.out_mu);
      if (c.out_bytes > kOutputHighWater) return false;
    }
    std::lock_guard lock(account_mu);
    Account &account = accounts[c.peer.uid];
    if (account.requests >= limits.requests_per_uid) return false;
    account.requests++;
    return true;
  }

  void request_done(Conn &c, std::size_t bytes) {
    bool was_full;
    {
      std::lock_guard lock(account_mu);
      Account &account = accounts[c.peer.uid];
      was_full = account.requests >= limits.requests_per_uid;
      account.requests--;
      account.request_bytes -= bytes;
    }
    if (was_full)  // the uid's requests held in any shard may run
      for (auto &shard : shards) wake(shard->wake_fd);
  }

  // Writes queued output; false when the connection broke.
  bool flush(Conn &c) {
    std::lock_guard lock(c.out_mu);
    while (!c.out.empty()) {
      auto &front = c.out.front();
      const ssize_t n = ::send(c.fd, front.data() + c.out_offset, front.size() - c.out_offset,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      const auto sent = static_cast<std::size_t>(n);
      c.out_offset += sent;
      c.out_bytes -= sent;
      {
        std::lock_guard account_lock(account_mu);
        accounts[c.peer.uid].queued_bytes -= sent;
      }
      if (c.out_offset == front.size()) {
        c.out.pop_front();
        c.out_offset = 0;
      }
    }
    return true;
  }

  // Runs what is buffered, brings the epoll interest up to date, or closes.
  void refresh(Shard &shard, uint64_t id) {
    auto found = shard.conns.find(id);
    if (found == shard.conns.end()) return;
    ConnRef keep = found->second;
    Conn &c = *keep;
    if (c.dead.load()) return close_conn(shard, id);
    shard.waiting.erase(id);
    shard.held.erase(id);
    const bool stopping = shard.stopping.load();
    if (!stopping && !parse(shard, c)) return close_conn(shard, id);
    if (c.dead.load()) return close_conn(shard, id);
    bool output;
    bool backed_up;
    {
      std::lock_guard lock(c.out_mu);
      output = !c.out.empty();
      backed_up = c.out_bytes > kOutputHighWater;
    }
    // No more reading while a whole request waits.
    const bool held = shard.waiting.count(id) != 0 || shard.held.count(id) != 0;
    uint32_t events = 0;
    if (!stopping && !backed_up && !held) events |= EPOLLIN;
    if (output) events |= EPOLLOUT;
    watch(shard, c, events);
  }

  void on_connection(Shard &shard, uint64_t id, uint32_t events) {
    auto found = shard.conns.find(id);
    if (found == shard.conns.end()) return;
    ConnRef c = found->second;
    if ((events & EPOLLOUT) != 0 && !flush(*c)) return close_conn(shard, id);
    if ((events & EPOLLIN) != 0 && !read_from(shard, *c)) return close_conn(shard, id);
    if ((events & (EPOLLHUP | EPOLLERR)) != 0 && (events & EPOLLIN) == 0)
      return close_conn(shard, id);
    refresh(shard, id);
  }

  void on_wake(Shard &shard) {
    uint64_t count;
    (void)!::read(shard.wake_fd, &count, sizeof count);
    std::vector<ConnRef> arrivals;
    std::vector<uint64_t> ids;
    {
      std::lock_guard lock(shard.mu);
      arrivals.swap(shard.arrivals);
      ids.swap(shard.touched);
    }
    for (auto &c : arrivals) adopt(shard, std::move(c));
    for (uint64_t id : ids) refresh(shard, id);
    // Whatever woke us, a request may have ended: the held try again.
    std::vector<uint64_t> held(shard.held.begin(), shard.held.end());
    for (uint64_t id : held) refresh(shard, id);
  }

  bool has_output(Shard &shard) {
    for (auto &[id, c] : shard.conns) {
      std::lock_guard lock(c->out_mu);
      if (!c->out.empty()) return true;
    }
    return false;
  }

  void serve(Shard &shard) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point give_up{};
    bool stopping = false;
    epoll_event events[64];
    for (;;) {
      if (!stopping && shard.stopping.load()) {
        // Requests received and running finish; answers get two seconds.
        stopping = true;
        give_up = Clock::now() + std::chrono::seconds(2);
        std::vector<uint64_t> ids;
        for (auto &[id, c] : shard.conns) ids.push_back(id);
        for (uint64_t id : ids) refresh(shard, id);
      }
      if (stopping && (!has_output(shard) || Clock::now() > give_up)) break;
      // Connections whose turn ended go on once the others had theirs.
      const int timeout = stopping ? 20 : shard.waiting.empty() ? -1 : 0;
      const int n = ::epoll_wait(shard.epoll_fd, events, 64, timeout);
      if (n < 0 && errno != EINTR) {
        log.line("epoll_wait: %s", std::strerror(errno));
        break;
      }
      for (int k = 0; k < n; ++k) {
        if (events[k].data.u64 == kWakeToken)
          on_wake(shard);
        else
          on_connection(shard, events[k].data.u64, events[k].events);
      }
      if (!stopping && !shard.waiting.empty()) {
        // The others had their turn: those whose turn was over go on.
        std::vector<uint64_t> ids(shard.waiting.begin(), shard.waiting.end());
        for (uint64_t id : ids) refresh(shard, id);
      }
    }
    std::vector<uint64_t> ids;
    for (auto &[id, c] : shard.conns) ids.push_back(id);
    for (uint64_t id : ids) close_conn(shard, id);
    // Connections passed to it meanwhile are closed with it.
    std::lock_guard lock(shard.mu);
    shard.arrivals.clear();
  }

  // ---- the main thread -----------------------------------------------------------

  void accept_from(int listener) {
    for (int round = 0; round < 64; ++round) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE) {
          // Rather than spin on a listener that stays readable: the waiting
          // connection is taken and closed.
          const bool dropped = spare.drop_one(listener);
          log.line("accept: out of descriptors (%s): a connection was closed unserved",
                   std::strerror(errno == 0 ? EMFILE : errno));
          if (dropped) continue;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
                   errno != ECONNABORTED) {
          log.line("accept: %s", std::strerror(errno));
        }
        return;
      }
      ucred cred{};
      socklen_t size = sizeof cred;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
        log.line("connection without credentials dropped: %s", std::strerror(errno));
        ::close(fd);
        continue;
      }
      Peer peer{cred.pid, cred.uid, cred.gid};
      std::shared_ptr<const qoraccess::Identity> identity;
      try {
        identity = std::make_shared<const qoraccess::Identity>(qoraccess::peer_identity(fd));
      } catch (const std::exception &error) {
        log.line("uid %u: connection dropped: %s", static_cast<unsigned>(peer.uid), error.what());
        ::close(fd);
        continue;
      }
      if (!admit_connection(peer)) {
        ::close(fd);
        continue;
      }
      ConnRef c;
      try {
        c = std::make_shared<Conn>(this, next_id++, fd, peer, std::move(identity));
      } catch (const std::bad_alloc &) {
        ::close(fd);
        std::lock_guard lock(account_mu);
        accounts[peer.uid].connections--;
        connections_total--;
        continue;
      }
      Shard &shard = *shards[c->id % shards.size()];
      c->shard = &shard;
      c->session = zs_session_create(server, &Impl::send_entry, &Impl::charge_entry, c.get());
      if (c->session == nullptr) {
        log.line("uid %u: connection dropped: out of resources", static_cast<unsigned>(peer.uid));
        continue;  // c goes
      }
      try {
        std::lock_guard lock(shard.mu);
        shard.arrivals.push_back(std::move(c));
      } catch (const std::bad_alloc &) {
        continue;
      }
      wake(shard.wake_fd);
    }
  }

  // Returns true to stop.
  bool on_signal() {
    signalfd_siginfo info{};
    bool stop = false;
    while (::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo == SIGHUP) {
        log.reopen();
        log.line("log reopened");
        if (hangup) hangup();
      } else {
        log.line("stopping on signal %u", info.ssi_signo);
        stop = true;
      }
    }
    return stop;
  }

  void setup() {
    epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGHUP);
    signal_fd = ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    if (epoll_fd < 0 || signal_fd < 0) throw StartError(os_error("event loop"));
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = kSignalToken;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, signal_fd, &e);
    for (std::size_t k = 0; k < listeners.size(); ++k) {
      e.data.u64 = kListenerToken + k;
      ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listeners[k].fd, &e);
    }
    for (int k = 0; k < kShards; ++k) {
      auto shard = std::make_unique<Shard>(this);
      shard->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
      shard->wake_fd = wake_descriptor();
      if (shard->epoll_fd < 0 || shard->wake_fd < 0) throw StartError(os_error("event loop"));
      e.data.u64 = kWakeToken;
      ::epoll_ctl(shard->epoll_fd, EPOLL_CTL_ADD, shard->wake_fd, &e);
      shards.push_back(std::move(shard));
    }
    for (auto &shard : shards) shard->thread = std::thread([this, s = shard.get()] { serve(*s); });
  }

  void stop_listening() {
    for (auto &listener : listeners) {
      if (epoll_fd >= 0) ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, listener.fd, nullptr);
      ::close(listener.fd);
      if (!listener.unlink_path.empty()) ::unlink(listener.unlink_path.c_str());
    }
    listeners.clear();
  }

  void stop_shards() {
    for (auto &shard : shards) {
      shard->stopping.store(true);
      if (shard->wake_fd >= 0) wake(shard->wake_fd);
    }
    for (auto &shard : shards)
      if (shard->thread.joinable()) shard->thread.join();
  }

  void run() {
    setup();
    log.line("serving %zu socket(s)", listeners.size());
    epoll_event events[16];
    for (bool stop = false; !stop;) {
      const int n = ::epoll_wait(epoll_fd, events, 16, -1);
      if (n < 0 && errno != EINTR) {
        log.line("epoll_wait: %s", std::strerror(errno));
        break;
      }
      for (int k = 0; k < n; ++k) {
        const uint64_t token = events[k].data.u64;
        if (token == kSignalToken)
          stop = on_signal() || stop;
        else if (token >= kListenerToken && token - kListenerToken < listeners.size())
          accept_from(listeners[token - kListenerToken].fd);
      }
    }
    stop_listening();
    stop_shards();
    log.line("stopped");
  }

  ~Impl() {
    stop_listening();
    stop_shards();  // in case run() did not get to it
    for (auto &shard : shards)
      for (int fd : {shard->epoll_fd, shard->wake_fd})
        if (fd >= 0) ::close(fd);
    for (int fd : {epoll_fd, signal_fd})
      if (fd >= 0) ::close(fd);
  }
};

Daemon::Daemon(zs_server_t *server, const Limits &limits, Log &log)
    : impl_(std::make_unique<Impl>(server, limits, log)) {}

Daemon::~Daemon() = default;

void Daemon::add_listener(int fd, const std::string &unlink_path) {
  impl_->listeners.push_back({fd, unlink_path});
}

void Daemon::on_hangup(std::function<void()> reload) {
  impl_->hangup = std::move(reload);
}

void Daemon::run() {
  impl_->run();
}

}  // namespace qord
