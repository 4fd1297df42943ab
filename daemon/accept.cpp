// The daemon's main thread: accepts connections, charges them to their
// peer's uid and hands them to a shard; handles signals; starts and stops
// the shards.
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "daemon_impl.hpp"

namespace qord {
namespace {

// Each limit goes to the slot numbered by its Resource, the same index Account::operator[] uses. A
// kind without a set() line keeps the limit 0, and a pool with that limit turns down any take of
// one or more.
Ledger::Limits ledger_limits(const Limits &limits) {
  Ledger::Limits out;
  auto set = [&out](Resource r, std::size_t v) { out.per_uid[static_cast<std::size_t>(r)] = v; };
  set(Resource::kConnections, limits.connections_per_uid);
  set(Resource::kRequests, limits.requests_per_uid);
  set(Resource::kSubscriptions, limits.subscriptions_per_uid);
  set(Resource::kQueuedBytes, limits.queued_bytes_per_uid);
  set(Resource::kRequestBytes, limits.request_bytes_per_uid);
  out.connections_total = limits.connections_total;
  out.request_bytes_total = limits.request_bytes_total;
  out.queued_bytes_total = limits.queued_bytes_total;
  return out;
}

// Tells the peer why it is not served (a fresh socket takes the short frame
// at once), then closes.
void refuse(int fd, const char *why) {
  uint8_t frame[256];
  const std::size_t size = zs_refusal_frame(why, frame, sizeof frame);
  // MSG_DONTWAIT keeps a peer that does not read from holding up the main thread. The result is
  // dropped because the socket is closed next either way.
  if (size > 0) (void)!::send(fd, frame, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd);
}

}  // namespace

// stop_fd is made here and not in setup(), so stop() has a descriptor to wake as soon as the
// Daemon exists.
Daemon::Impl::Impl(zs_server_t *s, const Limits &l, Log &g)
    : server(s), limits(l), log(g), ledger(ledger_limits(l)), stop_fd(wake_descriptor()) {
  if (stop_fd < 0) throw StartError(os_error("event loop"));
}

// The threads are joined before any descriptor is closed, since they still use them. This also
// covers a setup() that threw half way: a thread never started is not joinable, and a descriptor
// still at -1 is skipped.
Daemon::Impl::~Impl() {
  stop_listening();
  stop_shards();  // in case run() did not get to it
  for (auto &shard : shards)
    for (int fd : {shard->epoll_fd, shard->wake_fd})
      if (fd >= 0) ::close(fd);
  for (int fd : {epoll_fd, signal_fd, stop_fd})
    if (fd >= 0) ::close(fd);
}

// A connection charged to its peer's uid, or null (and `fd` closed) when a
// limit or the resources say no.
Daemon::Impl::ConnRef Daemon::Impl::admit(int fd, const Peer &peer,
                                          std::shared_ptr<const qoraccess::Identity> identity) {
  ConnRef c;
  try {
    AccountRef account = ledger.account(peer.uid);
    // The charge is a local until it moves into the Conn, so a return or an exception before that
    // gives the connection back to both pools.
    Charge connection(account, Resource::kConnections, &ledger.connections_total());
    const Pool *over = nullptr;
    if (!connection.grow(1, &over)) {
      // The log line names the uid first; the peer is told whose limit it is.
      char why[128], told[160];
      // grow() leaves in `over` the pool that refused. With a per-uid limit of 10 all in use, the
      // log says "10 connections (limit connections_per_uid)" and the peer reads the same after
      // "uid 1000 holds".
      if (over == &ledger.connections_total()) {
        std::snprintf(why, sizeof why, "%zu connections in all (limit connections_total)",
                      over->held());
        std::snprintf(told, sizeof told, "%s", why);
      } else {
        std::snprintf(why, sizeof why, "%zu connections (limit connections_per_uid)", over->held());
        std::snprintf(told, sizeof told, "uid %u holds %s", static_cast<unsigned>(peer.uid), why);
      }
      log.line("uid %u: connection refused: %s", static_cast<unsigned>(peer.uid), why);
      refuse(fd, told);
      return nullptr;
    }
    c = std::make_shared<Conn>(this, next_id++, fd, peer, std::move(identity),
                               std::move(connection), account);
  } catch (const std::bad_alloc &) {
    ::close(fd);
    return nullptr;
  }
  // The session gets a bare pointer, which does not keep the Conn alive, so the Conn must outlast
  // every callback made through it.
  c->session = zs_session_create(server, &Impl::send_entry, &Impl::charge_entry, c.get());
  if (c->session == nullptr) {
    log.line("uid %u: connection dropped: out of resources", static_cast<unsigned>(peer.uid));
    return nullptr;  // c goes, and closes fd
  }
  return c;
}

// Takes at most 64 connections a call, so that a busy listener cannot keep the main loop from
// signals and the other listeners. The listeners are watched level-triggered: whatever is still
// waiting makes the next epoll_wait() report them again.
void Daemon::Impl::accept_from(int listener) {
  for (int round = 0; round < 64; ++round) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) {
        // Rather than spin on a listener that stays readable: the waiting
        // connection is taken and closed.
        const int error = errno;
        const bool dropped = spare.drop_one(listener);
        log.line("accept: out of descriptors (%s): a connection was closed unserved",
                 std::strerror(error));
        if (dropped) continue;
        pause_accepting(true);  // not even the spare: try again in a while
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
                 errno != ECONNABORTED) {
        log.line("accept: %s", std::strerror(errno));
      }
      return;
    }
    ucred cred{};
    socklen_t size = sizeof cred;
    // The kernel recorded these credentials when the peer connected, so the uid charged is not
    // merely one the peer claims.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
      log.line("connection without credentials dropped: %s", std::strerror(errno));
      ::close(fd);
      continue;
    }
    // The identity (names of the account and its groups) is looked up by
    // the shard.
    ConnRef c = admit(fd, Peer{cred.pid, cred.uid, cred.gid}, nullptr);
    if (c == nullptr) continue;
    // The id picks the shard round-robin: with 4 shards, id 9 goes to shard 1. The reference is
    // taken and c->shard set before the push, because the push empties `c` and the shard's thread
    // may take the connection once the lock is free.
    Shard &shard = *shards[c->id % shards.size()];
    c->shard = &shard;
    try {
      std::lock_guard lock(shard.mu);
      shard.arrivals.push_back(std::move(c));
    } catch (const std::bad_alloc &) {
      continue;
    }
    // The lock ended with the try block, so the woken thread does not find it held by this one.
    wake(shard.wake_fd);
  }
}

