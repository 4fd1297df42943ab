// The client's stream transport: requests and answers as frames (wire.hpp)
// over a connected stream socket, to a daemon's Unix socket or to the ssh
// child that carries them to a remote host.
//
// Calls from any number of threads are in flight at once: a caller registers
// a pending record under an id, writes its frame (writes are serialised, so
// frames never interleave) and waits for the answer, matched to its record by
// id. Until the connection subscribes to anything, the waiting callers read
// the stream themselves, one at a time (the leader hands every answer to its
// caller and the reading to the next waiting caller), so a call costs no
// thread switch on this side. The first subscription starts a reader thread
// that reads from then on, also while no call waits; events and revocations
// go to the connection's sink as they arrive.
//
// Whatever goes wrong with the stream (end of file, a read or write error, a
// garbled frame, an event over the frame limit) ends the connection: every
// waiting call and every later one fails with ZCE_CLIENT_CONNERR. An answer
// over the largest reply a call accepts fails its call only. A call without answer
// within the timeout fails the same way on its own; its late answer is
// dropped.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "wire.hpp"
#include "zc_internal.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace wire = zc::wire;

// Grows an evx buffer to hold `size` bytes (evx buffers are malloc'd).
bool buf_fit(evx_buf_t *buf, size_t size) {
  if (size <= buf->capacity) return true;
  auto *d = static_cast<uint8_t *>(std::realloc(buf->data, size));
  if (d == nullptr) return false;
  buf->data = d;
  buf->capacity = size;
  return true;
}

// Is `v` a status the server side may answer with?
bool known_status(uint32_t v) {
  return v <= ZCE_SERVER_ILLEGAL || (v >= ZCE_CLIENT_NOMEM && v <= ZCE_CLIENT_CONNERR);
}

class Stream final : public zc::Transport {
 public:
  Stream(int fd, int child, zc::EventSink *sink, int timeout_ms)
      : fd_(fd), child_(child), sink_(sink), timeout_(timeout_ms) {}
  ~Stream() override {
    close();
    evx_buf_release(&rx_);
  }
  Stream(const Stream &) = delete;
  Stream &operator=(const Stream &) = delete;

