// Client side: connections, handles, lookup and listing, attribute reads and
// method calls, event subscription and delivery, the observer, status texts.
//
// Locks of a connection: `mu` (subscriptions, delivery state) may be held
// while calling the transport; `qmu` (event queue) is a leaf: nothing else is
// locked while holding it. Handlers run with no lock held.
#include "zc_internal.hpp"

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------
namespace {

struct Sub {
  Sub *next;
  uint64_t id;
  zc_instance *handle;
  const evx_event_t *event;
  zc_event_callback_f handler;
  void *arg;
};

// One queued event: the bytes follow the record in the same block.
struct EvNode {
  EvNode *next;
  uint64_t sub;
  struct timespec time;
  size_t size;
  uint8_t *bytes() { return reinterpret_cast<uint8_t *>(this + 1); }
};

}  // namespace

struct zc_conn final : zc::EventSink {
  std::atomic<long> refs{1};  // the open connection, its handles, a detached delivery thread
  std::atomic<bool> closed{false};
  zc::Transport *transport = nullptr;

  // The receive buffer, kept across calls (see ReplyLease).
  evx_buf_t reply{nullptr, 0, 0};
  std::atomic<bool> reply_taken{false};

  std::mutex mu;
  std::condition_variable cv;  // `running` changed
  Sub *subs = nullptr;
  uint64_t next_sub = 1;
  uint64_t running = 0;            // subscription whose handler runs now, 0 for none
  std::thread::id handler_thread;  // the thread that runs it
  std::thread thread;
  std::atomic<bool> thread_started{false};
  std::thread::id thread_id;

  std::mutex qmu;
  std::condition_variable qcv;
  EvNode *head = nullptr;
  EvNode *tail = nullptr;
  size_t queued = 0;  // bytes of the queued events: a server cannot make us hold more than
  static constexpr size_t kMaxQueued = size_t{64} << 20;  // this, whatever it sends
  bool stop = false;

  bool deliver(uint64_t sub, const struct timespec &time, const uint8_t *bytes,
               size_t size) noexcept override;
  void revoke(uint64_t sub) noexcept override;
  void run() noexcept;
  void dispatch(EvNode *n) noexcept;
  ~zc_conn() {
    delete transport;
    evx_buf_release(&reply);
  }
};

constexpr uint32_t kLiveHandle = 0x7a63484c;  // "zcHL"
constexpr uint32_t kDeadHandle = 0x64656164;

struct zc_instance {
  uint32_t magic = kLiveHandle;
  std::atomic<long> refs{1};  // the caller's, one per subscription
  zc_conn *conn;
  evx_name_t *name;
  evx_object_t *iface;
  zc::MemberCache members;  // of iface
  uint64_t object;
};

namespace {

// The buffer a call receives its reply in: the connection's own, which keeps
// its capacity from call to call so that replies of a steady size arrive
// without touching the heap, or, while another thread's call holds that one,
// a buffer of the call's own. A buffer grown past kMaxKeptReply is let go
// after use rather than pinned for the connection's life.
class ReplyLease {
 public:
  explicit ReplyLease(zc_conn *c) noexcept
      : conn_(c), buf_(&own_), kept_(!c->reply_taken.exchange(true, std::memory_order_acquire)) {
    if (kept_) buf_ = &c->reply;
    buf_->size = 0;
  }
  ~ReplyLease() {
    if (!kept_ || buf_->capacity > kMaxKeptReply) evx_buf_release(buf_);
    buf_->size = 0;
    if (kept_) conn_->reply_taken.store(false, std::memory_order_release);
  }
  ReplyLease(const ReplyLease &) = delete;
  ReplyLease &operator=(const ReplyLease &) = delete;
  evx_buf_t *get() { return buf_; }