// Returns true to stop.
bool Daemon::Impl::on_signal() {
  signalfd_siginfo info{};
  bool stop = false;
  // Reads until the non-blocking descriptor is empty, so a SIGHUP and a SIGTERM that arrived
  // together are both handled in one call.
  while (::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo == SIGHUP) {
      log.reopen();
      log.line("log reopened");
      // Runs on the main thread: no connection is accepted until it returns.
      if (hangup) hangup();
    } else {
      log.line("stopping on signal %u", info.ssi_signo);
      stop = true;
    }
  }
  return stop;
}

void Daemon::Impl::setup() {
  epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGHUP);
  // A signalfd yields only signals that are blocked, and nothing here blocks them: that must be
  // done before the shards' threads start, as they inherit the mask.
  signal_fd = ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
  if (epoll_fd < 0 || signal_fd < 0) throw StartError(os_error("event loop"));
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = kSignalToken;
  ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, signal_fd, &e);
  e.data.u64 = kStopToken;
  ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, stop_fd, &e);
  for (std::size_t k = 0; k < listeners.size(); ++k) {
    // run() subtracts kListenerToken to get the index back, so `listeners` must not change order
    // or shrink while the loop runs.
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
  // Threads start only once every shard has its descriptors. The bare pointer stays good because
  // the unique_ptr in `shards` keeps the Shard in place until the threads are joined.
  for (auto &shard : shards) shard->thread = std::thread([this, s = shard.get()] { serve(*s); });
}

