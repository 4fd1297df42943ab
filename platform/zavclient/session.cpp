// The server end of a stream connection: decodes request frames (wire.hpp),
// runs them against the server through a loopback transport, and hands the
// answers, events and revocations back as frames. The program that owns the
// socket does the reading, writing and accounting.
#include <sys/uio.h>

#include <unordered_map>

#include "wire.hpp"
#include "zc_internal.hpp"

namespace wire = zc::wire;

// Requests come in through zs_session_handle, which checks the frame and passes it to handle();
// that calls the loopback transport and writes the result with answer(). In the other direction
// the loopback calls deliver() and revoke() on the session as its event sink. Both directions end
// in the send callback, whose last argument is 0 for answers and 1 for events and revocations.
// They share subs, which ties each subscription to one unit taken through the optional charge
// callback. The session must outlive its loopback, so destruction closes the transport first.
struct zs_session final : zc::EventSink {
  zs_session(zs_send_f s, zs_charge_f c, void *ctx) : send(s), charge(c), context(ctx) {}
  zc::Transport *loop = nullptr;
  zs_send_f send;
  zs_charge_f charge;
  void *context;
  std::mutex mu;                                // subs; never held while calling the server
  std::unordered_map<uint64_t, uint64_t> subs;  // the peer's subscription id -> object id

  bool deliver(uint64_t sub, const struct timespec &time, const uint8_t *bytes,
               size_t size) noexcept override {
    uint8_t head[wire::kHeaderSize + 20];
    // The 20 bytes are subscription (8), seconds (8) and nanoseconds (4). With a 12-byte payload
    // the length field holds 20 + 12 + 5 = 37 and the whole frame is 41 bytes.
    wire::put_header(head, 20 + size, 0, wire::kEvent);
    wire::put_u64(head + wire::kHeaderSize, sub);
    int64_t sec = time.tv_sec;
    uint64_t usec;
    // Copying the bits keeps times before the epoch intact; the client copies them back into a
    // signed value.
    std::memcpy(&usec, &sec, sizeof sec);
    wire::put_u64(head + wire::kHeaderSize + 8, usec);
    wire::put_u32(head + wire::kHeaderSize + 16, static_cast<uint32_t>(time.tv_nsec));
    // The head is on this stack and the payload is borrowed, so send must be finished with both
    // when it returns.
    iovec iov[2] = {{head, sizeof head}, {const_cast<uint8_t *>(bytes), size}};
    return send(context, iov, 2, 1) == 0;
  }

  void revoke(uint64_t sub) noexcept override {
    bool had;
    {
      std::lock_guard<std::mutex> l(mu);
      // Whoever erases the entry gives back its charge: if unsubscribe() got here first, nothing
      // is erased and no second -1 follows.
      had = subs.erase(sub) != 0;
    }
    if (had && charge != nullptr) charge(context, -1);
    uint8_t frame[wire::kHeaderSize + 8];
    wire::put_header(frame, 8, 0, wire::kRevoke);
    wire::put_u64(frame + wire::kHeaderSize, sub);
    iovec iov{frame, sizeof frame};
    (void)send(context, &iov, 1, 1);
  }

  // Sends the answer to request `id`: status, then `payload`.
  void answer(uint32_t id, zc_err_t st, const uint8_t *payload, size_t size) {
    uint8_t head[wire::kHeaderSize + 4];
    wire::put_header(head, 4 + size, id, wire::kAnswer);
    wire::put_u32(head + wire::kHeaderSize, static_cast<uint32_t>(st));
    iovec iov[2] = {{head, sizeof head}, {const_cast<uint8_t *>(payload), size}};
    (void)send(context, iov, size != 0 ? 2 : 1, 0);
  }

