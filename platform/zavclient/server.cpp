// Server side: published objects, request handling by the object's own
// descriptor, event emission, and the loopback transport that connects a
// client connection to a server in this process through encoded bytes.
//
// Requests take no lock and write no shared cache line: the object table is
// an array sorted by id that only grows at its end (a new object goes into
// spare capacity and is then counted in), and a request only marks its
// thread's stripe of the server as active. A full table, or one with more
// withdrawn slots than live ones, is replaced by a compacted copy of twice the
// live size, so publishing is O(1) amortised. Replaced tables and withdrawn
// objects are freed once no stripe is active (checked by every writer and at
// destroy), so a handler may itself publish or withdraw. Names are found
// through a hash index (lookup and the duplicate check of publish).
//
// A server may publish objects on demand (zs_server_set_resolver): a lookup
// of a name nobody published asks the resolver, which publishes it; a
// listing names those objects from the resolver's list of names, not from
// the table, so that each is named once whether published yet or not.
//
// Locks, always taken in this order: zs_server::wmu (writers) ->
// zs_server::index_mu (the name index) | zs_server::sub_mu (every object's
// list of subscriptions; held only to take or replace a list) -> a
// subscription's own lock (its filter and delivery) -> a connection's queue
// lock (inside EventSink::deliver). Handlers run with no lock held.
//
// An object's subscriptions are a list that an emission holds a reference
// to while it delivers (a held list is copied, not changed, when a
// subscription is added or ends); an event takes the list under sub_mu, then filters and
// delivers to each subscription under that subscription's lock only, so one
// slow subscriber holds up no other emission, subscription or request. A
// subscription that ends is switched off under its lock, after which no
// delivery for it follows or still runs.
#include <sys/uio.h>

#include <algorithm>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zc_internal.hpp"

namespace {

// Whether a subscription still receives; its lock is held while an event
// is filtered and delivered to it.
struct SubLive {
  std::mutex mu;
  bool on = true;
};

struct ServerSub {
  zc::EventSink *sink;
  uint64_t id;
  const evx_event_t *event;
  // What the event filter's capture said of the subscriber; released with
  // the subscription, however it ends.
  std::shared_ptr<void> subscriber;
  std::shared_ptr<SubLive> live;
};
using SubList = std::vector<ServerSub>;
const SubList kNoSubs;

// Switches off subscriptions taken out of their lists: once it returns, no
// delivery for them follows or still runs.
void switch_off(const std::vector<ServerSub> &gone) {
  for (const ServerSub &sub : gone) {
    std::lock_guard<std::mutex> l(sub.live->mu);
    sub.live->on = false;
  }
}

}  // namespace

struct zs_object {
  zs_server *server;
  uint64_t id;
  evx_name_t *name;
  evx_object_t *iface;
  zc::MemberCache members;  // of iface
  evx_version_t version;
  zs_get_f get;
  zs_invoke_f invoke;
  void *context;
  std::atomic<bool> withdrawn{false};
  // Published from inside the resolver: listed through the server's `names`.
  bool on_demand = false;
  zs_object *next_dead = nullptr;  // under server->wmu
  // Under server->sub_mu (null: none). An emission holds a reference while
  // it delivers; a list so held is not changed in place.
  std::shared_ptr<SubList> subs;
};