// May run twice, from run() and again from the destructor: the list is emptied, so no descriptor
// is closed a second time. A listener that pause_accepting() already took out of epoll only makes
// the removal fail, which is ignored.
void Daemon::Impl::stop_listening() {
  for (auto &listener : listeners) {
    if (epoll_fd >= 0) ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, listener.fd, nullptr);
    ::close(listener.fd);
    if (!listener.unlink_path.empty()) ::unlink(listener.unlink_path.c_str());
  }
  listeners.clear();
}

void Daemon::Impl::stop_shards() {
  for (auto &shard : shards) {
    // The flag is set before the wake, so the woken thread finds it. All shards are told before
    // the first join, which lets them finish side by side.
    shard->stopping.store(true);
    if (shard->wake_fd >= 0) wake(shard->wake_fd);
  }
  for (auto &shard : shards)
    if (shard->thread.joinable()) shard->thread.join();
}

void Daemon::Impl::pause_accepting(bool pause) {
  // A second call while paused changes nothing, so another listener that fails in the same round
  // does not push the 100 ms deadline back.
  if (pause == accepting_paused) return;
  accepting_paused = pause;
  accepting_again = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  for (std::size_t k = 0; k < listeners.size(); ++k) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = kListenerToken + k;
    ::epoll_ctl(epoll_fd, pause ? EPOLL_CTL_DEL : EPOLL_CTL_ADD, listeners[k].fd, &e);
  }
}

void Daemon::Impl::run() {
  setup();
  log.line("serving %zu socket(s)", listeners.size());
  epoll_event events[16];
  for (bool stop = false; !stop;) {
    int timeout = -1;
    if (accepting_paused) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          accepting_again - std::chrono::steady_clock::now());
      if (left.count() <= 0) pause_accepting(false);
      // With 40 ms of the pause left the wait lasts at most 40 ms. Once the pause is over, the
      // call above has cleared accepting_paused and the wait has no limit again.
      timeout = accepting_paused ? static_cast<int>(left.count()) : -1;
    }
    const int n = ::epoll_wait(epoll_fd, events, 16, timeout);
    if (n < 0 && errno != EINTR) {
      log.line("epoll_wait: %s", std::strerror(errno));
      break;
    }
    for (int k = 0; k < n; ++k) {
      // A stop does not cut the batch short: the events after it are still handled. on_signal()
      // stands first in its `||` so that signals are read even when `stop` is already set.
      const uint64_t token = events[k].data.u64;
      if (token == kSignalToken)
        stop = on_signal() || stop;
      else if (token == kStopToken)
        stop = true;
      else if (token >= kListenerToken && token - kListenerToken < listeners.size())
        accept_from(listeners[token - kListenerToken].fd);
    }
  }
  // This thread is the one that adds arrivals, so once the listeners are closed no shard gets a
  // new connection while it stops.
  stop_listening();
  stop_shards();
  log.line("stopped");
}

Daemon::Daemon(zs_server_t *server, const Limits &limits, Log &log)
    : impl_(std::make_unique<Impl>(server, limits, log)) {}

Daemon::~Daemon() = default;

// Takes over `fd`, which stop_listening() closes. Call it before run(): setup() registers just the
// listeners present then.
void Daemon::add_listener(int fd, const std::string &unlink_path) {
  impl_->listeners.push_back({fd, unlink_path});
}

void Daemon::set_metrics(RequestMetrics *metrics) {
  impl_->metrics = metrics;
}

std::vector<UidUsage> Daemon::usage() const {
  std::vector<UidUsage> out;
  // The returned references keep each account alive while it is read. The counts are read one by
  // one without a lock, so they need not belong to the same instant.
  for (const auto &account : impl_->ledger.accounts())
    out.push_back({account->uid, (*account)[Resource::kConnections].held(),
                   (*account)[Resource::kQueuedBytes].held()});
  return out;
}

void Daemon::on_hangup(std::function<void()> reload) {
  impl_->hangup = std::move(reload);
}

void Daemon::run() {
  impl_->run();
}

// Only wakes the loop and does not wait: run() returns later, after the shards are joined.
void Daemon::stop() {
  wake(impl_->stop_fd);
}

}  // namespace qord