  zc_err_t subscribe(uint64_t object, const char *event, uint64_t sub) {
    {
      std::lock_guard<std::mutex> l(mu);
      // A duplicate id is refused before anything is charged, leaving the existing subscription
      // untouched.
      if (subs.count(sub) != 0) return ZCE_SERVER_EXISTS;
      try {
        // Recorded before the server is called, so that a revocation arriving during that call
        // already finds the entry.
        subs.emplace(sub, object);
      } catch (...) {
        return ZCE_SERVER_NOMEM;
      }
    }
    zc_err_t st = ZCE_OK;
    if (charge != nullptr && charge(context, 1) != 0) {
      st = ZCE_SERVER_NOMEM;  // over the peer's limit
    } else {
      st = loop->subscribe(object, event, sub);
      // Only an accepted charge is returned; a refused one took nothing.
      if (st != ZCE_OK && charge != nullptr) charge(context, -1);
    }
    if (st != ZCE_OK) {
      std::lock_guard<std::mutex> l(mu);
      // Frees the id, so the peer can try again with the same one.
      subs.erase(sub);
    }
    return st;
  }

  void unsubscribe(uint64_t sub) {
    uint64_t object;
    {
      std::lock_guard<std::mutex> l(mu);
      auto it = subs.find(sub);
      // An unknown id is ignored, as when a revocation has already removed the entry.
      if (it == subs.end()) return;
      object = it->second;
      subs.erase(it);
    }
    // Uses the object recorded at subscription; the one in the request frame is parsed but not
    // used.
    loop->unsubscribe(object, sub);
    if (charge != nullptr) charge(context, -1);
  }

  // Runs one request; false when the frame is no request at all.
  bool handle(uint32_t id, uint8_t op, zc::Reader in) {
    uint64_t object = 0, sub = 0;
    const char *text = nullptr;
    // Leaving the switch by break means the body did not parse and gets the ZCE_SERVER_ILLEGAL
    // answer at the end.
    switch (op) {
      case wire::kLookup: {
        const char *domain, *ifname;
        if (!in.cstr(&domain) || !in.cstr(&ifname)) break;
        zc::LookupReply reply;
        zc_err_t st = loop->lookup(in.rest(), in.left(), domain, ifname, &reply);
        uint8_t out[17];
        wire::put_u64(out, reply.object);
        uint32_t major, minor;
        std::memcpy(&major, &reply.version.av_major, sizeof major);
        std::memcpy(&minor, &reply.version.av_minor, sizeof minor);
        wire::put_u32(out + 8, major);
        wire::put_u32(out + 12, minor);
        out[16] = reply.derives ? 1 : 0;
        // A failure goes out as the bare status: the client turns a failed lookup with trailing
        // bytes into ZCE_CLIENT_SYSTEM.
        answer(id, st, out, st == ZCE_OK ? sizeof out : 0);
        return true;
      }
      case wire::kList: {
        uint32_t major, minor;
        if (!in.u32(&major) || !in.u32(&minor)) break;
        evx_version_t version;
        std::memcpy(&version.av_major, &major, sizeof major);
        std::memcpy(&version.av_minor, &minor, sizeof minor);
        zc::Bytes reply;
        zc_err_t st = loop->list(in.rest(), in.left(), version, &reply);
        answer(id, st, reply.data(), st == ZCE_OK ? reply.size() : 0);
        return true;
      }
      case wire::kGet:
      case wire::kInvoke: {
        if (!in.u64(&object) || !in.cstr(&text)) break;
        // A get takes no arguments, so leftover bytes are malformed; for an invoke they are the
        // argument slots.
        if (op == wire::kGet && !in.done()) break;
        zc::BufLease reply;
        zc_err_t st = op == wire::kGet
                          ? loop->get(object, text, reply.get())
                          : loop->invoke(object, text, in.rest(), in.left(), reply.get());
        // ZCE_SERVER_OBJECT carries the error slot, so its bytes are sent as well.
        const bool payload = st == ZCE_OK || st == ZCE_SERVER_OBJECT;
        answer(id, st, reply.get()->data, payload ? reply.get()->size : 0);
        return true;
      }
      case wire::kSubscribe:
        if (!in.u64(&object) || !in.cstr(&text) || !in.u64(&sub) || !in.done()) break;
        answer(id, subscribe(object, text, sub), nullptr, 0);
        return true;
      case wire::kUnsubscribe:
        if (in.u64(&object) && in.u64(&sub) && in.done()) unsubscribe(sub);
        return true;  // no answer either way
      default:
        return false;
    }
    answer(id, ZCE_SERVER_ILLEGAL, nullptr, 0);  // a known request with a malformed body
    return true;
  }
};

