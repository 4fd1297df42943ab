// The client's stream transport: requests and answers as frames (wire.hpp)
// over a connected stream socket, to a daemon's Unix socket or to the ssh
// child that carries them to a remote host.
//
// One owner per connection: the stream is read and written by one thread
// at a time, the owner, and by nobody else. Calls from any number of threads
// are in flight at once: a caller registers a pending record under an id and
// puts its frame in the outbox. While the connection has no reader thread
// (it subscribed to nothing), a waiting caller that finds no owner becomes
// the owner: it writes the outbox, reads and hands every answer to its
// caller, and steps down once its own answer is in or its own deadline
// passes, waking the next waiting caller to take over; so a call costs no
// thread switch on this side. The first subscription starts a reader thread
// that owns the stream from then on, also while no call waits; events and
// revocations go to the connection's sink as they arrive.
//
// A frame read in part stays with the connection (FrameCutter) when its
// reader steps down; a frame written in part is finished by the next owner
// before anything else. A deadline bounds only its caller's wait: a call
// without answer in time fails on its own with ZCE_CLIENT_CONNERR, its
// pending record gone (its late answer is dropped), its frame withdrawn if
// no byte of it went out; the connection goes on. Closing is a flag and a
// wake-up: the owner sees it and steps down, and the descriptor is closed
// only once nobody can be using it.
//
// Whatever goes wrong with the stream itself (end of file, a read or write
// error, a garbled frame, an event over the frame limit) ends the
// connection: every waiting call and every later one fails with
// ZCE_CLIENT_CONNERR, and no event is delivered after it. An answer over
// the largest reply a call accepts fails its call only.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

#include "frame_cutter.hpp"
#include "wire.hpp"
#include "zc_internal.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace wire = zc::wire;

// Is `v` a status the server side may answer with?
bool known_status(uint32_t v) {
  return v <= ZCE_SERVER_ILLEGAL || (v >= ZCE_CLIENT_NOMEM && v <= ZCE_CLIENT_CONNERR);
}

class Stream final : public zc::Transport {
 public:
  Stream(int fd, int child, zc::EventSink *sink, int timeout_ms)
      : fd_(fd), child_(child), sink_(sink), timeout_(timeout_ms) {}
  ~Stream() override { close(); }
  Stream(const Stream &) = delete;
  Stream &operator=(const Stream &) = delete;

