// Server side: published objects, request handling by the object's own
// descriptor, event emission, and the loopback transport that connects a
// client connection to a server in this process through encoded bytes.
//
// Locks, always taken in this order: zs_server::mu (object table, shared for
// requests) -> zs_server::sub_mu (every object's subscriptions) -> a
// connection's queue lock (inside EventSink::deliver). Handlers run with no
// lock held.
#include <algorithm>
#include <shared_mutex>
#include <vector>

#include "zc_internal.hpp"

namespace {

struct ServerSub {
  zc::EventSink *sink;
  uint64_t id;
  const evx_event_t *event;
};

}  // namespace

struct zs_object {
  zs_server *server;
  uint64_t id;
  evx_name_t *name;
  evx_object_t *iface;
  evx_version_t version;
  zs_get_f get;
  zs_invoke_f invoke;
  void *context;
  std::atomic<long> refs{1};        // the publication + requests in progress
  std::vector<ServerSub> subs;      // under server->sub_mu
};

struct zs_server {
  std::shared_mutex mu;
  std::vector<zs_object *> objects;  // sorted by id (publication order)
  uint64_t next_id = 1;
  std::mutex sub_mu;
};

namespace {

void object_release(zs_object *o) {
  if (o->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    evx_name_rele(o->name);
    delete o;
  }
}

// Held object for one request; empty when the id names no published object.
class ObjectRef {
 public:
  ObjectRef(zs_server *s, uint64_t id) noexcept {
    std::shared_lock<std::shared_mutex> lock(s->mu);
    auto it = std::lower_bound(s->objects.begin(), s->objects.end(), id,
                               [](const zs_object *o, uint64_t v) { return o->id < v; });
    if (it != s->objects.end() && (*it)->id == id) {
      o_ = *it;
      o_->refs.fetch_add(1, std::memory_order_relaxed);
    }
  }
  ~ObjectRef() {
    if (o_ != nullptr) object_release(o_);
  }
  ObjectRef(const ObjectRef &) = delete;
  ObjectRef &operator=(const ObjectRef &) = delete;
  zs_object *get() const { return o_; }

