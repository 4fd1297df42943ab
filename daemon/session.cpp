// A connection's output: answers and events written straight away while
// nothing else waits for the peer, queued otherwise; each queued frame holds
// the charge of its unsent bytes. And the session's callbacks.
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include "daemon_impl.hpp"

namespace qord {

Daemon::Impl::Conn::Conn(Impl *d, uint64_t i, int f, const Peer &p,
                         std::shared_ptr<const qoraccess::Identity> w, Charge held_connection,
                         const AccountRef &acct)
    : daemon(d),
      id(i),
      fd(f),
      peer(p),
      identity(std::move(w)),
      account(acct),
      connection(std::move(held_connection)),
      in(Charge(acct, Resource::kRequestBytes, &d->ledger.request_bytes_total())),
      subscriptions(acct, Resource::kSubscriptions) {
  out_pool.set_limit(d->limits.queued_bytes_per_connection);
}

Daemon::Impl::Conn::~Conn() {
  zs_session_destroy(session);  // first: no send or charge call follows
  ::close(fd);
  // The charges go with their members: queued output, buffered requests,
  // subscriptions and the connection itself.
  out.clear();
}

void Daemon::Impl::Shard::touch(uint64_t id) {
  {
    std::lock_guard lock(mu);
    touched.push_back(id);
  }
  wake(wake_fd);
}

// Entered by the runtime's session code on the thread that answers, emits or
// withdraws: an event's or a revocation's send with the server's sub_mu held,
// an answer's and a charge with no lock (order: docs/threads.md).
int Daemon::Impl::send_entry(void *context, const iovec *pieces, int count, int event) {
  auto *c = static_cast<Conn *>(context);
  return c->daemon->send(*c, pieces, count, event != 0);
}

int Daemon::Impl::charge_entry(void *context, int delta) {
  auto *c = static_cast<Conn *>(context);
  if (delta < 0) {
    c->subscriptions.shrink(1);
    return 0;
  }
  if (!c->subscriptions.grow(1)) {
    c->daemon->log.line(
        "uid %u: subscription refused: %zu subscriptions (limit subscriptions_per_uid)",
        static_cast<unsigned>(c->peer.uid), c->subscriptions.pool().held());
    return -1;
  }
  return 0;
}

void Daemon::Impl::cut_off(Conn &c, std::unique_lock<std::mutex> &out_lock) {
  c.dead.store(true);
  out_lock.unlock();
  c.shard->touch(c.id);
}

int Daemon::Impl::send(Conn &c, const iovec *pieces, int count, bool event) {
  std::size_t total = 0;
  for (int k = 0; k < count; ++k) total += pieces[k].iov_len;
  if (!event) RequestMetrics::note_answer(pieces, count);
  std::unique_lock lock(c.out_mu);
  if (c.dead.load()) return -1;
  std::size_t sent = 0;
  if (c.out.empty()) {
    msghdr message{};
    message.msg_iov = const_cast<iovec *>(pieces);
    message.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t n = ::sendmsg(c.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) sent = static_cast<std::size_t>(n);
    if (sent == total) return 0;
  }
  // The rest waits for the peer, charged to its uid and its connection.
  Output queued;
  queued.charge =
      Charge(c.account, Resource::kQueuedBytes, &c.out_pool, &ledger.queued_bytes_total());
  const std::size_t rest = total - sent;
  if (event) {
    // Events the peer does not read cut it off, rather than grow without end.
    const Pool *over = nullptr;
    if (!queued.charge.grow(rest, &over)) {
      log.line(
          "uid %u pid %ld: connection cut off: it does not read its events "
          "(%zu bytes queued, limit queued_bytes_%s)",
          static_cast<unsigned>(c.peer.uid), static_cast<long>(c.peer.pid), c.out_pool.held(),
          over == &c.out_pool                    ? "per_connection"
          : over == &ledger.queued_bytes_total() ? "total"
                                                 : "per_uid");
      cut_off(c, lock);
      return -1;
    }
  } else {
    // An answer to a request that ran goes out whatever it costs; it still
    // counts against the events that come after it.
    queued.charge.grow_anyway(rest);
  }
  try {
    queued.bytes.reserve(rest);
    std::size_t skip = sent;
    for (int k = 0; k < count; ++k) {
      const auto *bytes = static_cast<const uint8_t *>(pieces[k].iov_base);
      const std::size_t len = pieces[k].iov_len;
      const std::size_t drop = std::min(skip, len);
      skip -= drop;
      queued.bytes.insert(queued.bytes.end(), bytes + drop, bytes + len);
    }
    const bool was_empty = c.out.empty();
    c.out.push_back(std::move(queued));
    lock.unlock();
    if (was_empty) c.shard->touch(c.id);  // the shard writes the rest when it can
    return 0;
  } catch (const std::bad_alloc &) {
    // Part of a frame may be out already: this stream cannot go on.
    cut_off(c, lock);
    return -1;
  }
}

bool Daemon::Impl::flush(Conn &c) {
  std::lock_guard lock(c.out_mu);
  while (!c.out.empty()) {
    Output &front = c.out.front();
    const ssize_t n = ::send(c.fd, front.bytes.data() + front.sent, front.bytes.size() - front.sent,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    const auto sent = static_cast<std::size_t>(n);
    front.sent += sent;
    front.charge.shrink(sent);
    if (front.sent == front.bytes.size()) c.out.pop_front();
  }
  return true;
}

}  // namespace qord