namespace {

// The published objects, sorted by id: slots [0, n) are filled and never
// change; a writer fills slot n and then counts it in.
struct Table {
  Table *next_retired;
  size_t capacity;
  std::atomic<size_t> n;
  zs_object **objs() { return reinterpret_cast<zs_object **>(this + 1); }
};
static_assert(sizeof(Table) % alignof(zs_object *) == 0);

constexpr int kStripes = 32;
struct alignas(64) Stripe {
  std::atomic<long> active{0};
};

std::atomic<unsigned> g_next_stripe{0};
__attribute__((tls_model("initial-exec"))) thread_local int t_stripe = -1;

int my_stripe() {
  if (t_stripe < 0)
    t_stripe = static_cast<int>(g_next_stripe.fetch_add(1, std::memory_order_relaxed) % kStripes);
  return t_stripe;
}

// The server whose resolver runs on this thread: what it publishes is
// marked as published on demand.
thread_local const zs_server *t_resolving = nullptr;

Table *new_table(size_t capacity) {
  void *block = std::malloc(sizeof(Table) + capacity * sizeof(zs_object *));
  if (block == nullptr) return nullptr;
  auto *t = new (block) Table;
  t->next_retired = nullptr;
  t->capacity = capacity;
  t->n.store(0, std::memory_order_relaxed);
  return t;
}

// Hash of a plain name consistent with evx_name_equal: the domain, the pair
// count and the distinct pairs in any order.
size_t name_hash(const evx_name_t *name) {
  std::hash<std::string_view> h;
  const int count = evx_name_count(name);
  size_t pairs = 0;
  for (int i = 0; i < count; i++) {
    bool seen = false;
    for (int j = 0; j < i && !seen; j++)
      seen = std::strcmp(evx_name_key(name, i), evx_name_key(name, j)) == 0 &&
             std::strcmp(evx_name_value(name, i), evx_name_value(name, j)) == 0;
    if (!seen)
      pairs += h(evx_name_key(name, i)) * 31 + h(evx_name_value(name, i));  // order-free sum
  }
  return (h(evx_name_domain(name)) * 131 + static_cast<size_t>(count)) * 257 + pairs;
}

void object_free(zs_object *o) {
  evx_name_rele(o->name);
  delete o;
}

}  // namespace

struct zs_server {
  std::mutex wmu;
  std::atomic<Table *> table{nullptr};
  Table *retired = nullptr;    // under wmu
  zs_object *dead = nullptr;   // under wmu: withdrawn and in no current table
  size_t withdrawn_slots = 0;  // under wmu: withdrawn objects still in the table
  uint64_t next_id = 1;        // under wmu
  std::atomic<zs_access_f> access{nullptr};
  std::atomic<void *> access_context{nullptr};
  // Set before serving (zs_server_set_event_filter), read without a lock.
  zs_subscriber_capture_f capture = nullptr;
  zs_subscriber_release_f release = nullptr;
  zs_event_filter_f filter = nullptr;
  void *filter_context = nullptr;
  // Set before serving (zs_server_set_resolver), read without a lock.
  zs_resolve_f resolve = nullptr;
  zs_names_f names = nullptr;
  void *resolver_context = nullptr;
  std::shared_mutex index_mu;
  std::unordered_multimap<size_t, zs_object *> by_name;  // live objects, under index_mu
  std::mutex sub_mu;
  Stripe stripes[kStripes];

  // ZCE_OK when nothing is checked or the check lets the request go on.
  zc_err_t allowed(zs_access_t kind, const evx_name_t *name, zs_object *object,
                   const char *event) const {
    zs_access_f check = access.load(std::memory_order_acquire);
    return check == nullptr
               ? ZCE_OK
               : check(access_context.load(std::memory_order_acquire), kind, name, object, event);
  }

  // The live object with that name, or null. Under index_mu.
  zs_object *named(const evx_name_t *name) const {
    auto [b, e] = by_name.equal_range(name_hash(name));
    for (auto it = b; it != e; ++it)
      if (evx_name_equal(it->second->name, name)) return it->second;
    return nullptr;
  }
};

namespace {

// Marks the calling thread's stripe active for the duration of a request:
// nothing reachable from the table loaded inside is freed meanwhile.
class ReadGuard {
 public:
  explicit ReadGuard(zs_server *s) noexcept : stripe_(&s->stripes[my_stripe()]) {
    stripe_->active.fetch_add(1, std::memory_order_seq_cst);
    table_ = s->table.load(std::memory_order_seq_cst);
  }
  ~ReadGuard() { stripe_->active.fetch_sub(1, std::memory_order_release); }
  ReadGuard(const ReadGuard &) = delete;
  ReadGuard &operator=(const ReadGuard &) = delete;

  // The published object with that id, or null.
  zs_object *find(uint64_t id) const {
    if (table_ == nullptr) return nullptr;
    zs_object *const *b = table_->objs(), *const *e = b + table_->n.load(std::memory_order_acquire);
    auto it = std::lower_bound(b, e, id, [](const zs_object *o, uint64_t v) { return o->id < v; });
    if (it == e || (*it)->id != id || (*it)->withdrawn.load(std::memory_order_acquire))
      return nullptr;
    return *it;
  }
  template <class F>
  void each(F f) const {
    if (table_ == nullptr) return;
    const size_t n = table_->n.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; i++) {
      zs_object *o = table_->objs()[i];
      if (!o->withdrawn.load(std::memory_order_acquire) && !f(o)) return;
    }
  }