 private:
  zs_object *o_ = nullptr;
};

// Releases whatever a handler stored unless it is handed on.
struct Stored {
  evx_data_t *result = nullptr;
  evx_data_t *error = nullptr;
  ~Stored() {
    evx_data_free(result);
    evx_data_free(error);
  }
};

bool has_type(const evx_type_t *t) { return t != nullptr && t->t_type != DT_VOID; }

// Encodes a handler's answer into the reply: the result on ZCE_OK, the error
// on ZCE_SERVER_OBJECT. An answer that does not fit its member is a server
// fault.
zc_err_t answer(zc_err_t st, Stored &s, const evx_type_t *type, boolean_t nullable,
                const evx_type_t *etype, boolean_t enullable, evx_buf_t *reply) {
  reply->size = 0;
  if (st == ZCE_OK) {
    if (!has_type(type)) return ZCE_OK;  // no result: whatever was stored is dropped
    if (s.result == nullptr && !nullable) return ZCE_SERVER_SYSTEM;
    if (s.result != nullptr && !evx_type_accepts(type, s.result)) return ZCE_SERVER_SYSTEM;
    if (evx_encode(type, s.result, reply) != 0) return ZCE_SERVER_NOMEM;
    return ZCE_OK;
  }
  if (st == ZCE_SERVER_OBJECT) {
    if (!has_type(etype)) return ZCE_SERVER_SYSTEM;
    if (s.error == nullptr && !enullable) return ZCE_SERVER_SYSTEM;
    if (s.error != nullptr && !evx_type_accepts(etype, s.error)) return ZCE_SERVER_SYSTEM;
    if (evx_encode(etype, s.error, reply) != 0) return ZCE_SERVER_NOMEM;
    return ZCE_SERVER_OBJECT;
  }
  return st;
}

zc_err_t decode_status(int rc) { return rc == -2 ? ZCE_SERVER_NOMEM : ZCE_SERVER_ILLEGAL; }

// ---------------------------------------------------------------------------
// Server operations behind the loopback transport.
// ---------------------------------------------------------------------------
zc_err_t server_lookup(zs_server *s, const uint8_t *bytes, size_t size, const char *domain,
                       const char *ifname, zc::LookupReply *reply) {
  zc::Reader in(bytes, size);
  evx_name_t *name = nullptr;
  int rc = zc::decode_name(&in, &name);
  if (rc != 0) return decode_status(rc);
  zc_err_t st = ZCE_SERVER_NOTFOUND;
  if (!in.done()) {
    st = ZCE_SERVER_ILLEGAL;
  } else {
    std::shared_lock<std::shared_mutex> lock(s->mu);
    for (zs_object *o : s->objects) {
      if (!evx_name_equal(o->name, name)) continue;
      reply->object = o->id;
      reply->version = o->version;
      reply->derives = zc::derives_from(o->iface, domain, ifname);
      st = ZCE_OK;
      break;
    }
  }
  evx_name_rele(name);
  return st;
}

zc_err_t server_list(zs_server *s, const uint8_t *bytes, size_t size, evx_version_t version,
                     zc::Bytes *reply) {
  zc::Reader in(bytes, size);
  evx_name_t *pattern = nullptr;
  int rc = zc::decode_name(&in, &pattern);
  if (rc != 0) return decode_status(rc);
  zc_err_t st = ZCE_OK;
  // Every expression must compile, also when nothing is published: match the
  // pattern against itself once.
  if (!in.done() || evx_name_match(pattern, pattern) < 0) {
    st = ZCE_SERVER_ILLEGAL;
  } else {
    // Count first, then the names: the reply holds the count up front.
    std::shared_lock<std::shared_mutex> lock(s->mu);
    uint32_t n = 0;
    zc::Bytes names;
    for (zs_object *o : s->objects) {
      if (o->version.av_major != version.av_major) continue;
      if (version.av_minor != -1 && o->version.av_minor != version.av_minor) continue;
      int m = evx_name_match(pattern, o->name);
      if (m < 0) {
        st = ZCE_SERVER_ILLEGAL;
        break;
      }
      if (m == 0) continue;
      if (!zc::encode_name(o->name, &names)) {
        st = ZCE_SERVER_NOMEM;
        break;
      }
      n++;
    }
    if (st == ZCE_OK && (!reply->put_u32(n) || !reply->put(names.data(), names.size())))
      st = ZCE_SERVER_NOMEM;
  }
  evx_name_rele(pattern);
  return st;
}

zc_err_t server_get(zs_server *s, uint64_t id, const char *attribute, evx_buf_t *reply) {
  ObjectRef ref(s, id);
  zs_object *o = ref.get();
  if (o == nullptr) return ZCE_SERVER_NOTFOUND;
  const evx_attribute_t *a = zc::find_attribute(o->iface, attribute);
  if (a == nullptr || o->get == nullptr) return ZCE_SERVER_NOTFOUND;
  Stored stored;
  zc_err_t st = o->get(o->context, o, a->aa_name, &stored.result, &stored.error);
  return answer(st, stored, a->aa_type, a->aa_nullable, a->aa_read_error, a->aa_re_nullable,
                reply);
}

zc_err_t server_invoke(zs_server *s, uint64_t id, const char *method, const uint8_t *bytes,
                       size_t size, evx_buf_t *reply) {
  ObjectRef ref(s, id);
  zs_object *o = ref.get();
  if (o == nullptr) return ZCE_SERVER_NOTFOUND;
  const evx_method_t *m = zc::find_method(o->iface, method);
  if (m == nullptr || o->invoke == nullptr) return ZCE_SERVER_NOTFOUND;
  int argc = m->am_nargs;
  if (argc < 0 || (argc > 0 && m->am_args == nullptr)) return ZCE_SERVER_SYSTEM;
  constexpr int kInline = 8;
  evx_data_t *inline_argv[kInline] = {};
  evx_data_t **argv = inline_argv;
  if (argc > kInline) {
    argv = static_cast<evx_data_t **>(std::calloc(static_cast<size_t>(argc), sizeof(*argv)));
    if (argv == nullptr) return ZCE_SERVER_NOMEM;
  }
  zc_err_t st = ZCE_OK;
  size_t off = 0;
  int decoded = 0;
  for (; decoded < argc; decoded++) {
    const evx_parameter_t &p = m->am_args[decoded];
    int rc = evx_decode(p.ap_type, bytes, size, &off, &argv[decoded]);
    if (rc != 0) {
      st = decode_status(rc);
      break;
    }
    if (argv[decoded] == nullptr && !p.ap_nullable) {
      st = ZCE_SERVER_MISMATCH;
      decoded++;
      break;
    }
  }
  if (st == ZCE_OK && off != size) st = ZCE_SERVER_ILLEGAL;
  if (st == ZCE_OK) {
    Stored stored;
    st = o->invoke(o->context, o, m->am_name, argc, argc > 0 ? argv : nullptr, &stored.result,
                   &stored.error);
    st = answer(st, stored, m->am_result, m->am_nullable, m->am_error, m->am_error_nullable,
                reply);
  }
  for (int i = 0; i < decoded; i++) evx_data_free(argv[i]);
  if (argv != inline_argv) std::free(argv);
  return st;
}

zc_err_t server_subscribe(zs_server *s, uint64_t id, const char *event, uint64_t sub,
                          zc::EventSink *sink) {
  std::shared_lock<std::shared_mutex> lock(s->mu);
  auto it = std::lower_bound(s->objects.begin(), s->objects.end(), id,
                             [](const zs_object *o, uint64_t v) { return o->id < v; });
  if (it == s->objects.end() || (*it)->id != id) return ZCE_SERVER_NOTFOUND;
  zs_object *o = *it;
  const evx_event_t *e = zc::find_event(o->iface, event);
  if (e == nullptr) return ZCE_SERVER_NOTFOUND;
  std::lock_guard<std::mutex> sl(s->sub_mu);
  try {
    o->subs.push_back(ServerSub{sink, sub, e});
  } catch (...) {
    return ZCE_SERVER_NOMEM;
  }
  return ZCE_OK;
}

void server_unsubscribe(zs_server *s, uint64_t id, uint64_t sub, zc::EventSink *sink) {
  std::shared_lock<std::shared_mutex> lock(s->mu);
  auto it = std::lower_bound(s->objects.begin(), s->objects.end(), id,
                             [](const zs_object *o, uint64_t v) { return o->id < v; });
  if (it == s->objects.end() || (*it)->id != id) return;
  std::lock_guard<std::mutex> sl(s->sub_mu);
  auto &v = (*it)->subs;
  v.erase(std::remove_if(v.begin(), v.end(),
                         [&](const ServerSub &x) { return x.sink == sink && x.id == sub; }),
          v.end());
}

void server_drop_sink(zs_server *s, zc::EventSink *sink) {
  std::shared_lock<std::shared_mutex> lock(s->mu);
  std::lock_guard<std::mutex> sl(s->sub_mu);
  for (zs_object *o : s->objects) {
    auto &v = o->subs;
    v.erase(std::remove_if(v.begin(), v.end(), [&](const ServerSub &x) { return x.sink == sink; }),
            v.end());
  }
}

// ---------------------------------------------------------------------------
// Loopback transport
// ---------------------------------------------------------------------------
class Loopback final : public zc::Transport {
 public:
  Loopback(zs_server *s, zc::EventSink *sink) : server_(s), sink_(sink) {}

