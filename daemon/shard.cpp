// A shard's event loop: reads its connections' requests, cuts them into
// frames, runs the whole ones as far as the peer's limits and its turn let
// it, and writes what could not go out at once.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "daemon_impl.hpp"

namespace qord {

int wake_descriptor() {
  return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void wake(int fd) {
  const uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

void Daemon::Impl::watch(Shard &shard, Conn &c, uint32_t events) {
  if (c.watching == events) return;
  epoll_event e{};
  e.events = events;
  e.data.u64 = c.id;
  ::epoll_ctl(shard.epoll_fd, EPOLL_CTL_MOD, c.fd, &e);
  c.watching = events;
}

void Daemon::Impl::close_conn(Shard &shard, uint64_t id) {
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

void Daemon::Impl::adopt(Shard &shard, ConnRef c) {
  // Who the peer is, with its groups' and account's names: looked up here
  // rather than on the accepting thread, which a slow lookup would stall.
  try {
    c->identity = std::make_shared<const qoraccess::Identity>(qoraccess::peer_identity(c->fd));
  } catch (const std::exception &error) {
    log.line("uid %u: connection dropped: %s", static_cast<unsigned>(c->peer.uid), error.what());
    return;  // c goes
  }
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
bool Daemon::Impl::read_from(Shard &shard, Conn &c) {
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
  const Pool *over = nullptr;
  if (got > 0 && !c.in.append(p, got, &over)) {
    const bool total = over == &ledger.request_bytes_total();
    log.line(
        "uid %u pid %ld: connection cut off: %zu bytes of requests held%s "
        "(limit request_bytes_%s)",
        static_cast<unsigned>(c.peer.uid), static_cast<long>(c.peer.pid),
        total ? over->held() : c.in.charge().pool().held(), total ? " in all" : "",
        total ? "total" : "per_uid");
    return false;
  }
  const bool ok = parse(shard, c);
  note_partial(c);
  return ok;
}

// Runs the whole requests buffered, as far as the limits and the
// connection's turn let it. False when the connection is to be closed.
bool Daemon::Impl::parse(Shard &shard, Conn &c) {
  for (int turn = 0; c.in.size() >= ZS_FRAME_HEADER && !c.dead.load();) {
    const uint8_t *frame = c.in.data();
    const std::size_t have = c.in.size();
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
      c.in.consume(have);
      continue;
    }
    if (have < static_cast<std::size_t>(size)) break;
    if (turn == kRequestsPerTurn) {
      shard.waiting.insert(c.id);  // goes on once the shard's other connections had a turn
      break;
    }
    Charge running;
    if (!may_run(c, &running)) {
      shard.held.insert(c.id);  // looked at again when a request ends or output drains
      break;
    }
    turn++;
    bool ok;
    {
      qormgr::CallerScope caller(c.identity);
      RequestMetrics::Timer timer(metrics, frame, static_cast<std::size_t>(size));
      ok = zs_session_handle(c.session, frame, static_cast<std::size_t>(size)) == 0;
    }
    c.in.consume(static_cast<std::size_t>(size));
    request_done(std::move(running));
    if (!ok) {
      log.line("uid %u pid %ld: connection cut off: a frame that is no request",
               static_cast<unsigned>(c.peer.uid), static_cast<long>(c.peer.pid));
      return false;
    }
  }
  return true;
}

// A request may run now: the peer's limits and its unread output. The
// running request's charge goes to `running`.
bool Daemon::Impl::may_run(Conn &c, Charge *running) {
  if (c.shard->stopping.load()) return false;
  if (c.out_pool.held() > kOutputHighWater) return false;
  Charge request(c.account, Resource::kRequests);
  if (!request.grow(1)) return false;
  *running = std::move(request);
  return true;
}

void Daemon::Impl::request_done(Charge running) {
  // The uid's requests held in any shard may run once it was at its limit.
  if (running.release())
    for (auto &shard : shards) wake(shard->wake_fd);
}

// Runs what is buffered, brings the epoll interest up to date, or closes.
void Daemon::Impl::refresh(Shard &shard, uint64_t id) {
  auto found = shard.conns.find(id);
  if (found == shard.conns.end()) return;
  ConnRef keep = found->second;
  Conn &c = *keep;
  if (c.dead.load()) return close_conn(shard, id);
  shard.waiting.erase(id);
  shard.held.erase(id);
  const bool stopping = shard.stopping.load();
  if (!stopping && !parse(shard, c)) return close_conn(shard, id);
  note_partial(c);
  if (c.dead.load()) return close_conn(shard, id);
  bool output;
  {
    std::lock_guard lock(c.out_mu);
    output = !c.out.empty();
  }
  const bool backed_up = c.out_pool.held() > kOutputHighWater;
  // No more reading while a whole request waits.
  const bool held = shard.waiting.count(id) != 0 || shard.held.count(id) != 0;
  uint32_t events = 0;
  if (!stopping && !backed_up && !held) events |= EPOLLIN;
  if (output) events |= EPOLLOUT;
  watch(shard, c, events);
}

void Daemon::Impl::on_connection(Shard &shard, uint64_t id, uint32_t events) {
  auto found = shard.conns.find(id);
  if (found == shard.conns.end()) return;
  ConnRef c = found->second;
  if ((events & EPOLLOUT) != 0 && !flush(*c)) return close_conn(shard, id);
  if ((events & EPOLLIN) != 0 && !read_from(shard, *c)) return close_conn(shard, id);
  if ((events & (EPOLLHUP | EPOLLERR)) != 0 && (events & EPOLLIN) == 0)
    return close_conn(shard, id);
  refresh(shard, id);
}

void Daemon::Impl::on_wake(Shard &shard) {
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

void Daemon::Impl::note_partial(Conn &c) {
  bool partial = c.skip > 0;
  if (!partial && c.in.size() > 0) {
    uint32_t id = 0;
    const long long size = zs_frame_size(c.in.data(), c.in.size(), &id);
    partial = size < 0 || c.in.size() < static_cast<std::size_t>(size);
  }
  if (!partial)
    c.partial_since.reset();
  else if (!c.partial_since)
    c.partial_since = std::chrono::steady_clock::now();
}

void Daemon::Impl::cut_unfinished(Shard &shard) {
  const auto now = std::chrono::steady_clock::now();
  if (now < shard.next_sweep) return;
  shard.next_sweep = now + std::chrono::seconds(1);
  const auto allowed = std::chrono::seconds(limits.request_seconds);
  std::vector<uint64_t> late;
  for (auto &[id, c] : shard.conns)
    if (c->partial_since && now - *c->partial_since > allowed) late.push_back(id);
  for (uint64_t id : late) {
    const Conn &c = *shard.conns.at(id);
    log.line(
        "uid %u pid %ld: connection cut off: a request begun %zu s ago is not whole "
        "(limit request_seconds)",
        static_cast<unsigned>(c.peer.uid), static_cast<long>(c.peer.pid),
        static_cast<std::size_t>(limits.request_seconds));
    close_conn(shard, id);
  }
}

bool Daemon::Impl::has_output(Shard &shard) {
  for (auto &[id, c] : shard.conns) {
    std::lock_guard lock(c->out_mu);
    if (!c->out.empty()) return true;
  }
  return false;
}

void Daemon::Impl::serve(Shard &shard) {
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
    // Once a second at least: requests left unfinished are looked for.
    const int timeout = stopping ? 20 : shard.waiting.empty() ? 1000 : 0;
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
    if (!stopping) cut_unfinished(shard);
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

}  // namespace qord
