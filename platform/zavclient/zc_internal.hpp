// Internal declarations shared by the zavclient translation units. Nothing
// here is exported: the library is built with -fvisibility=hidden and a
// version script that lets only the functions of the three headers through.
#ifndef ZC_INTERNAL_HPP
#define ZC_INTERNAL_HPP

#pragma GCC visibility push(default)
#include "evx.h"
#include "zavclient.h"
#include "zavserver.h"
#include "zavtest.h"
#pragma GCC visibility pop

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

// The build flavour of the stand-ins (QOR_PLATFORM_FLAVOUR): 1 for the
// alternative choices where the contract leaves them to the implementer.
#ifndef QOR_PLATFORM_FLAVOUR_ALT
#define QOR_PLATFORM_FLAVOUR_ALT 0
#endif

namespace zc {

// Whether a member's result or error slot carries a value at all.
inline bool has_type(const evx_type_t *t) {
  return t != nullptr && t->t_type != DT_VOID;
}

// Misuse of the runtime (a handle that is not live, an argument of the wrong
// kind): reported on stderr and the process aborted.
[[noreturn]] void misuse(const char *caller, const void *what, const char *problem) noexcept;

// ---------------------------------------------------------------------------
// Bytes: a growable malloc'd byte buffer (never throws), and a bounds-checked
// reader. Used for the runtime's own messages (names, listing replies); values
// travel in evx_buf_t buffers filled by evx_encode.
// ---------------------------------------------------------------------------
class Bytes {
 public:
  Bytes() = default;
  Bytes(const Bytes &) = delete;
  Bytes &operator=(const Bytes &) = delete;
  ~Bytes() { std::free(data_); }

  const uint8_t *data() const { return data_; }
  size_t size() const { return size_; }

  bool put(const void *bytes, size_t n);
  bool put_u8(uint8_t v) { return put(&v, 1); }
  bool put_u32(uint32_t v);
  // u32 length (NUL included), the bytes and a NUL: a decoder can point into
  // the buffer without copying.
  bool put_cstr(const char *text);

 private:
  bool reserve(size_t extra);
  uint8_t *data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

class Reader {
 public:
  Reader(const uint8_t *bytes, size_t size) : p_(bytes), size_(size) {}
  bool u8(uint8_t *v);
  bool u32(uint32_t *v);
  // A string written by put_cstr: checked for its terminator, borrowed.
  bool cstr(const char **text);
  size_t left() const { return size_ - off_; }
  bool done() const { return off_ == size_; }
  bool u64(uint64_t *v) {
    uint32_t lo, hi;
    if (left() < 8 || !u32(&lo) || !u32(&hi)) return false;
    *v = static_cast<uint64_t>(hi) << 32 | lo;
    return true;
  }
  // What is left, borrowed.
  const uint8_t *rest() const { return p_ + off_; }

 private:
  const uint8_t *p_;
  size_t size_;
  size_t off_ = 0;
};

// Names on the wire: scheme byte (0xff plain), u32 pair count, the domain,
// then key and value strings (put_cstr each).
bool encode_name(const evx_name_t *name, Bytes *out);
// 0 with *out, -1 malformed, -2 exhaustion.
int decode_name(Reader *in, evx_name_t **out);

// ---------------------------------------------------------------------------
// Member lookup in a descriptor: own vectors first, then the parents'
// (depth-limited against malformed cyclic descriptors).
// ---------------------------------------------------------------------------
evx_attribute_t *find_attribute(const evx_object_t *iface, const char *name);
evx_method_t *find_method(const evx_object_t *iface, const char *name);
evx_event_t *find_event(const evx_object_t *iface, const char *name);
// The attributes and methods of one interface found by name so far, for the
// handle or published object bound to it: a call finds its member with one
// string comparison instead of a search through the interface and its
// parents. A slot is chosen by the address of the name (callers pass the
// same string every time) and its member is only taken when its name equals
// the one asked for, so a hit finds what the search would find (the first
// member of that name), whatever the caller's string. Safe to share between
// threads; the interface must outlive the cache, as it outlives its handle.
class MemberCache {
 public:
  // Before first use, by the one thread that creates the handle or object.
  void bind(const evx_object_t *iface) noexcept { iface_ = iface; }
  evx_attribute_t *attribute(const char *name) noexcept {
    return cached(attributes_, name, &evx_attribute_t::aa_name, find_attribute);
  }
  evx_method_t *method(const char *name) noexcept {
    return cached(methods_, name, &evx_method_t::am_name, find_method);
  }

 private:
  static constexpr size_t kSlots = 16;
  template <class T>
  T *cached(std::atomic<T *> (&slots)[kSlots], const char *name, const char *T::*name_field,
            T *(*search)(const evx_object_t *, const char *)) noexcept {
    if (name == nullptr) return nullptr;
    std::atomic<T *> &slot = slots[(reinterpret_cast<uintptr_t>(name) >> 3) % kSlots];
    T *m = slot.load(std::memory_order_acquire);
    if (m != nullptr && std::strcmp(m->*name_field, name) == 0) return m;
    m = search(iface_, name);
    if (m != nullptr) slot.store(m, std::memory_order_release);
    return m;
  }
  const evx_object_t *iface_ = nullptr;
  std::atomic<evx_attribute_t *> attributes_[kSlots] = {};
  std::atomic<evx_method_t *> methods_[kSlots] = {};
};

// Is `iface` the interface (domain, ifname) or derived from it?
bool derives_from(const evx_object_t *iface, const char *domain, const char *ifname);

// ---------------------------------------------------------------------------
// Transport: what a connection needs from the server side, in terms of bytes
// and texts only. The loopback transport implements it over a zs_server in
// this process; a socket transport can implement it later. Every method is
// noexcept and reports with a status.
// ---------------------------------------------------------------------------
struct LookupReply {
  uint64_t object = 0;
  evx_version_t version = {0, 0};
  bool derives = false;  // the object's interface is (domain, ifname) or derives from it
};

// Upward path for events: a transport hands each event to its connection.
class EventSink {
 public:
  // Copies the bytes; never calls back into the transport. Returns false
  // when the event could not be queued (exhaustion).
  virtual bool deliver(uint64_t subscription, const struct timespec &time, const uint8_t *bytes,
                       size_t size) noexcept = 0;
  // Drops the queued events of a subscription whose object was withdrawn.
  virtual void revoke(uint64_t subscription) noexcept = 0;