  zc_err_t lookup(const uint8_t *name, size_t size, const char *domain, const char *ifname,
                  zc::LookupReply *reply) noexcept override {
    zs_server *s = server();
    if (s == nullptr) return ZCE_CLIENT_CONNERR;
    return server_lookup(s, name, size, domain, ifname, reply);
  }
  zc_err_t list(const uint8_t *pattern, size_t size, evx_version_t version,
                zc::Bytes *reply) noexcept override {
    zs_server *s = server();
    if (s == nullptr) return ZCE_CLIENT_CONNERR;
    return server_list(s, pattern, size, version, reply);
  }
  zc_err_t get(uint64_t object, const char *attribute, evx_buf_t *reply) noexcept override {
    zs_server *s = server();
    if (s == nullptr) return ZCE_CLIENT_CONNERR;
    return server_get(s, object, attribute, reply);
  }
  zc_err_t invoke(uint64_t object, const char *method, const uint8_t *args, size_t size,
                  evx_buf_t *reply) noexcept override {
    zs_server *s = server();
    if (s == nullptr) return ZCE_CLIENT_CONNERR;
    return server_invoke(s, object, method, args, size, reply);
  }
  zc_err_t subscribe(uint64_t object, const char *event, uint64_t sub) noexcept override {
    zs_server *s = server();
    if (s == nullptr) return ZCE_CLIENT_CONNERR;
    return server_subscribe(s, object, event, sub, sink_);
  }
  void unsubscribe(uint64_t object, uint64_t sub) noexcept override {
    zs_server *s = server();
    if (s != nullptr) server_unsubscribe(s, object, sub, sink_);
  }
  void close() noexcept override {
    zs_server *s = server_.exchange(nullptr, std::memory_order_acq_rel);
    if (s != nullptr) server_drop_sink(s, sink_);
  }