 private:
  Stripe *stripe_;
  Table *table_;
};

// Under wmu, or alone: frees retired tables and dead objects.
void free_garbage(zs_server *s) {
  while (s->retired != nullptr) {
    Table *t = s->retired;
    s->retired = t->next_retired;
    std::free(t);
  }
  while (s->dead != nullptr) {
    zs_object *o = s->dead;
    s->dead = o->next_dead;
    object_free(o);
  }
}

// Under wmu: frees the garbage when no request runs.
void reclaim(zs_server *s) {
  if (s->retired == nullptr && s->dead == nullptr) return;
  for (Stripe &st : s->stripes)
    if (st.active.load(std::memory_order_seq_cst) != 0) return;
  free_garbage(s);
}

// Under wmu: a new current table of the live objects (plus `add`) with room
// to grow; withdrawn objects left out go to the dead list. False on
// exhaustion (nothing changed).
bool rebuild(zs_server *s, zs_object *add) {
  Table *old = s->table.load(std::memory_order_relaxed);
  const size_t old_n = old != nullptr ? old->n.load(std::memory_order_relaxed) : 0;
  const size_t live = old_n - s->withdrawn_slots + (add != nullptr ? 1 : 0);
  Table *t = new_table(std::max<size_t>(16, 2 * live));
  if (t == nullptr) return false;
  size_t k = 0;
  if (old != nullptr)
    for (size_t i = 0; i < old_n; i++) {
      zs_object *o = old->objs()[i];
      if (!o->withdrawn.load()) {
        t->objs()[k++] = o;
      } else {
        o->next_dead = s->dead;
        s->dead = o;
      }
    }
  if (add != nullptr) t->objs()[k++] = add;  // ids grow: stays sorted
  t->n.store(k, std::memory_order_relaxed);
  s->withdrawn_slots = 0;
  s->table.store(t, std::memory_order_seq_cst);
  if (old != nullptr) {
    old->next_retired = s->retired;
    s->retired = old;
  }
  return true;
}

// Under wmu: adds `o` (the highest id yet) in spare capacity, or through a
// new table. False on exhaustion (nothing changed).
bool append(zs_server *s, zs_object *o) {
  Table *t = s->table.load(std::memory_order_relaxed);
  if (t == nullptr) return rebuild(s, o);
  const size_t n = t->n.load(std::memory_order_relaxed);
  if (n == t->capacity) return rebuild(s, o);
  t->objs()[n] = o;
  t->n.store(n + 1, std::memory_order_release);
  return true;
}

// Releases whatever a handler stored unless it is handed on.
struct Stored {
  evx_data_t *result = nullptr;
  evx_data_t *error = nullptr;
  ~Stored() {
    evx_data_free(result);
    evx_data_free(error);
  }
};

// The request a handler runs for on this thread, for zs_answer_encoded: the
// member's result type and the reply its encoded result goes to. Saved and
// restored around each handler, so a handler may call another server.
struct Answering {
  const evx_type_t *type;
  evx_buf_t *reply;
  bool encoded = false;  // the reply holds the result already
  Answering *outer;
};
thread_local Answering *t_answering = nullptr;

struct AnsweringScope {
  Answering here;
  AnsweringScope(const evx_type_t *type, evx_buf_t *reply) : here{type, reply, false, t_answering} {
    reply->size = 0;
    t_answering = &here;
  }
  ~AnsweringScope() { t_answering = here.outer; }
  AnsweringScope(const AnsweringScope &) = delete;
  AnsweringScope &operator=(const AnsweringScope &) = delete;
};