  bool start() noexcept { return ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) == 0; }

  zc_err_t lookup(const uint8_t *name, size_t size, const char *domain, const char *ifname,
                  zc::LookupReply *reply) noexcept override {
    zc::Bytes head;
    if (!head.put_cstr(domain) || !head.put_cstr(ifname)) return ZCE_CLIENT_NOMEM;
    Pending p(wire::kLookup);
    zc_err_t st = call(&p, head, name, size);
    if (st != ZCE_OK) return st;
    zc::Reader in(p.small.data(), p.small.size());
    uint64_t object;
    uint32_t major, minor;
    uint8_t derives;
    if (!in.u64(&object) || !in.u32(&major) || !in.u32(&minor) || !in.u8(&derives) || !in.done() ||
        derives > 1)
      return ZCE_CLIENT_SYSTEM;
    reply->object = object;
    std::memcpy(&reply->version.av_major, &major, sizeof major);
    std::memcpy(&reply->version.av_minor, &minor, sizeof minor);
    reply->derives = derives == 1;
    return ZCE_OK;
  }

  zc_err_t list(const uint8_t *pattern, size_t size, evx_version_t version,
                zc::Bytes *reply) noexcept override {
    zc::Bytes head;
    uint32_t major, minor;
    std::memcpy(&major, &version.av_major, sizeof major);
    std::memcpy(&minor, &version.av_minor, sizeof minor);
    if (!head.put_u32(major) || !head.put_u32(minor)) return ZCE_CLIENT_NOMEM;
    Pending p(wire::kList);
    p.list = reply;
    return call(&p, head, pattern, size);
  }

  zc_err_t get(uint64_t object, const char *attribute, evx_buf_t *reply) noexcept override {
    zc::Bytes head;
    if (!put_u64(&head, object) || !head.put_cstr(attribute)) return ZCE_CLIENT_NOMEM;
    Pending p(wire::kGet);
    p.buf = reply;
    return call(&p, head, nullptr, 0);
  }

  zc_err_t invoke(uint64_t object, const char *method, const uint8_t *args, size_t size,
                  evx_buf_t *reply) noexcept override {
    zc::Bytes head;
    if (!put_u64(&head, object) || !head.put_cstr(method)) return ZCE_CLIENT_NOMEM;
    Pending p(wire::kInvoke);
    p.buf = reply;
    return call(&p, head, args, size);
  }

  zc_err_t subscribe(uint64_t object, const char *event, uint64_t sub) noexcept override {
    if (!start_reader()) return ZCE_CLIENT_NOMEM;
    zc::Bytes head;
    if (!put_u64(&head, object) || !head.put_cstr(event) || !put_u64(&head, sub))
      return ZCE_CLIENT_NOMEM;
    Pending p(wire::kSubscribe);
    return call(&p, head, nullptr, 0);
  }

  // No answer: the connection drops events of subscriptions it no longer
  // has, so nothing needs to be waited for.
  void unsubscribe(uint64_t object, uint64_t sub) noexcept override {
    zc::Bytes head;
    if (!put_u64(&head, object) || !put_u64(&head, sub)) return;
    std::lock_guard<std::mutex> wl(write_mu_);
    if (!dead()) send_frame(0, wire::kUnsubscribe, head, nullptr, 0);
  }

  void close() noexcept override {
    if (closed_.exchange(true)) return;
    if (wake_[1] >= 0) {
      const char byte = 1;
      (void)!::write(wake_[1], &byte, 1);
    }
    if (reader_.joinable()) reader_.join();  // no deliver() once it returns
    {
      std::unique_lock<std::mutex> l(mu_);  // nor once a leading caller has stepped down
      reader_cv_.wait(l, [this] { return !leader_; });
    }
    fail_all();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    for (int &w : wake_)
      if (w >= 0) {
        ::close(w);
        w = -1;
      }
    reap_child();
  }

 private:
  // A call waiting for its answer.
  struct Pending {
    explicit Pending(wire::Op o) : op(o) {}
    wire::Op op;
    uint32_t id = 0;
    bool done = false;
    zc_err_t status = ZCE_CLIENT_CONNERR;
    zc::Bytes small;            // lookup answer
    zc::Bytes *list = nullptr;  // list answer
    evx_buf_t *buf = nullptr;   // get and invoke answers
    std::condition_variable cv;
    Pending *next = nullptr;
  };

  static bool put_u64(zc::Bytes *b, uint64_t v) {
    uint8_t raw[8];
    wire::put_u64(raw, v);
    return b->put(raw, sizeof raw);
  }

  bool dead() {
    std::lock_guard<std::mutex> l(mu_);
    return dead_;
  }

  // Registers `p`, sends its frame and waits for the answer or the timeout.
  zc_err_t call(Pending *p, const zc::Bytes &head, const uint8_t *tail, size_t tail_size) {
    if (head.size() + tail_size > wire::kMaxFrame - (wire::kHeaderSize - 4))
      return ZCE_CLIENT_NOMEM;  // the server would refuse it: not sent
    {
      std::lock_guard<std::mutex> l(mu_);
      if (dead_) return ZCE_CLIENT_CONNERR;
      if (++next_id_ == 0) next_id_ = 1;
      p->id = next_id_;
      p->next = pending_;
      pending_ = p;
    }
    bool sent;
    {
      std::lock_guard<std::mutex> wl(write_mu_);
      sent = send_frame(p->id, p->op, head, tail, tail_size);
    }
    if (!sent) fail_all();  // a frame may be cut short: the stream is unusable
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_);
    std::unique_lock<std::mutex> l(mu_);
    while (!p->done) {
      if (!reading_started_ && !leader_ && !closed_.load()) {
        // Nobody reads: this caller does, until its own answer is in.
        leader_ = true;
        l.unlock();
        const Read r = read_frame(&rx_, deadline);
        if (r == Read::kBroken) fail_all();
        l.lock();
        leader_ = false;
        hand_over();
        if (r == Read::kTimeout) break;
      } else if (p->cv.wait_until(l, deadline) == std::cv_status::timeout && !p->done) {
        break;
      }
    }
    if (!p->done) {
      unlink(p);
      return ZCE_CLIENT_CONNERR;
    }
    return p->status;
  }

  // Under mu_, by a leader stepping down: the reader thread, or the next
  // waiting caller, reads on.
  void hand_over() {
    reader_cv_.notify_all();
    for (Pending *q = pending_; q != nullptr; q = q->next)
      if (!q->done) {
        q->cv.notify_one();
        return;
      }
  }

  // The reader thread, once: it takes over when the leading caller (if any)
  // steps down.
  bool start_reader() {
    std::lock_guard<std::mutex> l(mu_);
    if (reading_started_) return true;
    try {
      reader_ = std::thread([this] { read_loop(); });
    } catch (...) {
      return false;
    }
    reading_started_ = true;
    return true;
  }

  // Under mu_.
  void unlink(Pending *p) {
    for (Pending **q = &pending_; *q != nullptr; q = &(*q)->next)
      if (*q == p) {
        *q = p->next;
        return;
      }
  }

  // Under write_mu_: one whole frame, or false when the stream broke or
  // stayed full past the timeout.
  bool send_frame(uint32_t id, wire::Op op, const zc::Bytes &head, const uint8_t *tail,
                  size_t tail_size) {
    uint8_t header[wire::kHeaderSize];
    wire::put_header(header, head.size() + tail_size, id, op);
    iovec iov[3] = {{header, sizeof header},
                    {const_cast<uint8_t *>(head.data()), head.size()},
                    {const_cast<uint8_t *>(tail), tail_size}};
    int first = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_);
    while (first < 3) {
      if (iov[first].iov_len == 0) {
        first++;
        continue;
      }
      msghdr msg{};
      msg.msg_iov = iov + first;
      msg.msg_iovlen = static_cast<size_t>(3 - first);
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd pfd{fd_, POLLOUT, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
        continue;
      }
      auto done = static_cast<size_t>(n);
      while (first < 3 && done >= iov[first].iov_len) done -= iov[first++].iov_len;
      if (first < 3) {
        iov[first].iov_base = static_cast<uint8_t *>(iov[first].iov_base) + done;
        iov[first].iov_len -= done;
      }
    }
    return true;
  }

  // Ends the connection for every call waiting and every later one.
  void fail_all() {
    std::lock_guard<std::mutex> l(mu_);
    dead_ = true;
    for (Pending *p = pending_; p != nullptr; p = p->next) {
      p->done = true;
      p->status = ZCE_CLIENT_CONNERR;
      p->cv.notify_one();
    }
    pending_ = nullptr;
  }

  enum class Read { kOk, kTimeout, kBroken };

  // Reads exactly `n` bytes by `deadline`. kTimeout only when nothing was
  // read; kBroken at end of file, on error, when close() wakes the reader,
  // or at the deadline with part of the bytes read.
  Read read_exact(uint8_t *p, size_t n, Clock::time_point deadline) {
    bool some = false;
    while (n > 0) {
      ssize_t got = ::read(fd_, p, n);
      if (got > 0) {
        p += got;
        n -= static_cast<size_t>(got);
        some = true;
        continue;
      }
      if (got == 0) return Read::kBroken;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Read::kBroken;
      const Read waited = wait_readable(deadline);
      if (waited == Read::kTimeout && some) return Read::kBroken;
      if (waited != Read::kOk) return waited;
    }
    return Read::kOk;
  }

  // Waits until the stream may be read: kTimeout at `deadline`, kBroken when
  // close() wakes the reader.
  Read wait_readable(Clock::time_point deadline) {
    int wait_ms = -1;
    if (deadline != Clock::time_point::max()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Read::kTimeout;
      wait_ms = static_cast<int>(std::min<long long>(left + 1, 1 << 30));
    }
    pollfd pfd[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(pfd, 2, wait_ms) < 0 && errno != EINTR) return Read::kBroken;
    if ((pfd[1].revents & POLLIN) != 0) return Read::kBroken;
    return Read::kOk;
  }

  void read_loop() noexcept {
    {
      std::unique_lock<std::mutex> l(mu_);
      reader_cv_.wait(l, [this] { return !leader_; });
    }
    while (read_frame(&rx_, Clock::time_point::max()) == Read::kOk) {
    }
    fail_all();
  }

  // One frame from the server: kTimeout when none began by `deadline`,
  // kBroken when the connection is to end.
  Read read_frame(evx_buf_t *body, Clock::time_point deadline) {
    while (skip_left_ > 0) {  // the rest of an answer too large to take
      const Read r = skip_some(deadline);
      if (r != Read::kOk) return r;
    }
    uint8_t header[wire::kHeaderSize];
    const Read r = read_exact(header, sizeof header, deadline);
    if (r != Read::kOk) return r;
    const uint32_t length = wire::get_u32(header);
    const uint32_t id = wire::get_u32(header + 4);
    const uint8_t op = header[8];
    if (length < wire::kHeaderSize - 4) return Read::kBroken;
    const size_t size = length - (wire::kHeaderSize - 4);
    // Answers are bounded by the largest reply a call accepts; an answer
    // past it is skipped and fails its call. Anything else past the frame
    // limit is no frame of ours.
    if (op == wire::kAnswer && !zc::reply_fits(size)) {
      refuse_answer(id);
      skip_left_ = size;
      return Read::kOk;
    }
    if (op != wire::kAnswer && length > wire::kMaxFrame) return Read::kBroken;
    if (!buf_fit(body, size)) return Read::kBroken;
    body->size = size;
    // A frame begun is read to its end: the stream must not lose its place.
    if (read_exact(body->data, size, deadline) != Read::kOk) return Read::kBroken;
    return dispatch(id, op, body) ? Read::kOk : Read::kBroken;
  }

  // Fails the call of an answer too large to take with ZCE_CLIENT_NOMEM; the
  // answer's bytes are skipped, and the stream goes on after them.
  void refuse_answer(uint32_t id) {
    std::lock_guard<std::mutex> l(mu_);
    Pending *p = pending_;
    while (p != nullptr && p->id != id) p = p->next;
    if (p == nullptr) return;
    unlink(p);
    p->status = ZCE_CLIENT_NOMEM;
    p->done = true;
    p->cv.notify_one();
  }

  // Skips what is there of skip_left_ bytes, waiting until `deadline` for
  // some; the skipping may stop and go on at any byte.
  Read skip_some(Clock::time_point deadline) {
    uint8_t scratch[16 * 1024];
    const ssize_t got = ::read(fd_, scratch, std::min<uint64_t>(skip_left_, sizeof scratch));
    if (got > 0) {
      skip_left_ -= static_cast<uint64_t>(got);
      return Read::kOk;
    }
    if (got == 0) return Read::kBroken;
    if (errno == EINTR) return Read::kOk;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Read::kBroken;
    return wait_readable(deadline);
  }

  // A whole frame: an answer, an event or a revocation; false when it is
  // none of them.
  bool dispatch(uint32_t id, uint8_t op, evx_buf_t *body) {
    zc::Reader in(body->data, body->size);
    switch (op) {
      case wire::kAnswer:
        return answer(id, body);
      case wire::kEvent: {
        uint64_t sub, sec;
        uint32_t nsec;
        if (id != 0 || !in.u64(&sub) || !in.u64(&sec) || !in.u32(&nsec) || nsec >= 1000000000u)
          return false;
        timespec time{};
        int64_t signed_sec;
        std::memcpy(&signed_sec, &sec, sizeof sec);
        time.tv_sec = static_cast<time_t>(signed_sec);
        time.tv_nsec = static_cast<long>(nsec);
        // A full queue drops the event: a server cannot make us hold more.
        (void)sink_->deliver(sub, time, in.rest(), in.left());
        return true;
      }
      case wire::kRevoke: {
        uint64_t sub;
        if (id != 0 || !in.u64(&sub) || !in.done()) return false;
        sink_->revoke(sub);
        return true;
      }
      default:
        return false;
    }
  }

  // Hands an answer to the call waiting for it; one nobody waits for any
  // more (timed out) is dropped.
  bool answer(uint32_t id, evx_buf_t *body) {
    zc::Reader in(body->data, body->size);
    uint32_t status;
    if (!in.u32(&status) || !known_status(status)) return false;
    std::lock_guard<std::mutex> l(mu_);
    Pending *p = pending_;
    while (p != nullptr && p->id != id) p = p->next;
    if (p == nullptr) return true;
    unlink(p);
    auto st = static_cast<zc_err_t>(status);
    const bool payload = st == ZCE_OK || (st == ZCE_SERVER_OBJECT && p->buf != nullptr);
    if (!payload && !in.done()) {
      st = ZCE_CLIENT_SYSTEM;
    } else if (payload) {
      if (p->buf != nullptr) {
        // The body less its status becomes the call's reply buffer; the
        // caller's old buffer is read into next.
        const size_t n = in.left();
        std::memmove(body->data, in.rest(), n);
        body->size = n;
        std::swap(*body, *p->buf);
        body->size = 0;
      } else if (p->list != nullptr) {
        if (!p->list->put(in.rest(), in.left())) st = ZCE_CLIENT_NOMEM;
      } else if (p->op == wire::kLookup) {
        if (!p->small.put(in.rest(), in.left())) st = ZCE_CLIENT_NOMEM;
      } else if (!in.done()) {
        st = ZCE_CLIENT_SYSTEM;
      }
    }
    p->status = st;
    p->done = true;
    p->cv.notify_one();
    return true;
  }

  void reap_child() {
    if (child_ <= 0) return;
    // The child sees the end of its input; give it a moment to go.
    for (int i = 0; i < 100; i++) {
      if (::waitpid(child_, nullptr, WNOHANG) == child_) return;
      timespec nap{0, 10L * 1000 * 1000};
      nanosleep(&nap, nullptr);
    }
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
  }

  int fd_;
  int child_;
  zc::EventSink *sink_;
  int timeout_;
  int wake_[2] = {-1, -1};
  std::thread reader_;
  std::atomic<bool> closed_{false};
  std::mutex write_mu_;                // one frame at a time on the stream
  std::mutex mu_;                      // pending_, next_id_, dead_, leader_, reading_started_
  std::condition_variable reader_cv_;  // leader_ cleared
  bool leader_ = false;                // a waiting caller reads the stream now
  bool reading_started_ = false;       // the reader thread reads from now on
  evx_buf_t rx_{nullptr, 0, 0};        // the reading side's frame buffer
  uint64_t skip_left_ = 0;             // the reading side's: bytes of a refused answer to come
  Pending *pending_ = nullptr;
  uint32_t next_id_ = 0;
  bool dead_ = false;
};

}  // namespace

zc::Transport *zc::new_stream(int fd, int child, EventSink *sink, int timeout_ms) noexcept {
  auto *s = new (std::nothrow) Stream(fd, child, sink, timeout_ms);
  if (s == nullptr) {
    ::close(fd);
    if (child > 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    return nullptr;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || !s->start()) {
    delete s;  // closes and reaps
    return nullptr;
  }
  return s;
}