 protected:
  ~EventSink() = default;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // `name`: an encoded plain name. The server answers with the object's id,
  // its version and whether its interface is or derives from (domain, ifname).
  virtual zc_err_t lookup(const uint8_t *name, size_t size, const char *domain, const char *ifname,
                          LookupReply *reply) noexcept = 0;
  // `pattern`: an encoded pattern. Reply: u32 count, then encoded names.
  virtual zc_err_t list(const uint8_t *pattern, size_t size, evx_version_t version,
                        Bytes *reply) noexcept = 0;
  // Reply on ZCE_OK: the result slot (nothing for a member without result);
  // on ZCE_SERVER_OBJECT: the error slot; otherwise nothing.
  virtual zc_err_t get(uint64_t object, const char *attribute, evx_buf_t *reply) noexcept = 0;
  // `args`: one slot per parameter, in order.
  virtual zc_err_t invoke(uint64_t object, const char *method, const uint8_t *args, size_t size,
                          evx_buf_t *reply) noexcept = 0;
  // Events of the object's `event` go to the sink under `subscription`.
  virtual zc_err_t subscribe(uint64_t object, const char *event,
                             uint64_t subscription) noexcept = 0;
  virtual void unsubscribe(uint64_t object, uint64_t subscription) noexcept = 0;
  // Ends all traffic: no deliver() call follows once it returns.
  virtual void close() noexcept = 0;
  // The connection to the server broke (not merely a call without answer).
  virtual bool lost() noexcept { return false; }
  // The server refused the connection: its reason, cut to size.
  virtual bool refused(char * /*why*/, size_t /*size*/) noexcept { return false; }
  // Calls registered and waiting for their answer now.
  virtual size_t calls_waiting() noexcept { return 0; }
};

// Does a reply of `bytes` stay within the limit of zc_set_max_reply_size
// (reply_limit.cpp)? A transport that reads a length before the body checks
// it there, before allocating for the body.
bool reply_fits(size_t bytes) noexcept;

// A new connection over the transport that `make` builds for it (null on
// exhaustion); the connection owns the transport.
zc_err_t connect(Transport *(*make)(EventSink *sink, void *context), void *context,
                 zc_conn_t **conn) noexcept;

// Loopback transport factory (server.cpp).
Transport *new_loopback(zs_server_t *server, EventSink *sink) noexcept;

// Stream transport over a connected stream socket (stream_transport.cpp):
// a daemon's Unix socket, or a socket pair to an ssh child (`child` > 0:
// reaped at close). Takes `fd` and the child over on every path. A call
// without answer after `timeout_ms` fails with ZCE_CLIENT_CONNERR on its
// own; the connection goes on.
Transport *new_stream(int fd, int child, EventSink *sink, int timeout_ms) noexcept;

// Addresses: unix:PATH and ssh://[USER@]HOST[:PORT][/SOCKET] (connect.cpp).
struct Address {
  enum Kind { kUnix, kSsh } kind = kUnix;
  std::string path;  // unix: the socket; ssh: the remote socket, empty for the default
  std::string user, host, port;
};
// Empty on success, else what is wrong with the address.
std::string parse_address(const char *text, Address *out);
// Splits a command line as a shell would split words (quotes and
// backslashes, no expansion); false for an unterminated quote.
bool split_command(const std::string &line, std::vector<std::string> *words);
// The ssh command line for an ssh address: `ssh` (or the words of
// QOR_SSH), options for user and port, the host and the remote command.
std::vector<std::string> ssh_command(const Address &address, const std::vector<std::string> &ssh);

// ---------------------------------------------------------------------------
// Observer (client.cpp): returns ZC_OBSERVE_PASS when none is set.
// ---------------------------------------------------------------------------
int observe(const zc_call_t &call) noexcept;
bool observer_set() noexcept;

// Offers a call of `kind` to the observer; `describe` fills in the call's
// arguments and runs only when an observer is set.
template <class Describe>
int observe_call(zc_call_kind_t kind, Describe &&describe) noexcept {
  if (!observer_set()) return ZC_OBSERVE_PASS;
  zc_call_t call{};
  call.zcc_kind = kind;
  describe(call);
  return observe(call);
}

// Encoded-value buffers: a per-thread cached buffer when it is free, else a
// fresh one. Keeps the heap out of the common call path.
class BufLease {
 public:
  BufLease() noexcept;
  ~BufLease();
  BufLease(const BufLease &) = delete;
  BufLease &operator=(const BufLease &) = delete;
  evx_buf_t *get() { return buf_; }

 private:
  evx_buf_t *buf_;
  evx_buf_t own_{nullptr, 0, 0};
  bool cached_;
};

}  // namespace zc

#endif