 private:
  zs_server *server() const { return server_.load(std::memory_order_acquire); }
  std::atomic<zs_server *> server_;
  zc::EventSink *sink_;
};

}  // namespace

zc::Transport *zc::new_loopback(zs_server_t *server, EventSink *sink) noexcept {
  return new (std::nothrow) Loopback(server, sink);
}

extern "C" {

zs_server_t *zs_server_create(void) { return new (std::nothrow) zs_server; }

void zs_server_destroy(zs_server_t *server) {
  if (server == nullptr) return;
  std::vector<zs_object *> objects;
  {
    std::unique_lock<std::shared_mutex> lock(server->mu);
    objects.swap(server->objects);
  }
  for (zs_object *o : objects) {
    {
      std::lock_guard<std::mutex> sl(server->sub_mu);
      o->subs.clear();
    }
    object_release(o);
  }
  delete server;
}

zs_object_t *zs_publish(zs_server_t *server, evx_name_t *name, evx_object_t *iface,
                        const evx_version_t *version, zs_get_f get, zs_invoke_f invoke,
                        void *context) {
  if (server == nullptr || name == nullptr || iface == nullptr || evx_name_scheme(name) != -1)
    return nullptr;
  auto *o = new (std::nothrow) zs_object;
  if (o == nullptr) return nullptr;
  o->server = server;
  o->name = evx_name_hold(name);
  o->iface = iface;
  o->version = version != nullptr ? *version : iface->ao_versions[0];
  o->get = get;
  o->invoke = invoke;
  o->context = context;
  try {
    std::unique_lock<std::shared_mutex> lock(server->mu);
    for (zs_object *p : server->objects)
      if (evx_name_equal(p->name, name)) {
        lock.unlock();
        object_release(o);
        return nullptr;
      }
    o->id = server->next_id++;
    server->objects.push_back(o);
  } catch (...) {
    object_release(o);
    return nullptr;
  }
  return o;
}

void zs_withdraw(zs_object_t *object) {
  if (object == nullptr) return;
  zs_server *s = object->server;
  {
    std::unique_lock<std::shared_mutex> lock(s->mu);
    auto it = std::lower_bound(s->objects.begin(), s->objects.end(), object->id,
                               [](const zs_object *o, uint64_t v) { return o->id < v; });
    if (it == s->objects.end() || *it != object) return;  // not published (any more)
    s->objects.erase(it);
    std::lock_guard<std::mutex> sl(s->sub_mu);
    object->subs.clear();
  }
  object_release(object);
}

evx_name_t *zs_object_name(zs_object_t *object) {
  return object != nullptr ? object->name : nullptr;
}

evx_object_t *zs_object_interface(zs_object_t *object) {
  return object != nullptr ? object->iface : nullptr;
}

void *zs_object_context(zs_object_t *object) {
  return object != nullptr ? object->context : nullptr;
}

int zs_emit_at(zs_object_t *object, const char *event, struct timespec time,
               evx_data_t *payload) {
  int rc = -1;
  if (object != nullptr && event != nullptr && payload != nullptr) {
    const evx_event_t *e = zc::find_event(object->iface, event);
    if (e != nullptr && evx_type_accepts(e->ae_type, payload)) {
      evx_buf_t buf{nullptr, 0, 0};
      if (evx_encode(e->ae_type, payload, &buf) == 0) {
        rc = 0;
        zs_server *s = object->server;
        std::lock_guard<std::mutex> sl(s->sub_mu);
        for (const ServerSub &sub : object->subs)
          if (sub.event == e && !sub.sink->deliver(sub.id, time, buf.data, buf.size)) rc = -1;
      }
      evx_buf_release(&buf);
    }
  }
  evx_data_free(payload);
  return rc;
}

int zs_emit(zs_object_t *object, const char *event, evx_data_t *payload) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return zs_emit_at(object, event, now, payload);
}

}  // extern "C"