// Encodes a handler's answer into the reply: the result on ZCE_OK, the error
// on ZCE_SERVER_OBJECT. An answer that does not fit its member is a server
// fault. `encoded`: the handler put its result into the reply itself.
zc_err_t answer(zc_err_t st, Stored &s, const evx_type_t *type, boolean_t nullable,
                const evx_type_t *etype, boolean_t enullable, evx_buf_t *reply,
                bool encoded = false) {
  if (st == ZCE_OK && encoded) return s.result == nullptr ? ZCE_OK : ZCE_SERVER_SYSTEM;
  reply->size = 0;
  if (st == ZCE_OK) {
    if (!zc::has_type(type)) return ZCE_OK;  // no result: whatever was stored is dropped
    if (s.result == nullptr && !nullable) return ZCE_SERVER_SYSTEM;
    if (s.result != nullptr && !evx_type_accepts(type, s.result)) return ZCE_SERVER_SYSTEM;
    if (evx_encode(type, s.result, reply) != 0) return ZCE_SERVER_NOMEM;
    return ZCE_OK;
  }
  if (st == ZCE_SERVER_OBJECT) {
    if (!zc::has_type(etype)) return ZCE_SERVER_SYSTEM;
    if (s.error == nullptr && !enullable) return ZCE_SERVER_SYSTEM;
    if (s.error != nullptr && !evx_type_accepts(etype, s.error)) return ZCE_SERVER_SYSTEM;
    if (evx_encode(etype, s.error, reply) != 0) return ZCE_SERVER_NOMEM;
    return ZCE_SERVER_OBJECT;
  }
  return st;
}

// A failed decode or name match: exhaustion (-2), or a request that cannot be
// served (malformed bytes, a pattern that cannot be compiled).
zc_err_t decode_status(int rc) {
  return rc == -2 ? ZCE_SERVER_NOMEM : ZCE_SERVER_ILLEGAL;
}

// ---------------------------------------------------------------------------
// Server operations behind the loopback transport.
// ---------------------------------------------------------------------------
// A name no published object has goes to the resolver, which may publish
// it: ZCE_OK, or what the resolver said.
zc_err_t resolve(zs_server *s, const evx_name_t *name) {
  if (s->resolve == nullptr) return ZCE_OK;
  {
    std::shared_lock<std::shared_mutex> il(s->index_mu);
    if (s->named(name) != nullptr) return ZCE_OK;
  }
  const zs_server *outer = std::exchange(t_resolving, s);
  const zc_err_t st = s->resolve(s->resolver_context, name);
  t_resolving = outer;
  return st;
}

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
    const zc_err_t resolved = resolve(s, name);
    std::shared_lock<std::shared_mutex> il(s->index_mu);
    zs_object *o = s->named(name);
    st = s->allowed(ZS_ACCESS_LOOKUP, name, o, nullptr);
    if (st == ZCE_OK && o == nullptr && resolved != ZCE_SERVER_NOTFOUND) st = resolved;
    if (st == ZCE_OK && o == nullptr) st = ZCE_SERVER_NOTFOUND;
    if (st == ZCE_OK) {
      reply->object = o->id;
      reply->version = o->version;
      reply->derives = zc::derives_from(o->iface, domain, ifname);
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
  const int compiled = in.done() ? evx_name_match(pattern, pattern) : -1;
  if (compiled < 0) {
    st = decode_status(compiled);
  } else {
    // Count first, then the names: the reply holds the count up front.
    ReadGuard guard(s);
    uint32_t n = 0;
    zc::Bytes names;
    // Whether the name is listed: false stops the listing (st says why).
    auto take = [&](const evx_name_t *name, const evx_version_t &at, zs_object *o) {
      if (at.av_major != version.av_major) return true;
      if (version.av_minor != -1 && at.av_minor != version.av_minor) return true;
      int m = evx_name_match(pattern, name);
      if (m < 0) {
        st = decode_status(m);
        return false;
      }
      if (m == 0 || s->allowed(ZS_ACCESS_LIST, name, o, nullptr) != ZCE_OK) return true;
      if (!zc::encode_name(name, &names)) {
        st = ZCE_SERVER_NOMEM;
        return false;
      }
      n++;
      return true;
    };
    guard.each([&](zs_object *o) {
      return (o->on_demand && s->names != nullptr) || take(o->name, o->version, o);
    });
    if (st == ZCE_OK && s->names != nullptr) {
      auto each = [](void *sink, const evx_name_t *name, evx_object_t *iface) -> int {
        auto &taker = *static_cast<decltype(take) *>(sink);
        if (name == nullptr || iface == nullptr) return 0;
        return taker(name, iface->ao_versions[0], nullptr) ? 0 : 1;
      };
      const zc_err_t listed = s->names(s->resolver_context, each, &take);
      if (st == ZCE_OK) st = listed;
    }
    if (st == ZCE_OK && (!reply->put_u32(n) || !reply->put(names.data(), names.size())))
      st = ZCE_SERVER_NOMEM;
  }
  evx_name_rele(pattern);
  return st;
}