 private:
  static constexpr size_t kMaxKeptReply = size_t{64} << 20;
  zc_conn *conn_;
  evx_buf_t own_{nullptr, 0, 0};
  evx_buf_t *buf_;
  bool kept_;
};

void conn_release(zc_conn *c) {
  if (c->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete c;
}

// The trailing parameter of subscription: the default flavour insists on
// null, the alternative one ignores it.
bool reserved_accepted([[maybe_unused]] const void *reserved) {
#if QOR_PLATFORM_FLAVOUR_ALT
  return true;
#else
  return reserved == nullptr;
#endif
}

// A handle given to an entry point must be one that lookup made and that has
// not been released since.
zc_instance *live(zc_instance *h, const char *caller) {
  if (h->magic != kLiveHandle)
    zc::misuse(caller, h, "is not a live handle (released, or not made by zc_lookup)");
  return h;
}

void handle_release(zc_instance *h) {
  if (h->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    *static_cast<volatile uint32_t *>(&h->magic) = kDeadHandle;  // kept before delete
    evx_name_rele(h->name);
    conn_release(h->conn);
    delete h;
  }
}

// ---------------------------------------------------------------------------
// Observer: a flag read on the fast path, the pair under a mutex.
// ---------------------------------------------------------------------------
struct Observer {
  std::mutex mu;
  std::atomic<bool> set{false};
  zc_observer_f fn = nullptr;
  void *ctx = nullptr;
};
constinit Observer g_observer;

// Decodes the one slot of a reply.
zc_err_t decode_reply(const evx_type_t *type, boolean_t nullable, const evx_buf_t *reply,
                      evx_data_t **out) {
  size_t off = 0;
  evx_data_t *v = nullptr;
  int rc = evx_decode(type, reply->data, reply->size, &off, &v);
  if (rc == -2) return ZCE_CLIENT_NOMEM;
  if (rc != 0) return ZCE_CLIENT_SYSTEM;
  if (off != reply->size || (v == nullptr && !nullable)) {
    evx_data_free(v);
    return ZCE_CLIENT_SYSTEM;
  }
  *out = v;
  return ZCE_OK;
}

// What an attribute read or a method call answers with: its result and its
// error object, each with its descriptor and whether it may be absent.
struct Answer {
  const evx_type_t *type;
  boolean_t nullable;
  const evx_type_t *error_type;
  boolean_t error_nullable;

  static Answer of(const evx_attribute_t &a) {
    return {a.aa_type, a.aa_nullable, a.aa_read_error, a.aa_re_nullable};
  }
  static Answer of(const evx_method_t &m) {
    return {m.am_result, m.am_nullable, m.am_error, m.am_error_nullable};
  }
  // Is there an out for each of them that can come?
  bool outs_given(evx_data_t **result, evx_data_t **error) const {
    return !(zc::has_type(type) && result == nullptr) &&
           !(zc::has_type(error_type) && error == nullptr);
  }
};

// The common end of zc_get and zc_invoke.
zc_err_t finish(zc_err_t st, const evx_buf_t *reply, const Answer &answer, evx_data_t **result,
                evx_data_t **error) {
  if ((st == ZCE_OK || st == ZCE_SERVER_OBJECT) && !zc::reply_fits(reply->size))
    return ZCE_CLIENT_NOMEM;
  if (st == ZCE_OK) {
    if (!zc::has_type(answer.type)) {
      if (result != nullptr) *result = nullptr;
      return ZCE_OK;
    }
    evx_data_t *v = nullptr;
    st = decode_reply(answer.type, answer.nullable, reply, &v);
    if (st == ZCE_OK) *result = v;
    return st;
  }
  if (st == ZCE_SERVER_OBJECT) {
    if (!zc::has_type(answer.error_type) || error == nullptr) return ZCE_CLIENT_SYSTEM;
    evx_data_t *v = nullptr;
    zc_err_t dst = decode_reply(answer.error_type, answer.error_nullable, reply, &v);
    if (dst != ZCE_OK) return dst;
    *error = v;
    return ZCE_SERVER_OBJECT;
  }
  return st;
}

void free_nodes(EvNode *n) {
  while (n != nullptr) {
    EvNode *next = n->next;
    std::free(n);
    n = next;
  }
}

}  // namespace

namespace zc {

int observe(const zc_call_t &call) noexcept {
  if (!g_observer.set.load(std::memory_order_acquire)) return ZC_OBSERVE_PASS;
  zc_observer_f fn;
  void *ctx;
  {
    std::lock_guard<std::mutex> lock(g_observer.mu);
    fn = g_observer.fn;
    ctx = g_observer.ctx;
  }
  return fn != nullptr ? fn(&call, ctx) : ZC_OBSERVE_PASS;
}

bool observer_set() noexcept {
  return g_observer.set.load(std::memory_order_acquire);
}

}  // namespace zc

// ---------------------------------------------------------------------------
// Event delivery
// ---------------------------------------------------------------------------
bool zc_conn::deliver(uint64_t sub, const struct timespec &time, const uint8_t *bytes,
                      size_t size) noexcept {
  if (size > SIZE_MAX - sizeof(EvNode)) return false;
  auto *n = static_cast<EvNode *>(std::malloc(sizeof(EvNode) + size));
  if (n == nullptr) return false;
  n->next = nullptr;
  n->sub = sub;
  n->time = time;
  n->size = size;
  if (size != 0) std::memcpy(n->bytes(), bytes, size);
  std::lock_guard<std::mutex> lock(qmu);
  if (stop || size > kMaxQueued - queued) {
    std::free(n);
    return false;
  }
  queued += size;
  if (tail != nullptr)
    tail->next = n;
  else
    head = n;
  tail = n;
  qcv.notify_one();
  return true;
}

void zc_conn::revoke(uint64_t sub) noexcept {
  EvNode *dropped = nullptr;
  {
    std::lock_guard<std::mutex> lock(qmu);
    EvNode **p = &head;
    tail = nullptr;
    while (*p != nullptr) {
      EvNode *n = *p;
      if (n->sub == sub) {
        *p = n->next;
        n->next = dropped;
        dropped = n;
        queued -= n->size;
      } else {
        tail = n;
        p = &n->next;
      }
    }
  }
  free_nodes(dropped);
}

void zc_conn::dispatch(EvNode *n) noexcept {
  zc_instance *handle;
  const evx_type_t *type;
  zc_event_callback_f handler;
  void *arg;
  {
    std::lock_guard<std::mutex> lock(mu);
    Sub *s = subs;
    while (s != nullptr && s->id != n->sub) s = s->next;
    if (s == nullptr) return;  // ended meanwhile: dropped
    handle = s->handle;
    type = s->event->ae_type;
    handler = s->handler;
    arg = s->arg;
    // From here an unsubscribe on another thread waits until `running` is
    // cleared; the subscription record itself is not touched again.
    running = s->id;
    handler_thread = std::this_thread::get_id();
  }
  size_t off = 0;
  evx_data_t *payload = nullptr;
  if (evx_decode(type, n->bytes(), n->size, &off, &payload) == 0 && off == n->size &&
      payload != nullptr) {
    handler(handle, n->time, payload, arg);
  } else {
    evx_data_free(payload);  // undecodable: dropped without a call
  }
  std::lock_guard<std::mutex> lock(mu);
  running = 0;
  handler_thread = std::thread::id();
  cv.notify_all();
}

#if QOR_PLATFORM_FLAVOUR_ALT
// The alternative flavour runs every handler call on a thread of its own
// (the delivery thread waits for it), so that a client relying on the thread
// of an earlier call, or on the delivery thread's identity, shows up. Without
// a thread to spare the call runs on the delivery thread itself.
static void dispatch_on_own_thread(zc_conn *c, EvNode *n) noexcept {
  bool subscribed = false;  // an event of an ended subscription costs no thread
  {
    std::lock_guard<std::mutex> lock(c->mu);
    for (Sub *s = c->subs; s != nullptr && !subscribed; s = s->next) subscribed = s->id == n->sub;
  }
  if (!subscribed) return;
  try {
    std::thread([c, n] { c->dispatch(n); }).join();
    return;
  } catch (...) {
  }
  c->dispatch(n);
}
#endif

void zc_conn::run() noexcept {
  for (;;) {
    EvNode *n;
    {
      std::unique_lock<std::mutex> lock(qmu);
      qcv.wait(lock, [this] { return stop || head != nullptr; });
      if (stop) break;
      n = head;
      head = n->next;
      if (head == nullptr) tail = nullptr;
      queued -= n->size;
    }
#if QOR_PLATFORM_FLAVOUR_ALT
    dispatch_on_own_thread(this, n);
#else
    dispatch(n);
#endif
    std::free(n);
  }
}

// Starts the delivery thread once; under conn->mu.
static zc_err_t start_thread(zc_conn *c) {
  if (c->thread_started.load(std::memory_order_relaxed)) return ZCE_OK;
  try {
    c->refs.fetch_add(1, std::memory_order_relaxed);  // the thread's own
    c->thread = std::thread([c] {
      c->run();
      conn_release(c);
    });
  } catch (const std::bad_alloc &) {
    conn_release(c);
    return ZCE_CLIENT_NOMEM;
  } catch (...) {
    conn_release(c);
    return ZCE_CLIENT_SYSTEM;
  }
  c->thread_id = c->thread.get_id();
  c->thread_started.store(true, std::memory_order_relaxed);
  return ZCE_OK;
}

zc_err_t zc::connect(Transport *(*make)(EventSink *sink, void *context), void *context,
                     zc_conn_t **conn) noexcept {
  auto *c = new (std::nothrow) zc_conn;
  if (c == nullptr) return ZCE_CLIENT_NOMEM;
  c->transport = make(c, context);
  if (c->transport == nullptr) {
    delete c;
    return ZCE_CLIENT_NOMEM;
  }
  *conn = c;
  return ZCE_OK;
}

// ---------------------------------------------------------------------------
// C entry points
// ---------------------------------------------------------------------------
extern "C" {

void zc_set_observer(zc_observer_f observer, void *context) {
  std::lock_guard<std::mutex> lock(g_observer.mu);
  g_observer.fn = observer;
  g_observer.ctx = context;
  g_observer.set.store(observer != nullptr, std::memory_order_release);
}

zc_err_t zc_connect_loopback(zs_server_t *server, zc_conn_t **conn) {
  if (server == nullptr || conn == nullptr) return ZCE_CLIENT_MISMATCH;
  return zc::connect(
      [](zc::EventSink *sink, void *context) {
        return zc::new_loopback(static_cast<zs_server_t *>(context), sink);
      },
      server, conn);
}

int zc_test_calls_waiting(zc_conn_t *conn) {
  if (conn == nullptr || conn->closed.load(std::memory_order_acquire)) return 0;
  return static_cast<int>(conn->transport->calls_waiting());
}

int zc_conn_refused(zc_conn_t *conn, char *why, size_t size) {
  if (conn == nullptr || conn->closed.load(std::memory_order_acquire)) return 0;
  return conn->transport->refused(why, size) ? 1 : 0;
}

int zc_conn_lost(zc_conn_t *conn) {
  if (conn == nullptr || conn->closed.load(std::memory_order_acquire)) return 1;
  return conn->transport->lost() ? 1 : 0;
}

void zc_close(zc_conn_t *conn) {
  if (conn == nullptr || conn->closed.exchange(true, std::memory_order_acq_rel)) return;
  // No event is queued once the transport is closed.
  conn->transport->close();
  {
    std::lock_guard<std::mutex> lock(conn->qmu);
    conn->stop = true;
    conn->qcv.notify_all();
  }
  bool started;
  bool in_handler;
  {
    std::lock_guard<std::mutex> lock(conn->mu);  // orders us after a subscribe that started it
    started = conn->thread.joinable();
    in_handler = std::this_thread::get_id() == conn->thread_id ||
                 std::this_thread::get_id() == conn->handler_thread;
  }
  if (started) {
    if (in_handler)
      conn->thread.detach();  // closed from a handler: the thread ends after it
    else
      conn->thread.join();
  }
  EvNode *nodes;
  {
    std::lock_guard<std::mutex> lock(conn->qmu);
    nodes = conn->head;
    conn->head = conn->tail = nullptr;
    conn->queued = 0;
  }
  free_nodes(nodes);
  Sub *subs;
  {
    std::lock_guard<std::mutex> lock(conn->mu);
    subs = conn->subs;
    conn->subs = nullptr;
  }
  while (subs != nullptr) {
    Sub *next = subs->next;
    handle_release(subs->handle);
    delete subs;
    subs = next;
  }
  conn_release(conn);
}

void zc_instance_rele(zc_instance_t *handle) {
  if (handle != nullptr) handle_release(live(handle, __func__));
}

void zc_names_free(evx_name_t **names, int count) {
  if (names == nullptr) return;
  for (int i = 0; i < count; i++)
    if (names[i] != nullptr) evx_name_rele(names[i]);
  std::free(names);
}

evx_name_t *zc_instance_name(zc_instance_t *handle) {
  return handle != nullptr ? live(handle, __func__)->name : nullptr;
}

zc_conn_t *zc_instance_conn(zc_instance_t *handle) {
  return handle != nullptr ? live(handle, __func__)->conn : nullptr;
}

evx_object_t *zc_instance_interface(zc_instance_t *handle) {
  return handle != nullptr ? live(handle, __func__)->iface : nullptr;
}

zc_err_t zc_lookup(zc_conn_t *conn, evx_name_t *name, evx_object_t *iface, boolean_t strict,
                   zc_instance_t **handle) {
  // Read as the int it is: a C caller may pass any value; non-zero is strict.
  int strict_raw;
  static_assert(sizeof strict_raw == sizeof strict);
  std::memcpy(&strict_raw, &strict, sizeof strict_raw);
  const int obs = zc::observe_call(ZC_CALL_LOOKUP, [&](zc_call_t &call) {
    call.zcc_conn = conn;
    call.zcc_name = name;
    call.zcc_interface = iface;
    std::memcpy(&call.zcc_strict, &strict_raw, sizeof call.zcc_strict);  // as given
    call.zcc_handle_out = handle;
  });
  if (obs != ZC_OBSERVE_PASS) return static_cast<zc_err_t>(obs);
  if (name != nullptr) evx_check_name(name, __func__);
  if (conn == nullptr || name == nullptr || iface == nullptr || handle == nullptr ||
      iface->ao_aname == nullptr || iface->ao_ifname == nullptr || evx_name_scheme(name) != -1)
    return ZCE_CLIENT_MISMATCH;
  if (conn->closed.load(std::memory_order_acquire)) return ZCE_CLIENT_CONNERR;
  zc::Bytes bytes;
  if (!zc::encode_name(name, &bytes)) return ZCE_CLIENT_NOMEM;
  zc::LookupReply reply;
  zc_err_t st = conn->transport->lookup(bytes.data(), bytes.size(), iface->ao_aname,
                                        iface->ao_ifname, &reply);
  if (st != ZCE_OK) return st;
  if (!reply.derives) return ZCE_CLIENT_MISMATCH;
  const evx_version_t &want = iface->ao_versions[0];
  if (reply.version.av_major != want.av_major) return ZCE_CLIENT_MISMATCH;
  if (strict_raw != 0 && reply.version.av_minor != want.av_minor) return ZCE_CLIENT_MISMATCH;
  auto *h = new (std::nothrow) zc_instance;
  if (h == nullptr) return ZCE_CLIENT_NOMEM;
  conn->refs.fetch_add(1, std::memory_order_relaxed);
  h->conn = conn;
  h->name = evx_name_hold(name);
  h->iface = iface;
  h->members.bind(iface);
  h->object = reply.object;
  *handle = h;
  return ZCE_OK;
}

zc_err_t zc_list(zc_conn_t *conn, evx_name_t *pattern, evx_version_t *version, evx_name_t ***names,
                 int *count) {
  // The pattern is ours on every path.
  struct Release {
    evx_name_t *p;
    ~Release() {
      if (p != nullptr) evx_name_rele(p);
    }
  } release{pattern};
  const int obs = zc::observe_call(ZC_CALL_LIST, [&](zc_call_t &call) {
    call.zcc_conn = conn;
    call.zcc_name = pattern;
    call.zcc_version = version;
    call.zcc_names = names;
    call.zcc_count = count;
  });
  if (obs != ZC_OBSERVE_PASS) return static_cast<zc_err_t>(obs);
  if (pattern != nullptr) evx_check_name(pattern, __func__);
  if (conn == nullptr || pattern == nullptr || version == nullptr || names == nullptr ||
      count == nullptr)
    return ZCE_CLIENT_MISMATCH;
  if (conn->closed.load(std::memory_order_acquire)) return ZCE_CLIENT_CONNERR;
  zc::Bytes bytes;
  if (!zc::encode_name(pattern, &bytes)) return ZCE_CLIENT_NOMEM;
  zc::Bytes reply;
  zc_err_t st = conn->transport->list(bytes.data(), bytes.size(), *version, &reply);
  if (st != ZCE_OK) return st;
  if (!zc::reply_fits(reply.size())) return ZCE_CLIENT_NOMEM;
  zc::Reader in(reply.data(), reply.size());
  uint32_t n;
  if (!in.u32(&n) || n > in.left() / 10 || n > static_cast<uint32_t>(INT32_MAX))
    return ZCE_CLIENT_SYSTEM;
  // An empty listing is a null vector in the default flavour and a vector of
  // no names in the alternative one.
  evx_name_t **vec = nullptr;
  if (n > 0 || QOR_PLATFORM_FLAVOUR_ALT) {
    vec = static_cast<evx_name_t **>(std::calloc(n > 0 ? n : 1, sizeof(*vec)));
    if (vec == nullptr) return ZCE_CLIENT_NOMEM;
  }
  for (uint32_t i = 0; i < n; i++) {
    int rc = zc::decode_name(&in, &vec[i]);
    if (rc != 0) {
      zc_names_free(vec, static_cast<int>(i));
      return rc == -2 ? ZCE_CLIENT_NOMEM : ZCE_CLIENT_SYSTEM;
    }
  }
  if (!in.done()) {
    zc_names_free(vec, static_cast<int>(n));
    return ZCE_CLIENT_SYSTEM;
  }
  *names = vec;
  *count = static_cast<int>(n);
  return ZCE_OK;
}

zc_err_t zc_get(zc_instance_t *handle, const char *attribute, evx_data_t **result,
                evx_data_t **error) {
  const int obs = zc::observe_call(ZC_CALL_GET, [&](zc_call_t &call) {
    call.zcc_handle = handle;
    call.zcc_member = attribute;
    call.zcc_result = result;
    call.zcc_error = error;
  });
  if (obs != ZC_OBSERVE_PASS) return static_cast<zc_err_t>(obs);
  if (handle == nullptr) return ZCE_CLIENT_MISMATCH;
  live(handle, __func__);
  const evx_attribute_t *a = handle->members.attribute(attribute);
  if (a == nullptr) return ZCE_CLIENT_NOTFOUND;
  const Answer answer = Answer::of(*a);
  if (!answer.outs_given(result, error)) return ZCE_CLIENT_MISMATCH;
  zc_conn *c = handle->conn;
  if (c->closed.load(std::memory_order_acquire)) return ZCE_CLIENT_CONNERR;
  ReplyLease reply(c);
  zc_err_t st = c->transport->get(handle->object, a->aa_name, reply.get());
  return finish(st, reply.get(), answer, result, error);
}

zc_err_t zc_invoke(zc_instance_t *handle, const char *method, evx_data_t **result,
                   evx_data_t **error, int argc, evx_data_t **argv) {
  const int obs = zc::observe_call(ZC_CALL_INVOKE, [&](zc_call_t &call) {
    call.zcc_handle = handle;
    call.zcc_member = method;
    call.zcc_result = result;
    call.zcc_error = error;
    call.zcc_argc = argc;
    call.zcc_argv = argv;
  });
  if (obs != ZC_OBSERVE_PASS) return static_cast<zc_err_t>(obs);
  if (handle == nullptr) return ZCE_CLIENT_MISMATCH;
  live(handle, __func__);
  const evx_method_t *m = handle->members.method(method);
  if (m == nullptr) return ZCE_CLIENT_NOTFOUND;
  if (argc != m->am_nargs || (argc > 0 && (argv == nullptr || m->am_args == nullptr)))
    return ZCE_CLIENT_MISMATCH;
  const Answer answer = Answer::of(*m);
  if (!answer.outs_given(result, error)) return ZCE_CLIENT_MISMATCH;
  for (int i = 0; i < argc; i++) {
    const evx_parameter_t &p = m->am_args[i];
    if (argv[i] == nullptr ? !p.ap_nullable : !evx_type_accepts(p.ap_type, argv[i]))
      return ZCE_CLIENT_MISMATCH;
  }
  zc_conn *c = handle->conn;
  if (c->closed.load(std::memory_order_acquire)) return ZCE_CLIENT_CONNERR;
  zc::BufLease args;
  for (int i = 0; i < argc; i++)
    if (evx_encode(m->am_args[i].ap_type, argv[i], args.get()) != 0) return ZCE_CLIENT_NOMEM;
  ReplyLease reply(c);
  zc_err_t st = c->transport->invoke(handle->object, m->am_name, args.get()->data, args.get()->size,
                                     reply.get());
  return finish(st, reply.get(), answer, result, error);
}

zc_err_t zc_subscribe(zc_instance_t *handle, const char *event, zc_event_callback_f handler,
                      void *arg, void *reserved) {
  const int obs = zc::observe_call(ZC_CALL_SUBSCRIBE, [&](zc_call_t &call) {
    call.zcc_handle = handle;
    call.zcc_member = event;
    call.zcc_handler = handler;
    call.zcc_arg = arg;
    call.zcc_reserved = reserved;
  });
  if (obs != ZC_OBSERVE_PASS) return static_cast<zc_err_t>(obs);
  if (handle == nullptr || handler == nullptr || !reserved_accepted(reserved))
    return ZCE_CLIENT_MISMATCH;
  live(handle, __func__);
  const evx_event_t *e = zc::find_event(handle->iface, event);
  if (e == nullptr) return ZCE_CLIENT_NOTFOUND;
  zc_conn *c = handle->conn;
  if (c->closed.load(std::memory_order_acquire)) return ZCE_CLIENT_CONNERR;
  std::lock_guard<std::mutex> lock(c->mu);
  for (Sub *s = c->subs; s != nullptr; s = s->next)
    if (s->handle == handle && s->event == e) return ZCE_SERVER_EXISTS;
  auto *s = new (std::nothrow) Sub;
  if (s == nullptr) return ZCE_CLIENT_NOMEM;
  zc_err_t st = start_thread(c);
  if (st == ZCE_OK) {
    s->id = c->next_sub++;
    st = c->transport->subscribe(handle->object, e->ae_name, s->id);
  }
  if (st != ZCE_OK) {
    delete s;  // no reference to `arg` is kept
    return st;
  }
  s->handle = handle;
  s->event = e;
  s->handler = handler;
  s->arg = arg;
  s->next = c->subs;
  c->subs = s;
  handle->refs.fetch_add(1, std::memory_order_relaxed);
  return ZCE_OK;
}

zc_err_t zc_unsubscribe(zc_instance_t *handle, const char *event, void **arg, void *reserved) {
  const int obs = zc::observe_call(ZC_CALL_UNSUBSCRIBE, [&](zc_call_t &call) {
    call.zcc_handle = handle;
    call.zcc_member = event;
    call.zcc_arg_out = arg;
    call.zcc_reserved = reserved;
  });
  if (obs != ZC_OBSERVE_PASS) return static_cast<zc_err_t>(obs);
  if (handle == nullptr || !reserved_accepted(reserved)) return ZCE_CLIENT_MISMATCH;
  live(handle, __func__);
  const evx_event_t *e = zc::find_event(handle->iface, event);
  if (e == nullptr) return ZCE_CLIENT_NOTFOUND;
  zc_conn *c = handle->conn;
  if (c->closed.load(std::memory_order_acquire)) return ZCE_CLIENT_CONNERR;
  Sub *found = nullptr;
  {
    std::unique_lock<std::mutex> lock(c->mu);
    for (Sub **p = &c->subs; *p != nullptr; p = &(*p)->next)
      if ((*p)->handle == handle && (*p)->event == e) {
        found = *p;
        *p = found->next;
        break;
      }
    if (found != nullptr) {
      c->transport->unsubscribe(handle->object, found->id);
      // A handler of this subscription in progress on the delivery thread is
      // waited for, unless this is that very handler.
      if (c->running == found->id && std::this_thread::get_id() != c->handler_thread)
        c->cv.wait(lock, [&] { return c->running != found->id; });
    }
  }
  if (found == nullptr) {
    if (arg != nullptr) *arg = nullptr;
    return ZCE_OK;
  }
  if (arg != nullptr) *arg = found->arg;
  handle_release(found->handle);
  delete found;
  return ZCE_OK;
}

const char *zc_strerror(zc_err_t status) {
  switch (status) {
    case ZCE_OK:
      return "success";
    case ZCE_SERVER_OBJECT:
      return "the server answered with an error object";
    case ZCE_SERVER_NOMEM:
      return "the server ran out of memory";
    case ZCE_SERVER_NOTFOUND:
      return "no such object";
    case ZCE_SERVER_PRIV:
      return "permission denied";
    case ZCE_SERVER_SYSTEM:
      return "server system error";
    case ZCE_SERVER_EXISTS:
      return "already exists";
    case ZCE_SERVER_MISMATCH:
      return "the server found a mismatch";
    case ZCE_SERVER_ILLEGAL:
      return "illegal request";
    case ZCE_CLIENT_NOMEM:
      return "out of memory";
    case ZCE_CLIENT_NOTFOUND:
      return "no such member";
    case ZCE_CLIENT_SYSTEM:
      return "client system error";
    case ZCE_CLIENT_MISMATCH:
      return "version, interface or argument mismatch";
    case ZCE_CLIENT_CONNERR:
      return "connection error";
  }
  return "unknown status";
}

}  // extern "C"