  bool start() noexcept {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return wake_fd_ >= 0;
  }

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
    Outgoing frame;
    if (!make_frame(&frame, 0, wire::kUnsubscribe, head, nullptr, 0)) return;
    std::lock_guard<std::mutex> l(mu_);
    if (dead_ || closed_.load()) return;
    post(std::move(frame));
  }

  bool lost() noexcept override {
    std::lock_guard<std::mutex> l(mu_);
    return dead_ && !closed_.load();
  }

  bool refused(char *why, size_t size) noexcept override {
    std::lock_guard<std::mutex> l(mu_);
    if (refusal_.empty()) return false;
    if (why != nullptr && size > 0) (void)std::snprintf(why, size, "%s", refusal_.c_str());
    return true;
  }

  size_t calls_waiting() noexcept override {
    std::lock_guard<std::mutex> l(mu_);
    size_t n = 0;
    for (const Pending *p = pending_; p != nullptr; p = p->next) n++;
    return n;
  }

  void close() noexcept override {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_.load()) return;
      closed_.store(true);
      if (owned_) poke();  // the owner sees the flag and steps down
    }
    if (reader_.joinable()) reader_.join();  // no deliver() once it returns
    {
      std::unique_lock<std::mutex> l(mu_);  // nor once a leading caller has stepped down
      owner_cv_.wait(l, [this] { return !owned_; });
    }
    fail_all();
    // Nobody uses the descriptors now, nor can anyone start to.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (wake_fd_ >= 0) ::close(wake_fd_);
    wake_fd_ = -1;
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

  // A whole frame to send, and how much of it went out.
  struct Outgoing {
    uint32_t id = 0;
    std::vector<uint8_t> bytes;
    size_t sent = 0;
  };

  static bool put_u64(zc::Bytes *b, uint64_t v) {
    uint8_t raw[8];
    wire::put_u64(raw, v);
    return b->put(raw, sizeof raw);
  }

  static bool make_frame(Outgoing *out, uint32_t id, wire::Op op, const zc::Bytes &head,
                         const uint8_t *tail, size_t tail_size) noexcept {
    try {
      out->id = id;
      out->bytes.resize(wire::kHeaderSize + head.size() + tail_size);
      uint8_t *p = out->bytes.data();
      wire::put_header(p, head.size() + tail_size, id, op);
      if (head.size() != 0) std::memcpy(p + wire::kHeaderSize, head.data(), head.size());
      if (tail_size != 0) std::memcpy(p + wire::kHeaderSize + head.size(), tail, tail_size);
      return true;
    } catch (...) {
      return false;
    }
  }

  // Under mu_: the frame goes to the outbox, and the owner, if any, is woken
  // to send it.
  void post(Outgoing frame) {
    outbox_.push_back(std::move(frame));
    if (owned_) poke();
  }

  // Under mu_ (so the descriptor cannot be closed meanwhile).
  void poke() {
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

  // Registers `p`, posts its frame and waits for the answer or the
  // deadline, owning the stream meanwhile when nobody else does.
  zc_err_t call(Pending *p, const zc::Bytes &head, const uint8_t *tail, size_t tail_size) {
    if (head.size() + tail_size > wire::kMaxFrame - (wire::kHeaderSize - 4))
      return ZCE_CLIENT_NOMEM;  // the server would refuse it: not sent
    Outgoing frame;
    if (!make_frame(&frame, 0, p->op, head, tail, tail_size)) return ZCE_CLIENT_NOMEM;
    std::unique_lock<std::mutex> l(mu_);
    if (dead_ || closed_.load()) return ZCE_CLIENT_CONNERR;
    if (++next_id_ == 0) next_id_ = 1;
    p->id = next_id_;
    frame.id = p->id;
    wire::put_u32(frame.bytes.data() + 4, p->id);
    try {
      post(std::move(frame));
    } catch (...) {
      return ZCE_CLIENT_NOMEM;
    }
    p->next = pending_;
    pending_ = p;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_);
    while (!p->done) {
      if (!owned_ && !reader_wanted_ && !closed_.load() && !dead_) {
        owned_ = true;
        l.unlock();
        own(p, deadline);
        l.lock();
        owned_ = false;
        hand_over(p);
        if (!p->done && Clock::now() >= deadline) break;
      } else if (p->cv.wait_until(l, deadline) == std::cv_status::timeout && !p->done) {
        break;
      }
    }
    if (!p->done) {
      // Timed out: nothing of this call stays behind but, when part of its
      // frame went out already, the rest of the frame.
      unlink(p);
      withdraw(p->id);
      return ZCE_CLIENT_CONNERR;
    }
    return p->status;
  }

  // Under mu_, by an owner stepping down: the reader thread, close(), or
  // the next waiting caller takes over.
  void hand_over(const Pending *stepping_down) {
    owner_cv_.notify_all();
    for (Pending *q = pending_; q != nullptr; q = q->next)
      if (q != stepping_down && !q->done) {
        q->cv.notify_one();
        return;
      }
  }

  // The reader thread, once: it takes over when the leading caller (if any)
  // steps down.
  bool start_reader() {
    std::lock_guard<std::mutex> l(mu_);
    if (reader_wanted_) return true;
    try {
      reader_ = std::thread([this] { read_loop(); });
    } catch (...) {
      return false;
    }
    reader_wanted_ = true;
    if (owned_) poke();
    return true;
  }

  void read_loop() noexcept {
    {
      std::unique_lock<std::mutex> l(mu_);
      owner_cv_.wait(l, [this] { return !owned_ || closed_.load(); });
      if (closed_.load()) return;
      owned_ = true;
    }
    own(nullptr, Clock::time_point::max());
    std::lock_guard<std::mutex> l(mu_);
    owned_ = false;
    hand_over(nullptr);
  }

  // Under mu_.
  void unlink(Pending *p) {
    for (Pending **q = &pending_; *q != nullptr; q = &(*q)->next)
      if (*q == p) {
        *q = p->next;
        return;
      }
  }

  // Under mu_: the unsent frame of a call that gave up.
  void withdraw(uint32_t id) {
    for (auto it = outbox_.begin(); it != outbox_.end(); ++it)
      if (it->id == id) {
        outbox_.erase(it);
        return;
      }
  }

  // The owner's loop: sends what is posted, reads and hands out what comes,
  // until `mine` is answered or its deadline passes (never, for the reader
  // thread), the connection is closed or broken, or the reader thread wants
  // the stream.
  void own(const Pending *mine, Clock::time_point deadline) {
    for (;;) {
      {
        std::lock_guard<std::mutex> l(mu_);
        if (closed_.load() || dead_) return;
        if (mine != nullptr && (mine->done || reader_wanted_)) return;
        while (!outbox_.empty()) {
          sending_.push_back(std::move(outbox_.front()));
          outbox_.pop_front();
        }
      }
      if (!write_some()) {
        read_last_words();
        return fail_all();
      }
      int wait_ms = -1;
      if (deadline != Clock::time_point::max()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return;
        wait_ms = static_cast<int>(std::min<long long>(left + 1, 1 << 30));
      }
      const short out = sending_.empty() ? 0 : POLLOUT;
      pollfd pfd[2] = {{fd_, static_cast<short>(POLLIN | out), 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(pfd, 2, wait_ms) < 0) {
        if (errno == EINTR) continue;
        return fail_all();
      }
      if ((pfd[1].revents & POLLIN) != 0) {
        uint64_t count;
        (void)!::read(wake_fd_, &count, sizeof count);
      }
      if ((pfd[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !read_some()) return fail_all();
    }
  }

  // The owner's: writes what the stream takes now; false when it broke.
  bool write_some() {
    while (!sending_.empty()) {
      Outgoing &front = sending_.front();
      const ssize_t n = ::send(fd_, front.bytes.data() + front.sent,
                               front.bytes.size() - front.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      front.sent += static_cast<size_t>(n);
      if (front.sent == front.bytes.size()) sending_.pop_front();
    }
    return true;
  }

  // What the cutter hands over: whole frames and answers too large to take.
  struct Cuts {
    Stream *stream;
    bool frame(uint32_t id, uint8_t op, evx_buf_t *body) { return stream->dispatch(id, op, body); }
    void too_large(uint32_t id) { stream->refuse_answer(id); }
  };

  // The owner's: reads what is there; false when the stream is to end.
  // `idle` (when given) tells whether nothing was there to read.
  bool read_some(bool *idle = nullptr) {
    Cuts cuts{this};
    size_t room = 0;
    uint8_t *straight = cutter_.direct(&room);
    const bool direct = straight != nullptr && room >= sizeof chunk_;
    const ssize_t n = direct ? ::read(fd_, straight, room) : ::read(fd_, chunk_, sizeof chunk_);
    if (idle != nullptr) *idle = n < 0;
    if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    const auto cut = direct ? cutter_.took(static_cast<size_t>(n), cuts)
                            : cutter_.feed(chunk_, static_cast<size_t>(n), zc::reply_fits, cuts);
    return cut != zc::FrameCutter::Cut::kBroken;
  }

  // The owner's, once writing broke: what the server said before it went
  // (its reason, when it refused us) is still read.
  void read_last_words() {
    bool idle = false;
    for (int k = 0; k < 64 && read_some(&idle) && !idle; ++k) {
    }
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
    outbox_.clear();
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
        // Nothing is delivered once the connection is closing. A full queue
        // drops the event: a server cannot make us hold more.
        if (closed_.load()) return true;
        (void)sink_->deliver(sub, time, in.rest(), in.left());
        return true;
      }
      case wire::kRefuse: {
        // The server's last word: why it will not serve us. The stream ends.
        const char *reason = nullptr;
        if (id != 0 || !in.cstr(&reason) || !in.done()) return false;
        try {
          std::lock_guard<std::mutex> l(mu_);
          refusal_ = *reason != '\0' ? reason : "refused";
        } catch (...) {
        }
        return false;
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
  int wake_fd_ = -1;
  std::thread reader_;
  std::atomic<bool> closed_{false};   // set under mu_; read also without it
  std::mutex mu_;                     // pending_, next_id_, dead_, owned_, reader_wanted_, outbox_
  std::condition_variable owner_cv_;  // owned_ cleared
  bool owned_ = false;                // a thread owns the stream now
  bool reader_wanted_ = false;        // the reader thread owns it from now on
  Pending *pending_ = nullptr;
  uint32_t next_id_ = 0;
  bool dead_ = false;
  std::string refusal_;  // why the server refused the connection
  std::deque<Outgoing> outbox_;
  // The owner's only.
  std::deque<Outgoing> sending_;  // the front may be partly sent
  zc::FrameCutter cutter_;        // a frame read in part stays here
  uint8_t chunk_[64 * 1024];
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