zc_err_t server_get(zs_server *s, uint64_t id, const char *attribute, evx_buf_t *reply) {
  ReadGuard guard(s);
  zs_object *o = guard.find(id);
  if (o == nullptr) return ZCE_SERVER_NOTFOUND;
  const evx_attribute_t *a = o->members.attribute(attribute);
  if (a == nullptr || o->get == nullptr) return ZCE_SERVER_NOTFOUND;
  Stored stored;
  AnsweringScope answering(a->aa_type, reply);
  zc_err_t st = o->get(o->context, o, a->aa_name, &stored.result, &stored.error);
  return answer(st, stored, a->aa_type, a->aa_nullable, a->aa_read_error, a->aa_re_nullable, reply,
                answering.here.encoded);
}

zc_err_t server_invoke(zs_server *s, uint64_t id, const char *method, const uint8_t *bytes,
                       size_t size, evx_buf_t *reply) {
  ReadGuard guard(s);
  zs_object *o = guard.find(id);
  if (o == nullptr) return ZCE_SERVER_NOTFOUND;
  const evx_method_t *m = o->members.method(method);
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
    AnsweringScope answering(m->am_result, reply);
    st = o->invoke(o->context, o, m->am_name, argc, argc > 0 ? argv : nullptr, &stored.result,
                   &stored.error);
    st = answer(st, stored, m->am_result, m->am_nullable, m->am_error, m->am_error_nullable, reply,
                answering.here.encoded);
  }
  for (int i = 0; i < decoded; i++) evx_data_free(argv[i]);
  if (argv != inline_argv) std::free(argv);
  return st;
}

// Under sub_mu: takes the subscriptions `leaves` picks out of the object's
// list, into `gone`. A list no emission holds is changed in place (so
// ending a subscription allocates nothing but what `gone` needs); one that
// is being emitted to is replaced by a copy, or, when no copy can be made,
// keeps them switched off. Emissions take and let go of their hold under
// sub_mu, so the count of holders seen here is exact.
template <class Pick>
void take_out(zs_object *o, Pick leaves, std::vector<ServerSub> *gone) {
  if (o->subs == nullptr) return;
  if (std::none_of(o->subs->begin(), o->subs->end(), leaves)) return;
  if (o->subs.use_count() > 1) {
    try {
      o->subs = std::make_shared<SubList>(*o->subs);
    } catch (...) {
      // No copy: they stay listed, switched off (they receive nothing).
      for (const ServerSub &x : *o->subs)
        if (leaves(x)) {
          std::lock_guard<std::mutex> l(x.live->mu);
          x.live->on = false;
        }
      return;
    }
  }
  SubList &list = *o->subs;
  auto keep = list.begin();
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (!leaves(*it)) {
      if (keep != it) *keep = std::move(*it);
      ++keep;
      continue;
    }
    try {
      gone->push_back(std::move(*it));
    } catch (...) {
      std::lock_guard<std::mutex> l(it->live->mu);  // switched off here instead
      it->live->on = false;
    }
  }
  list.erase(keep, list.end());
  if (list.empty()) o->subs = nullptr;  // holds nothing while nobody subscribes
}

zc_err_t server_subscribe(zs_server *s, uint64_t id, const char *event, uint64_t sub,
                          zc::EventSink *sink) {
  ReadGuard guard(s);
  zs_object *o = guard.find(id);
  if (o == nullptr) return ZCE_SERVER_NOTFOUND;
  const evx_event_t *e = zc::find_event(o->iface, event);
  if (e == nullptr) return ZCE_SERVER_NOTFOUND;
  if (zc_err_t st = s->allowed(ZS_ACCESS_SUBSCRIBE, o->name, o, event); st != ZCE_OK) return st;
  std::shared_ptr<void> subscriber;
  if (s->capture != nullptr) {
    void *captured = s->capture(s->filter_context);
    if (captured == nullptr) return ZCE_SERVER_NOMEM;
    try {
      subscriber = std::shared_ptr<void>(captured, [s](void *p) {
        if (s->release != nullptr) s->release(s->filter_context, p);
      });
    } catch (...) {
      if (s->release != nullptr) s->release(s->filter_context, captured);
      return ZCE_SERVER_NOMEM;
    }
  }
  try {
    auto live = std::make_shared<SubLive>();
    std::lock_guard<std::mutex> sl(s->sub_mu);
    if (o->withdrawn.load()) return ZCE_SERVER_NOTFOUND;  // withdrawn meanwhile
    ServerSub added{sink, sub, e, std::move(subscriber), std::move(live)};
    if (o->subs != nullptr && o->subs.use_count() == 1) {
      o->subs->push_back(std::move(added));  // no emission holds it
    } else {
      auto list =
          o->subs != nullptr ? std::make_shared<SubList>(*o->subs) : std::make_shared<SubList>();
      list->push_back(std::move(added));
      o->subs = std::move(list);
    }
  } catch (...) {
    return ZCE_SERVER_NOMEM;
  }
  return ZCE_OK;
}