extern "C" {

// Returns 0 while the header is incomplete, -1 for an impossible length, else the size of the
// whole frame including the length field. Sets *id only in the last case, and applies no upper
// limit.
long long zs_frame_size(const uint8_t *bytes, size_t available, uint32_t *id) {
  if (bytes == nullptr || available < wire::kHeaderSize) return 0;
  const uint32_t length = wire::get_u32(bytes);
  // The length must cover at least id and operation: 5 gives a 9-byte frame with an empty body, 4
  // is refused.
  if (length < wire::kHeaderSize - 4) return -1;
  if (id != nullptr) *id = wire::get_u32(bytes + 4);
  return static_cast<long long>(length) + 4;
}

size_t zs_refusal_frame(const char *reason, uint8_t *out, size_t size) {
  if (reason == nullptr) reason = "";
  size_t text = std::strlen(reason) + 1;
  const size_t most = size > wire::kHeaderSize + 4 ? size - wire::kHeaderSize - 4 : 0;
  if (most == 0) return 0;
  if (text > most) text = most;  // cut short, still NUL-terminated
  wire::put_header(out, 4 + text, 0, wire::kRefuse);
  wire::put_u32(out + wire::kHeaderSize, static_cast<uint32_t>(text));
  std::memcpy(out + wire::kHeaderSize + 4, reason, text - 1);
  out[wire::kHeaderSize + 4 + text - 1] = '\0';
  return wire::kHeaderSize + 4 + text;
}

zs_session_t *zs_session_create(zs_server_t *server, zs_send_f send, zs_charge_f charge,
                                void *context) {
  if (server == nullptr || send == nullptr) return nullptr;
  auto *s = new (std::nothrow) zs_session(send, charge, context);
  if (s == nullptr) return nullptr;
  // The session is built first because the loopback takes it as its sink.
  s->loop = zc::new_loopback(server, s);
  if (s->loop == nullptr) {
    delete s;
    return nullptr;
  }
  return s;
}

int zs_session_handle(zs_session_t *session, const uint8_t *frame, size_t size) {
  if (session == nullptr || frame == nullptr) return -1;
  const long long whole = zs_frame_size(frame, size, nullptr);
  // The buffer must hold exactly one frame. The earlier tests guarantee at least 9 bytes, so size
  // - 4 cannot wrap.
  if (whole <= 0 || static_cast<unsigned long long>(whole) != size || size - 4 > ZS_FRAME_MAX)
    return -1;
  const uint32_t id = wire::get_u32(frame + 4);
  const uint8_t op = frame[8];
  // Id 0 is left to unsubscribe, the one request without an answer to match.
  if (id == 0 && op != wire::kUnsubscribe) return -1;
  return session->handle(id, op, zc::Reader(frame + wire::kHeaderSize, size - wire::kHeaderSize))
             ? 0
             : -1;
}

void zs_session_refuse(zs_session_t *session, uint32_t id, zc_err_t status) {
  if (session != nullptr && id != 0) session->answer(id, status, nullptr, 0);
}

void zs_session_destroy(zs_session_t *session) {
  if (session == nullptr) return;
  session->loop->close();  // no deliver() or revoke() follows
  size_t left;
  {
    std::lock_guard<std::mutex> l(session->mu);
    // Counted after close(), when revoke() can no longer shrink the map; three entries left mean
    // three charges of -1.
    left = session->subs.size();
  }
  if (session->charge != nullptr)
    for (size_t i = 0; i < left; i++) session->charge(session->context, -1);
  delete session->loop;
  delete session;
}

}  // extern "C"