void server_unsubscribe(zs_server *s, uint64_t id, uint64_t sub, zc::EventSink *sink) {
  ReadGuard guard(s);
  zs_object *o = guard.find(id);
  if (o == nullptr) return;
  std::vector<ServerSub> gone;
  {
    std::lock_guard<std::mutex> sl(s->sub_mu);
    take_out(
        o, [&](const ServerSub &x) { return x.sink == sink && x.id == sub; }, &gone);
  }
  switch_off(gone);
}

void server_drop_sink(zs_server *s, zc::EventSink *sink) {
  // Under wmu: no object leaves the table meanwhile; withdrawn ones have no
  // subscriptions.
  std::lock_guard<std::mutex> wl(s->wmu);
  Table *t = s->table.load(std::memory_order_relaxed);
  std::vector<ServerSub> gone;
  {
    std::lock_guard<std::mutex> sl(s->sub_mu);
    const size_t n = t != nullptr ? t->n.load(std::memory_order_relaxed) : 0;
    for (size_t i = 0; i < n; i++)
      take_out(
          t->objs()[i], [&](const ServerSub &x) { return x.sink == sink; }, &gone);
  }
  switch_off(gone);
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

zs_server_t *zs_server_create(void) {
  return new (std::nothrow) zs_server;
}

void zs_server_destroy(zs_server_t *server) {
  if (server == nullptr) return;
  // Connections are closed: no request runs, everything can go.
  Table *t = server->table.exchange(nullptr);
  if (t != nullptr) {
    const size_t n = t->n.load(std::memory_order_relaxed);
    for (size_t i = 0; i < n; i++) object_free(t->objs()[i]);
    std::free(t);
  }
  free_garbage(server);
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
  o->members.bind(iface);
  o->version = version != nullptr ? *version : iface->ao_versions[0];
  o->get = get;
  o->invoke = invoke;
  o->context = context;
  o->on_demand = t_resolving == server;
  std::lock_guard<std::mutex> wl(server->wmu);
  std::unique_lock<std::shared_mutex> il(server->index_mu);
  if (server->named(name) != nullptr) {
    il.unlock();
    object_free(o);
    return nullptr;
  }
  o->id = server->next_id;
  try {
    server->by_name.emplace(name_hash(name), o);
  } catch (...) {
    il.unlock();
    object_free(o);
    return nullptr;
  }
  if (!append(server, o)) {
    auto [b, e] = server->by_name.equal_range(name_hash(name));
    for (auto it = b; it != e; ++it)
      if (it->second == o) {
        server->by_name.erase(it);
        break;
      }
    il.unlock();
    object_free(o);
    return nullptr;
  }
  il.unlock();
  server->next_id++;
  reclaim(server);
  return o;
}

void zs_withdraw(zs_object_t *object) {
  if (object == nullptr) return;
  zs_server *s = object->server;
  std::lock_guard<std::mutex> wl(s->wmu);
  std::shared_ptr<SubList> gone;
  {
    std::lock_guard<std::mutex> sl(s->sub_mu);
    if (object->withdrawn.exchange(true)) return;
    gone = std::move(object->subs);
    object->subs = nullptr;
  }
  if (gone != nullptr) {
    switch_off(*gone);
    // Queued events of its subscriptions are not delivered either.
    for (const ServerSub &sub : *gone) sub.sink->revoke(sub.id);
  }
  {
    std::lock_guard<std::shared_mutex> il(s->index_mu);
    auto [b, e] = s->by_name.equal_range(name_hash(object->name));
    for (auto it = b; it != e; ++it)
      if (it->second == object) {
        s->by_name.erase(it);
        break;
      }
  }
  // Requests skip it from now on; it leaves the table when withdrawn slots
  // outnumber live ones (or at the next new table), so a run of withdrawals
  // costs O(1) amortised each as well.
  s->withdrawn_slots++;
  Table *t = s->table.load(std::memory_order_relaxed);
  if (t != nullptr && 2 * s->withdrawn_slots > t->n.load(std::memory_order_relaxed))
    rebuild(s, nullptr);
  reclaim(s);
}

void zs_server_set_event_filter(zs_server_t *server, zs_subscriber_capture_f capture,
                                zs_subscriber_release_f release, zs_event_filter_f filter,
                                void *context) {
  if (server == nullptr) return;
  server->capture = capture;
  server->release = release;
  server->filter = filter;
  server->filter_context = context;
}

void zs_server_set_resolver(zs_server_t *server, zs_resolve_f resolve, zs_names_f names,
                            void *context) {
  if (server == nullptr) return;
  server->resolve = resolve;
  server->names = names;
  server->resolver_context = context;
}

void zs_server_set_access(zs_server_t *server, zs_access_f check, void *context) {
  if (server == nullptr) return;
  server->access_context.store(context, std::memory_order_release);
  server->access.store(check, std::memory_order_release);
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

int zs_answer_encoded(const evx_type_t *type, const struct iovec *pieces, int count) {
  Answering *a = t_answering;
  if (a == nullptr || a->encoded || type == nullptr || type != a->type || count <= 0 ||
      pieces == nullptr)
    return -1;
  size_t total = 0;
  for (int k = 0; k < count; k++) {
    if (pieces[k].iov_base == nullptr && pieces[k].iov_len != 0) return -1;
    if (pieces[k].iov_len > SIZE_MAX - total) return -1;
    total += pieces[k].iov_len;
  }
  // A slot starts with its presence byte: 1 and a value, or 0 alone where
  // the member allows no result.
  const auto *first = static_cast<const uint8_t *>(pieces[0].iov_base);
  if (total == 0 || pieces[0].iov_len == 0 || first[0] > 1 || (first[0] == 0 && total != 1))
    return -1;
  evx_buf_t *reply = a->reply;
  if (reply->capacity < total) {
    auto *grown = static_cast<uint8_t *>(std::realloc(reply->data, total));
    if (grown == nullptr) return -1;
    reply->data = grown;
    reply->capacity = total;
  }
  size_t at = 0;
  for (int k = 0; k < count; k++) {
    if (pieces[k].iov_len != 0)
      std::memcpy(reply->data + at, pieces[k].iov_base, pieces[k].iov_len);
    at += pieces[k].iov_len;
  }
  reply->size = total;
  a->encoded = true;
  return 0;
}

int zs_emit_at(zs_object_t *object, const char *event, struct timespec time, evx_data_t *payload) {
  int rc = -1;
  if (object != nullptr && event != nullptr && payload != nullptr) {
    // A concurrent withdraw does not free the object meanwhile.
    ReadGuard guard(object->server);
    const evx_event_t *e = zc::find_event(object->iface, event);
    if (e != nullptr && evx_type_accepts(e->ae_type, payload)) {
      evx_buf_t buf{nullptr, 0, 0};
      if (evx_encode(e->ae_type, payload, &buf) == 0) {
        rc = 0;
        zs_server *server = object->server;
        std::shared_ptr<const SubList> subs;
        {
          std::lock_guard<std::mutex> sl(server->sub_mu);
          subs = object->subs;
        }
        for (const ServerSub &sub : subs != nullptr ? *subs : kNoSubs) {
          if (sub.event != e) continue;
          std::lock_guard<std::mutex> l(sub.live->mu);
          if (!sub.live->on) continue;  // ended meanwhile
          if (server->filter != nullptr &&
              server->filter(server->filter_context, sub.subscriber.get(), object, event,
                             payload) == 0)
            continue;  // held back from this subscriber
          if (!sub.sink->deliver(sub.id, time, buf.data, buf.size)) rc = -1;
        }
        std::lock_guard<std::mutex> sl(server->sub_mu);
        subs.reset();  // let go where a subscriber's end sees it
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
