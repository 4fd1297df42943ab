// Fuzzes the receiving paths: every attribute reader, every method stub,
// the error record, the three event payloads, lookups and listings. No
// server is involved. In the observer modes an observer answers the one
// runtime call a stub makes with a value decoded from the input, and a
// subscription's trampoline is captured and called directly with a decoded
// payload. In the wire modes the call goes through the runtime to a
// transport that answers with the input's bytes as they are: the runtime
// decodes the reply (or the event, delivered on its own thread, or the
// listing) and the library converts what it got. Lookups and listings
// always take the wire.
//
// Input: [path] [mode] [type] [encoded slot...] [failure point]
//   path  picks the stub (table below);
//   mode  low three bits: what is answered (see Mode); bit 3: unsubscribe
//         with a null argument out;
//   type  picks the descriptor for the "any type" modes, the status for the
//         status mode, and the allocation to fail in the wire modes;
//   the rest is decoded as one slot of the chosen descriptor (observer
//         modes; a byte after the slot picks the allocation to fail) or
//         is the reply (wire modes).
// The failing allocation is counted from the stub's entry, on every thread.
//
// Checked for every input: the stub asks for its own member with arguments
// its descriptor accepts; pointer outs are null and counts and scalars
// untouched after a failure; the error out holds a record exactly after
// ZCE_SERVER_OBJECT; a value of the expected type is delivered exactly when
// every non-nullable field in it has a value, and the delivered record
// converts back to an equal value; whatever the library hands out is released
// with its own release functions; live data values and names are back where
// they started.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "evx.h"
#include "frame/converters.h"
#include "fuzz_alloc.h"
#include "fuzz_types.h"
#include "qor_client.h"
#include "zavclient.h"
#include "zavtest.h"
#include "zc_internal.hpp"

using qor::fuzz::fail;
using qor::fuzz::require;
using qor::fuzz::Spare;
namespace marshal = qor::marshal;

namespace {

constexpr const char *kDomain = "org.zav.qor";

// The handle the stubs are called with: in the observer modes a dummy (the
// observer answers every call, so the runtime never looks behind it), in
// the wire modes a handle of the wire connection to an object of the path's
// interface.
char g_handle_storage;
zc_instance_t *g_current_handle = reinterpret_cast<zc_instance_t *>(&g_handle_storage);
zc_instance_t *handle() {
  return g_current_handle;
}

// What the runtime answers.
enum class Mode : uint8_t {
  kExpected = 0,      // ZCE_OK with a value of the member's type
  kError = 1,         // ZCE_SERVER_OBJECT with a QorError value
  kErrorAnyType = 2,  // ZCE_SERVER_OBJECT with a value of any type
  kAnyType = 3,       // ZCE_OK with a value of any type
  kStatus = 4,        // another status, no value
  kWire = 5,          // ZCE_OK with the input's bytes as the reply
  kWireError = 6,     // ZCE_SERVER_OBJECT with the input's bytes as the reply
};
constexpr unsigned kModes = 7;
bool is_wire(Mode mode) {
  return mode == Mode::kWire || mode == Mode::kWireError;
}

// Statuses that a stub must pass through unchanged.
constexpr zc_err_t kPassedStatuses[] = {
    ZCE_SERVER_NOMEM,  ZCE_SERVER_NOTFOUND, ZCE_SERVER_PRIV,    ZCE_SERVER_SYSTEM,
    ZCE_SERVER_EXISTS, ZCE_SERVER_MISMATCH, ZCE_SERVER_ILLEGAL, ZCE_CLIENT_NOTFOUND,
    ZCE_CLIENT_SYSTEM, ZCE_CLIENT_MISMATCH, ZCE_CLIENT_CONNERR,
};

// ---------------------------------------------------------------------------
// The wire: a connection whose transport answers every request with the
// status and bytes of the current input.
// ---------------------------------------------------------------------------
struct Wire {
  zc_err_t status = ZCE_OK;
  const uint8_t *bytes = nullptr;
  size_t size = 0;
  zc::EventSink *sink = nullptr;
  uint64_t subscription = 0;  // the last one the runtime made
  zc_conn_t *conn = nullptr;
  zc_instance_t *handles[4] = {};  // Entity, Service, Instance, Master
};
Wire g_wire;
constexpr const char *kInterfaces[] = {"Entity", "Service", "Instance", "Master"};

class WireTransport final : public zc::Transport {
 public:
  zc_err_t lookup(const uint8_t *, size_t, const char *domain, const char *ifname,
                  zc::LookupReply *reply) noexcept override {
    if (g_wire.status != ZCE_OK) return g_wire.status;
    // The first bytes say whether the object fits and how its version
    // differs from the interface's.
    const evx_object_t *iface = zc_interface_find(domain, ifname);
    if (iface == nullptr) return ZCE_SERVER_NOTFOUND;
    reply->object = 1;
    reply->version = iface->ao_versions[0];
    reply->derives = g_wire.size == 0 || (g_wire.bytes[0] & 1) == 0;
    if (g_wire.size > 1) reply->version.av_major += g_wire.bytes[1] % 2;
    if (g_wire.size > 2) reply->version.av_minor += g_wire.bytes[2] % 2;
    return ZCE_OK;
  }
  zc_err_t list(const uint8_t *, size_t, evx_version_t, zc::Bytes *reply) noexcept override {
    if (g_wire.status != ZCE_OK) return g_wire.status;
    return reply->put(g_wire.bytes, g_wire.size) ? ZCE_OK : ZCE_CLIENT_NOMEM;
  }
  zc_err_t get(uint64_t, const char *, evx_buf_t *reply) noexcept override { return answer(reply); }
  zc_err_t invoke(uint64_t, const char *, const uint8_t *, size_t,
                  evx_buf_t *reply) noexcept override {
    return answer(reply);
  }
  zc_err_t subscribe(uint64_t, const char *, uint64_t subscription) noexcept override {
    g_wire.subscription = subscription;
    return ZCE_OK;
  }
  void unsubscribe(uint64_t, uint64_t) noexcept override {}
  void close() noexcept override {}

 private:
  static zc_err_t answer(evx_buf_t *reply) {
    if (g_wire.status != ZCE_OK && g_wire.status != ZCE_SERVER_OBJECT) return g_wire.status;
    if (g_wire.size > reply->capacity) {
      void *grown = std::realloc(reply->data, g_wire.size);
      if (grown == nullptr) return ZCE_CLIENT_NOMEM;
      reply->data = static_cast<uint8_t *>(grown);
      reply->capacity = g_wire.size;
    }
    if (g_wire.size != 0) std::memcpy(reply->data, g_wire.bytes, g_wire.size);
    reply->size = g_wire.size;
    return g_wire.status;
  }
};

void open_wire() {
  const zc_err_t st = zc::connect(
      [](zc::EventSink *sink, void *) -> zc::Transport * {
        g_wire.sink = sink;
        return new (std::nothrow) WireTransport;
      },
      nullptr, &g_wire.conn);
  require(st == ZCE_OK, "the wire connection opens");
  for (int i = 0; i < 4; i++) {
    evx_object_t *iface = zc_interface_find(kDomain, kInterfaces[i]);
    const char *keys[] = {"type"};
    const char *values[] = {kInterfaces[i]};
    evx_name_t *name = evx_name_create(kDomain, 1, keys, values);
    g_wire.status = ZCE_OK;
    g_wire.size = 0;
    require(zc_lookup(g_wire.conn, name, iface, B_TRUE, &g_wire.handles[i]) == ZCE_OK,
            "the wire handles are looked up");
    evx_name_rele(name);
  }
}

zc_instance_t *wire_handle(const char *iface) {
  for (int i = 0; i < 4; i++)
    if (std::strcmp(kInterfaces[i], iface) == 0) return g_wire.handles[i];
  fail("a path of an unknown interface");
}

// ---------------------------------------------------------------------------
// The observer: answers the stub's one call.
// ---------------------------------------------------------------------------

struct Answer {
  zc_call_kind_t kind = ZC_CALL_GET;
  const char *member = nullptr;
  const evx_object_t *iface = nullptr;
  int status = ZCE_OK;
  evx_data_t *value = nullptr;  // handed over through the slot the status names
  int calls = 0;
  // Subscription: what the library gave the runtime.
  zc_event_callback_f trampoline = nullptr;
  void *wrapper = nullptr;
};
Answer g_answer;

const evx_method_t *find_method(const evx_object_t *iface, const char *name) {
  for (int i = 0; i < iface->ao_nmethods; i++)
    if (std::strcmp(iface->ao_methods[i]->am_name, name) == 0) return iface->ao_methods[i];
  return nullptr;
}

const evx_attribute_t *find_attribute(const evx_object_t *iface, const char *name) {
  for (int i = 0; i < iface->ao_nattributes; i++)
    if (std::strcmp(iface->ao_attributes[i]->aa_name, name) == 0) return iface->ao_attributes[i];
  return nullptr;
}

const evx_event_t *find_event(const evx_object_t *iface, const char *name) {
  for (int i = 0; i < iface->ao_nevents; i++)
    if (std::strcmp(iface->ao_events[i].ae_name, name) == 0) return &iface->ao_events[i];
  return nullptr;
}

void check_arguments(const zc_call_t &call) {
  const evx_method_t *method = find_method(g_answer.iface, call.zcc_member);
  require(method != nullptr, "the invoked method exists");
  require(call.zcc_argc == method->am_nargs, "the stub passes its method's argument count");
  require(call.zcc_argc == 0 || call.zcc_argv != nullptr, "arguments come in a vector");
  for (int i = 0; i < call.zcc_argc; i++) {
    const evx_parameter_t &parameter = method->am_args[i];
    const evx_data_t *argument = call.zcc_argv[i];
    require(argument == nullptr ? parameter.ap_nullable == B_TRUE
                                : evx_type_accepts(parameter.ap_type, argument) == B_TRUE,
            "every argument fits its parameter");
  }
  require(method->am_result == nullptr || call.zcc_result != nullptr,
          "a method with result gets a result slot");
}

bool g_on_the_wire = false;

int observe(const zc_call_t *call, void * /*context*/) {
  Answer &answer = g_answer;
  if (g_on_the_wire) {
    ++answer.calls;
    return ZC_OBSERVE_PASS;
  }
  switch (call->zcc_kind) {
    case ZC_CALL_GET:
    case ZC_CALL_INVOKE: {
      require(++answer.calls == 1, "a stub makes one runtime call");
      require(call->zcc_kind == answer.kind, "the stub makes the right kind of call");
      require(std::strcmp(call->zcc_member, answer.member) == 0, "the stub names its own member");
      require(call->zcc_handle == handle(), "the stub passes the caller's handle");
      if (call->zcc_kind == ZC_CALL_INVOKE) check_arguments(*call);
      evx_data_t **slot = answer.status == ZCE_OK              ? call->zcc_result
                          : answer.status == ZCE_SERVER_OBJECT ? call->zcc_error
                                                               : nullptr;
      if (slot != nullptr) {
        *slot = answer.value;  // the library takes it over
      } else {
        evx_data_free(answer.value);  // a member without such a slot: nothing to hand over
      }
      answer.value = nullptr;
      return answer.status;
    }
    case ZC_CALL_SUBSCRIBE:
      require(++answer.calls == 1, "a subscription makes one runtime call");
      require(std::strcmp(call->zcc_member, answer.member) == 0, "the stub names its own event");
      require(call->zcc_handle == handle(), "the stub passes the caller's handle");
      require(call->zcc_handler != nullptr && call->zcc_reserved == nullptr,
              "a subscription passes a handler and no reserved argument");
      if (answer.status == ZCE_OK) {
        answer.trampoline = call->zcc_handler;
        answer.wrapper = call->zcc_arg;
      }
      return answer.status;
    case ZC_CALL_UNSUBSCRIBE:
      require(std::strcmp(call->zcc_member, answer.member) == 0, "the stub names its own event");
      require(call->zcc_arg_out != nullptr, "unsubscription asks for the argument back");
      *call->zcc_arg_out = answer.wrapper;
      answer.wrapper = nullptr;
      return ZCE_OK;
    default:
      return ZC_OBSERVE_PASS;
  }
}

// ---------------------------------------------------------------------------
// Result kinds: call the stub with poisoned outs, check the outs, convert
// what was delivered back into a value with the library's own converters,
// release it with the library's release functions.
// ---------------------------------------------------------------------------

struct Outcome {
  zc_err_t status = ZCE_OK;
  evx_data_t *result = nullptr;  // the delivered result, converted back
  evx_data_t *error = nullptr;   // the delivered error record, converted back
};

template <class T>
T *poison() {
  return reinterpret_cast<T *>(uintptr_t{0x5a5a5a5a});
}
constexpr int kUnsetCount = -0x5a5a;
constexpr int kUnsetScalar = 0x5a5a5a5a;

template <class R>
struct Release;
template <class R>
struct ArrayRelease;
#define QOR_FUZZ_RELEASE(T)                                              \
  template <>                                                            \
  struct Release<qor_##T##_t> {                                          \
    static void release(qor_##T##_t *record) { qor_##T##_free(record); } \
  };
#define QOR_FUZZ_ARRAY_RELEASE(T)                                                              \
  template <>                                                                                  \
  struct ArrayRelease<qor_##T##_t> {                                                           \
    static void release(qor_##T##_t *block, int count) { qor_##T##_array_free(block, count); } \
  };
QOR_RECORDS(QOR_FUZZ_RELEASE)
QOR_RECORD_ARRAYS(QOR_FUZZ_ARRAY_RELEASE)
#undef QOR_FUZZ_RELEASE
#undef QOR_FUZZ_ARRAY_RELEASE

template <class R>
evx_data_t *record_back(const R *record) {
  const Spare spare;
  evx_data_t *value = nullptr;
  require(marshal::record_to_evx(record, &value), "a delivered record converts back");
  return value;
}

void take_error(Outcome &outcome, qor_QorError_t *error) {
  if (outcome.status == ZCE_SERVER_OBJECT) {
    require(error != nullptr, "ZCE_SERVER_OBJECT delivers an error record");
    outcome.error = record_back(error);
    qor_QorError_free(error);
  } else {
    require(error == nullptr, "the error out holds a record only after ZCE_SERVER_OBJECT");
  }
}

template <class R, class Call>
Outcome record_array(Call call) {
  Outcome outcome;
  R *block = poison<R>();
  int count = kUnsetCount;
  qor_QorError_t *error = poison<qor_QorError_t>();
  outcome.status = call(&block, &count, &error);
  if (outcome.status == ZCE_OK) {
    require(block != nullptr && count >= 0, "a record array comes with a block and a count");
    const Spare spare;
    require(marshal::record_array_to_evx(block, count, &outcome.result),
            "a delivered record array converts back");
    ArrayRelease<R>::release(block, count);
  } else {
    require(block == nullptr, "a failed stub leaves its result out null");
    require(count == kUnsetCount, "a failed stub leaves its count untouched");
  }
  take_error(outcome, error);
  return outcome;
}

template <class R, class Call>
Outcome record(Call call) {
  Outcome outcome;
  R *result = poison<R>();
  qor_QorError_t *error = poison<qor_QorError_t>();
  outcome.status = call(&result, &error);
  if (outcome.status == ZCE_OK) {
    require(result != nullptr, "a record result is delivered");
    outcome.result = record_back(result);
    Release<R>::release(result);
  } else {
    require(result == nullptr, "a failed stub leaves its result out null");
  }
  take_error(outcome, error);
  return outcome;
}

// A string, `nullable` when the member may answer without value.
Outcome text_result(zc_err_t status, char *text, bool nullable, Outcome &outcome) {
  outcome.status = status;
  if (status == ZCE_OK) {
    require(nullable || text != nullptr, "a string result is delivered");
    if (text != nullptr) {
      const Spare spare;
      require(string_to_evx(text, &outcome.result) == 0, "a delivered string converts back");
      std::free(text);
    }
  } else {
    require(text == nullptr, "a failed stub leaves its result out null");
  }
  return outcome;
}

template <class Call>
Outcome text(Call call, bool nullable = false) {
  Outcome outcome;
  char *result = poison<char>();
  qor_QorError_t *error = poison<qor_QorError_t>();
  text_result(call(&result, &error), result, nullable, outcome);
  take_error(outcome, error);
  return outcome;
}

// A string attribute without read-error type: no error out.
template <class Call>
Outcome plain_text(Call call) {
  Outcome outcome;
  char *result = poison<char>();
  return text_result(call(&result), result, false, outcome);
}

template <class Call>
Outcome text_vector(Call call) {
  Outcome outcome;
  char **vector = poison<char *>();
  int count = kUnsetCount;
  qor_QorError_t *error = poison<qor_QorError_t>();
  outcome.status = call(&vector, &count, &error);
  if (outcome.status == ZCE_OK) {
    require(vector != nullptr && count >= 0, "a string vector comes with a count");
    const Spare spare;
    require(
        string_array_to_evx_array(const_cast<const char **>(vector), count, &outcome.result) == 0,
        "a delivered string vector converts back");
    string_array_free(vector, count);
  } else {
    require(vector == nullptr, "a failed stub leaves its result out null");
    require(count == kUnsetCount, "a failed stub leaves its count untouched");
  }
  take_error(outcome, error);
  return outcome;
}

// boolean_t and qor_QORState_t: written only on success. The out is poisoned
// and compared as raw bytes, never loaded as an enumeration.
template <class Scalar, class Call, class Back>
Outcome scalar(Call call, Back back) {
  static_assert(sizeof(Scalar) == sizeof(int));
  Outcome outcome;
  Scalar result;
  std::memcpy(&result, &kUnsetScalar, sizeof result);
  qor_QorError_t *error = poison<qor_QorError_t>();
  outcome.status = call(&result, &error);
  int raw;
  std::memcpy(&raw, &result, sizeof raw);
  if (outcome.status == ZCE_OK) {
    require(raw != kUnsetScalar, "a scalar result is written on success");
    outcome.result = back(result);
  } else {
    require(raw == kUnsetScalar, "a failed stub leaves its scalar out untouched");
  }
  take_error(outcome, error);
  return outcome;
}

evx_data_t *boolean_back(boolean_t value) {
  require(value == B_FALSE || value == B_TRUE, "a delivered boolean is B_FALSE or B_TRUE");
  const Spare spare;
  evx_data_t *out = nullptr;
  require(boolean_to_evx(value, &out) == 0, "a delivered boolean converts back");
  return out;
}

evx_data_t *state_back(qor_QORState_t value) {
  const Spare spare;
  evx_data_t *out = nullptr;
  require(marshal::QORState_to_evx(value, &out) == 0, "a delivered state is in its table");
  return out;
}

template <class Call>
Outcome no_result(Call call) {
  Outcome outcome;
  qor_QorError_t *error = poison<qor_QorError_t>();
  outcome.status = call(&error);
  take_error(outcome, error);
  return outcome;
}

// ---------------------------------------------------------------------------
// Events: subscribe (the observer keeps the trampoline and the wrapper),
// deliver the payload through the trampoline, unsubscribe.
// ---------------------------------------------------------------------------

int g_cookie;  // the subscription's argument
const struct timespec kEventTime = {1700000000, 123456789};

struct Delivery {
  int calls = 0;
  evx_data_t *record = nullptr;
};
Delivery g_delivery;

template <class R>
void callback(zc_instance_t *h, R *event, struct timespec time, void *arg) {
  require(h == handle(), "the callback gets the event's handle");
  require(arg == &g_cookie, "the callback gets the subscription's argument");
  require(time.tv_sec == kEventTime.tv_sec && time.tv_nsec == kEventTime.tv_nsec,
          "the callback gets the event's time");
  require(event != nullptr, "the callback gets a record");
  require(++g_delivery.calls == 1, "one callback per event");
  g_delivery.record = record_back(event);
  Release<R>::release(event);  // the callback's to release
}

bool g_null_argument_out = false;

// On the wire: the input's bytes arrive as an event of the subscription,
// which the runtime decodes and dispatches on its delivery thread. Done once
// the runtime has released the queued event.
void deliver_on_the_wire() {
  qor::fuzz::note_next_block();  // the queued event
  const bool queued =
      g_wire.sink->deliver(g_wire.subscription, kEventTime, g_wire.bytes, g_wire.size);
  const bool noted = qor::fuzz::block_noted();
  require(!queued || noted, "the queued event is watched");
  if (queued) require(qor::fuzz::wait_for_release(10), "the delivery thread takes the event");
}

template <class R, class Callback>
Outcome event(zc_err_t (*subscribe)(zc_instance_t *, Callback, void *),
              zc_err_t (*unsubscribe)(zc_instance_t *, void **)) {
  Outcome outcome;
  g_delivery = {};
  evx_data_t *payload = g_answer.value;
  g_answer.value = nullptr;
  outcome.status = subscribe(handle(), callback<R>, &g_cookie);
  if (outcome.status != ZCE_OK) {
    evx_data_free(payload);
    return outcome;
  }
  if (g_on_the_wire) {
    deliver_on_the_wire();
  } else {
    require(g_answer.trampoline != nullptr, "the subscription reached the runtime");
    g_answer.trampoline(handle(), kEventTime, payload, g_answer.wrapper);  // takes the payload
  }
  void *arg = nullptr;
  require(unsubscribe(handle(), g_null_argument_out ? nullptr : &arg) == ZCE_OK,
          "unsubscription succeeds");
  require(g_null_argument_out || arg == &g_cookie, "unsubscription hands the argument back");
  // Delivered or dropped: report it as a stub would.
  outcome.status = g_delivery.calls == 1 ? ZCE_OK : ZCE_CLIENT_NOMEM;
  outcome.result = g_delivery.record;
  return outcome;
}

// ---------------------------------------------------------------------------
// Lookup and listing, on the wire connection: a handle or names exactly on
// success.
// ---------------------------------------------------------------------------

evx_pattern_scheme_t g_list_scheme = NS_GLOB;

template <class Call>
Outcome lookup(Call call) {
  Outcome outcome;
  zc_instance_t *found = nullptr;
  outcome.status = call(&found);
  if (outcome.status == ZCE_OK) {
    require(found != nullptr, "a lookup hands out a handle");
    zc_instance_rele(found);
  } else {
    require(found == nullptr, "a failed lookup hands out no handle");
  }
  return outcome;
}

template <class Call>
Outcome listing(Call call) {
  Outcome outcome;
  evx_name_t **names = poison<evx_name_t *>();
  int count = kUnsetCount;
  outcome.status = call(&names, &count);
  if (outcome.status == ZCE_OK) {
    require(count >= 0 && (count == 0 || names != nullptr), "a listing hands out its names");
    for (int i = 0; i < count; i++) require(names[i] != nullptr, "every listed name is there");
    zc_names_free(names, count);
  } else {
    require(names == poison<evx_name_t *>() && count == kUnsetCount,
            "a failed listing leaves its outs alone");
  }
  return outcome;
}

// ---------------------------------------------------------------------------
// The receiving paths.
// ---------------------------------------------------------------------------

struct Path {
  const char *iface;
  zc_call_kind_t kind;
  const char *member;
  const char *result_type;  // null: no result
  bool nullable_result;
  bool has_error_out;
  Outcome (*run)();
};

zc_instance_t *h() {
  return handle();
}
const char *kPgNames[] = {"general", "start"};
const char *kValues[] = {"true"};

// clang-format off
const Path kPaths[] = {
    // Attribute readers.
    {"Entity", ZC_CALL_GET, "fmri", "string", false, false,
     [] { return plain_text([](char **o) { return qor_Entity_get_fmri(h(), o); }); }},
    {"Entity", ZC_CALL_GET, "scope", "string", false, false,
     [] { return plain_text([](char **o) { return qor_Entity_get_scope(h(), o); }); }},
    {"Entity", ZC_CALL_GET, "service", "string", false, false,
     [] { return plain_text([](char **o) { return qor_Entity_get_service(h(), o); }); }},
    {"Entity", ZC_CALL_GET, "dependencies", "Dependency_array", false, true,
     [] { return record_array<qor_Dependency_t>([](auto o, auto c, auto e) {
            return qor_Entity_get_dependencies(h(), o, c, e); }); }},
    {"Entity", ZC_CALL_GET, "manpages", "Manpage_array", false, true,
     [] { return record_array<qor_Manpage_t>([](auto o, auto c, auto e) {
            return qor_Entity_get_manpages(h(), o, c, e); }); }},
    {"Entity", ZC_CALL_GET, "doclinks", "Doclink_array", false, true,
     [] { return record_array<qor_Doclink_t>([](auto o, auto c, auto e) {
            return qor_Entity_get_doclinks(h(), o, c, e); }); }},
    {"Entity", ZC_CALL_GET, "pgs", "PropertyGroup_array", false, true,
     [] { return record_array<qor_PropertyGroup_t>([](auto o, auto c, auto e) {
            return qor_Entity_get_pgs(h(), o, c, e); }); }},
    {"Entity", ZC_CALL_GET, "decorations", "Decoration_array", false, true,
     [] { return record_array<qor_Decoration_t>([](auto o, auto c, auto e) {
            return qor_Entity_get_decorations(h(), o, c, e); }); }},
    {"Service", ZC_CALL_GET, "instances", "string_array", false, true,
     [] { return text_vector([](auto o, auto c, auto e) {
            return qor_Service_get_instances(h(), o, c, e); }); }},
    {"Instance", ZC_CALL_GET, "instance", "string", false, false,
     [] { return plain_text([](char **o) { return qor_Instance_get_instance(h(), o); }); }},
    {"Instance", ZC_CALL_GET, "restarter", "string", false, true,
     [] { return text([](auto o, auto e) { return qor_Instance_get_restarter(h(), o, e); }); }},
    {"Instance", ZC_CALL_GET, "enabled", "boolean", false, true,
     [] { return scalar<boolean_t>([](auto o, auto e) {
            return qor_Instance_get_enabled(h(), o, e); }, boolean_back); }},
    {"Instance", ZC_CALL_GET, "state", "QORState", false, true,
     [] { return scalar<qor_QORState_t>([](auto o, auto e) {
            return qor_Instance_get_state(h(), o, e); }, state_back); }},
    {"Instance", ZC_CALL_GET, "ex_state", "ExtendedState", false, true,
     [] { return record<qor_ExtendedState_t>([](auto o, auto e) {
            return qor_Instance_get_ex_state(h(), o, e); }); }},
    {"Instance", ZC_CALL_GET, "snapshots", "string_array", false, true,
     [] { return text_vector([](auto o, auto c, auto e) {
            return qor_Instance_get_snapshots(h(), o, c, e); }); }},
    {"Master", ZC_CALL_GET, "services", "StructService_array", false, true,
     [] { return record_array<qor_StructService_t>([](auto o, auto c, auto e) {
            return qor_Master_get_services(h(), o, c, e); }); }},
    {"Master", ZC_CALL_GET, "instances", "StructInstance_array", false, true,
     [] { return record_array<qor_StructInstance_t>([](auto o, auto c, auto e) {
            return qor_Master_get_instances(h(), o, c, e); }); }},

    // Entity methods.
    {"Entity", ZC_CALL_INVOKE, "delete", nullptr, true, true,
     [] { return no_result([](auto e) { return qor_Entity_delete(h(), e); }); }},
    {"Entity", ZC_CALL_INVOKE, "deleteCust", nullptr, true, true,
     [] { return no_result([](auto e) { return qor_Entity_deleteCust(h(), e); }); }},
    {"Entity", ZC_CALL_INVOKE, "createPG", nullptr, true, true,
     [] { return no_result([](auto e) {
            return qor_Entity_createPG(h(), "general", "framework", 1u, e); }); }},
    {"Entity", ZC_CALL_INVOKE, "deletePG", nullptr, true, true,
     [] { return no_result([](auto e) { return qor_Entity_deletePG(h(), "general", e); }); }},
    {"Entity", ZC_CALL_INVOKE, "readPGDecorations", "Decoration_array", false, true,
     [] { return record_array<qor_Decoration_t>([](auto o, auto c, auto e) {
            return qor_Entity_readPGDecorations(h(), "general", o, c, e); }); }},
    {"Entity", ZC_CALL_INVOKE, "deletePGCust", nullptr, true, true,
     [] { return no_result([](auto e) { return qor_Entity_deletePGCust(h(), "general", e); }); }},
    {"Entity", ZC_CALL_INVOKE, "readProperties", "Property_array", false, true,
     [] { return record_array<qor_Property_t>([](auto o, auto c, auto e) {
            return qor_Entity_readProperties(h(), kPgNames, 2, o, c, e); }); }},
    {"Entity", ZC_CALL_INVOKE, "writeProperties", nullptr, true, true,
     [] { return no_result([](auto e) {
            static const qor_PropChange_t change = {const_cast<char *>("general/enabled"),
                                                    SPT_BOOLEAN, const_cast<char **>(kValues), 1};
            return qor_Entity_writeProperties(h(), &change, 1, e); }); }},
    {"Entity", ZC_CALL_INVOKE, "readProperty", "Property", false, true,
     [] { return record<qor_Property_t>([](auto o, auto e) {
            return qor_Entity_readProperty(h(), "general/enabled", o, e); }); }},
    {"Entity", ZC_CALL_INVOKE, "writeProperty", nullptr, true, true,
     [] { return no_result([](auto e) {
            return qor_Entity_writeProperty(h(), "general/enabled", SPT_BOOLEAN, kValues, 1, e); }); }},
    {"Entity", ZC_CALL_INVOKE, "deleteProperty", nullptr, true, true,
     [] { return no_result([](auto e) {
            return qor_Entity_deleteProperty(h(), "general/enabled", e); }); }},
    {"Entity", ZC_CALL_INVOKE, "readPropertyDecorations", "Decoration_array", false, true,
     [] { return record_array<qor_Decoration_t>([](auto o, auto c, auto e) {
            return qor_Entity_readPropertyDecorations(h(), "general/enabled", o, c, e); }); }},
    {"Entity", ZC_CALL_INVOKE, "deletePropertyCust", nullptr, true, true,
     [] { return no_result([](auto e) {
            return qor_Entity_deletePropertyCust(h(), "general/enabled", e); }); }},
    {"Entity", ZC_CALL_INVOKE, "getCommonName", "string", true, true,
     [] { return text([](auto o, auto e) { return qor_Entity_getCommonName(h(), "C", o, e); },
                      true); }},
    {"Entity", ZC_CALL_INVOKE, "getDescription", "string", true, true,
     [] { return text([](auto o, auto e) { return qor_Entity_getDescription(h(), "C", o, e); },
                      true); }},
    {"Entity", ZC_CALL_INVOKE, "getPGTemplates", "PGTemplate_array", false, true,
     [] { return record_array<qor_PGTemplate_t>([](auto o, auto c, auto e) {
            return qor_Entity_getPGTemplates(h(), "C", o, c, e); }); }},
    {"Entity", ZC_CALL_INVOKE, "getPropTemplates", "PropTemplate_array", false, true,
     [] { return record_array<qor_PropTemplate_t>([](auto o, auto c, auto e) {
            return qor_Entity_getPropTemplates(h(), "general", "framework", "C", o, c, e); }); }},

    // Instance methods.
    {"Instance", ZC_CALL_INVOKE, "readSnapshotPGs", "PropertyGroup_array", false, true,
     [] { return record_array<qor_PropertyGroup_t>([](auto o, auto c, auto e) {
            return qor_Instance_readSnapshotPGs(h(), nullptr, o, c, e); }); }},
    {"Instance", ZC_CALL_INVOKE, "readSnapshotProperties", "Property_array", false, true,
     [] { return record_array<qor_Property_t>([](auto o, auto c, auto e) {
            return qor_Instance_readSnapshotProperties(h(), nullptr, 0, "running", o, c, e); }); }},
    {"Instance", ZC_CALL_INVOKE, "readSnapshotProperty", "Property", false, true,
     [] { return record<qor_Property_t>([](auto o, auto e) {
            return qor_Instance_readSnapshotProperty(h(), "general/enabled", nullptr, o, e); }); }},
    {"Instance", ZC_CALL_INVOKE, "clear", nullptr, true, true,
     [] { return no_result([](auto e) { return qor_Instance_clear(h(), e); }); }},
    {"Instance", ZC_CALL_INVOKE, "restart", nullptr, true, true,
     [] { return no_result([](auto e) { return qor_Instance_restart(h(), e); }); }},
    {"Instance", ZC_CALL_INVOKE, "refresh", nullptr, true, true,
     [] { return no_result([](auto e) { return qor_Instance_refresh(h(), e); }); }},
    {"Instance", ZC_CALL_INVOKE, "maintain", nullptr, true, true,
     [] { return no_result([](auto e) { return qor_Instance_maintain(h(), B_TRUE, B_FALSE, e); }); }},
    {"Instance", ZC_CALL_INVOKE, "enable", nullptr, true, true,
     [] { return no_result([](auto e) { return qor_Instance_enable(h(), B_TRUE, e); }); }},
    {"Instance", ZC_CALL_INVOKE, "disable", nullptr, true, true,
     [] { return no_result([](auto e) { return qor_Instance_disable(h(), B_FALSE, e); }); }},
    {"Instance", ZC_CALL_INVOKE, "getLogInfo", "LogInfo", false, true,
     [] { return record<qor_LogInfo_t>([](auto o, auto e) {
            return qor_Instance_getLogInfo(h(), 4096, o, e); }); }},

    // Master events.
    {"Master", ZC_CALL_SUBSCRIBE, "statechange", "StateChange", false, false,
     [] { return event<qor_StateChange_t>(qor_Master_subscribe_statechange,
                                          qor_Master_unsubscribe_statechange); }},
    {"Master", ZC_CALL_SUBSCRIBE, "additions", "Addition", false, false,
     [] { return event<qor_Addition_t>(qor_Master_subscribe_additions,
                                       qor_Master_unsubscribe_additions); }},
    {"Master", ZC_CALL_SUBSCRIBE, "removals", "Removal", false, false,
     [] { return event<qor_Removal_t>(qor_Master_subscribe_removals,
                                      qor_Master_unsubscribe_removals); }},

    // Lookup and listing; the input's first bytes shape the lookup's answer
    // and are the listing's reply.
    {"Entity", ZC_CALL_LOOKUP, "lookup", nullptr, false, false,
     [] { return lookup([](auto o) {
            return qor_Entity__zav_lookup(g_wire.conn, B_TRUE, o, 1, "name", "e1"); }); }},
    {"Service", ZC_CALL_LOOKUP, "lookup", nullptr, false, false,
     [] { return lookup([](auto o) {
            return qor_Service__zav_lookup(g_wire.conn, B_FALSE, o, 1, "service", "web"); }); }},
    {"Instance", ZC_CALL_LOOKUP, "lookup", nullptr, false, false,
     [] { return lookup([](auto o) {
            return qor_Instance__zav_lookup(g_wire.conn, B_TRUE, o, 2, "service", "web",
                                            "instance", "default"); }); }},
    {"Master", ZC_CALL_LOOKUP, "lookup", nullptr, false, false,
     [] { return lookup([](auto o) { return qor_Master__zav_lookup(g_wire.conn, B_FALSE, o, 0); }); }},
    {"Entity", ZC_CALL_LIST, "list", nullptr, false, false,
     [] { return listing([](auto n, auto c) {
            return qor_Entity__zav_list(g_wire.conn, B_FALSE, g_list_scheme, n, c, 1, "name", "e*"); }); }},
    {"Service", ZC_CALL_LIST, "list", nullptr, false, false,
     [] { return listing([](auto n, auto c) {
            return qor_Service__zav_list(g_wire.conn, B_TRUE, g_list_scheme, n, c, 1, "service", "w.*"); }); }},
    {"Instance", ZC_CALL_LIST, "list", nullptr, false, false,
     [] { return listing([](auto n, auto c) {
            return qor_Instance__zav_list(g_wire.conn, B_FALSE, g_list_scheme, n, c, 2, "service", "*",
                                          "instance", "default"); }); }},
    {"Master", ZC_CALL_LIST, "list", nullptr, false, false,
     [] { return listing([](auto n, auto c) {
            return qor_Master__zav_list(g_wire.conn, B_TRUE, g_list_scheme, n, c, 0); }); }},
};
// clang-format on
constexpr std::size_t kPathCount = sizeof kPaths / sizeof kPaths[0];
// The seed generator addresses paths by position: extend the table at its end.
static_assert(kPathCount == 55, "update fuzz_seedgen.cpp when the paths change");

const evx_object_t *interface_of(const Path &path) {
  const evx_object_t *iface = zc_interface_find(kDomain, path.iface);
  require(iface != nullptr, "the module's interfaces are registered");
  return iface;
}

// The table above must say what the module's descriptors say, or the
// oracle below would check the wrong thing.
void check_table() {
  for (const Path &path : kPaths) {
    const evx_object_t *iface = interface_of(path);
    const evx_type_t *expected =
        path.result_type != nullptr ? qor::fuzz::fuzz_type(path.result_type) : nullptr;
    switch (path.kind) {
      case ZC_CALL_GET: {
        const evx_attribute_t *attribute = find_attribute(iface, path.member);
        require(attribute != nullptr, "table: attribute exists");
        require(attribute->aa_type == expected, "table: attribute type");
        require((attribute->aa_nullable == B_TRUE) == path.nullable_result,
                "table: attribute nullability");
        require((attribute->aa_read_error != nullptr) == path.has_error_out,
                "table: attribute read-error type");
        break;
      }
      case ZC_CALL_INVOKE: {
        const evx_method_t *method = find_method(iface, path.member);
        require(method != nullptr, "table: method exists");
        require(method->am_result == expected, "table: method result type");
        require((method->am_nullable == B_TRUE) == path.nullable_result,
                "table: method result nullability");
        require(method->am_error == qor::fuzz::fuzz_type("QorError") && path.has_error_out,
                "table: method error type");
        break;
      }
      case ZC_CALL_LOOKUP:
      case ZC_CALL_LIST:
        break;
      default: {
        const evx_event_t *ev = find_event(iface, path.member);
        require(ev != nullptr && ev->ae_type == expected, "table: event payload type");
        break;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The oracle.
// ---------------------------------------------------------------------------

// Can a value of `type` become a record: every non-nullable field of every
// structure in it has a value. Decoded arrays have no empty elements.
bool convertible(const evx_type_t *type, const evx_data_t *value) {
  switch (type->t_type) {
    case DT_STRUCT:
      for (unsigned i = 0; i < type->t_size; i++) {
        const evx_structfield_t &field = type->t_aux.t_fields[i];
        const evx_data_t *slot = value->d_data.array[i];
        if (slot == nullptr ? field.sf_nullable != B_TRUE : !convertible(field.sf_type, slot))
          return false;
      }
      return true;
    case DT_ARRAY:
      for (int i = 0; i < evx_array_count(value); i++)
        if (!convertible(type->t_aux.t_array, evx_array_get(value, i))) return false;
      return true;
    default:
      return true;
  }
}

bool same_value(const evx_data_t *delivered, const evx_data_t *sent) {
  return evx_data_equal(delivered, sent) == B_TRUE;
}

// `sent` is a copy of the value the runtime handed over, of descriptor `sent_type`
// (null value: an answer without value).
void check_outcome(const Path &path, Mode mode, zc_err_t status_sent, const evx_type_t *sent_type,
                   const evx_data_t *sent, const Outcome &outcome) {
  if (mode == Mode::kStatus) {
    require(outcome.status == status_sent, "a stub passes the runtime's status through");
    require(outcome.result == nullptr && outcome.error == nullptr, "nothing delivered");
    return;
  }
  const bool as_error = mode == Mode::kError || mode == Mode::kErrorAnyType;
  const bool is_event = path.kind == ZC_CALL_SUBSCRIBE;
  if (as_error && !is_event) {
    require(outcome.result == nullptr, "an error answer delivers no result");
    if (!path.has_error_out) {
      require(outcome.status == ZCE_SERVER_OBJECT, "ZCE_SERVER_OBJECT passes through");
      return;
    }
    const evx_type_t *error_type = qor::fuzz::fuzz_type("QorError");
    if (sent_type != error_type) {
      // Of another type: a runtime would never send it; nothing to compare.
      require(outcome.status == ZCE_SERVER_OBJECT || outcome.status == ZCE_CLIENT_NOMEM,
              "an error answer gives ZCE_SERVER_OBJECT or ZCE_CLIENT_NOMEM");
      return;
    }
    if (sent != nullptr && convertible(error_type, sent)) {
      require(outcome.status == ZCE_SERVER_OBJECT, "a convertible error record is delivered");
      require(same_value(outcome.error, sent), "the error record is the one sent");
    } else {
      require(outcome.status == ZCE_CLIENT_NOMEM, "an error value that cannot be converted");
      require(outcome.error == nullptr, "no error record after a failed conversion");
    }
    return;
  }

  require(outcome.error == nullptr, "a result answer delivers no error record");
  if (path.result_type == nullptr) {
    require(outcome.status == ZCE_OK && outcome.result == nullptr, "a stub without result");
    return;
  }
  const evx_type_t *result_type = qor::fuzz::fuzz_type(path.result_type);
  if (sent_type != result_type) {
    require(outcome.status == ZCE_OK || outcome.status == ZCE_CLIENT_NOMEM,
            "a result answer gives ZCE_OK or ZCE_CLIENT_NOMEM");
    return;
  }
  const bool deliverable = sent != nullptr ? convertible(result_type, sent) : path.nullable_result;
  if (deliverable) {
    require(outcome.status == ZCE_OK, "a convertible result is delivered");
    require(sent != nullptr ? same_value(outcome.result, sent) : outcome.result == nullptr,
            "the result delivered is the one sent");
  } else {
    require(outcome.status == ZCE_CLIENT_NOMEM, "a result that cannot be converted");
    require(outcome.result == nullptr, "no result after a failed conversion");
  }
}

// The wire modes: what the runtime must make of the reply bytes. They are
// decoded here as the member's result (or error, or event payload): bytes
// that are not exactly one slot, or no value where one must be, are refused
// by the runtime (an event is dropped); a value is checked as the observer
// modes check the values they hand over.
void check_wire_outcome(const Path &path, Mode mode, const uint8_t *bytes, size_t size,
                        const Outcome &outcome) {
  const bool is_event = path.kind == ZC_CALL_SUBSCRIBE;
  const bool as_error = mode == Mode::kWireError && !is_event;
  const evx_type_t *type = nullptr;
  bool nullable = false;
  if (as_error) {
    type = path.has_error_out ? qor::fuzz::fuzz_type("QorError") : nullptr;
  } else if (path.result_type != nullptr) {
    type = qor::fuzz::fuzz_type(path.result_type);
    nullable = path.nullable_result && !is_event;
  }
  if (type == nullptr) {
    // No result to decode, or an error object for a member without error
    // type, which the runtime refuses.
    require(outcome.status == (as_error ? ZCE_CLIENT_SYSTEM : ZCE_OK),
            "a reply without slot to decode");
    require(outcome.result == nullptr && outcome.error == nullptr, "nothing delivered");
    return;
  }
  const Spare spare;
  size_t offset = 0;
  evx_data_t *value = nullptr;
  const int rc = evx_decode(type, bytes, size, &offset, &value);
  if (rc != 0 || offset != size || (value == nullptr && !nullable)) {
    require(outcome.status == (is_event ? ZCE_CLIENT_NOMEM : ZCE_CLIENT_SYSTEM),
            "a malformed reply is refused");
    require(outcome.result == nullptr && outcome.error == nullptr, "nothing delivered");
  } else {
    check_outcome(path, as_error ? Mode::kError : Mode::kExpected,
                  as_error ? ZCE_SERVER_OBJECT : ZCE_OK, type, value, outcome);
  }
  evx_data_free(value);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/) {
  check_table();
  zc_set_observer(observe, nullptr);
  open_wire();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  const Path &path = kPaths[data[0] % kPathCount];
  const auto mode = static_cast<Mode>((data[1] & 7) % kModes);
  g_null_argument_out = (data[1] & 8) != 0;
  g_list_scheme = (data[1] & 16) != 0 ? NS_REGEX : NS_GLOB;
  const uint8_t pick = data[2];
  const long values = evx_stats_live_values();
  const long names = evx_stats_live_names();

  // What the runtime answers with.
  const evx_type_t *sent_type = nullptr;
  int status = ZCE_OK;
  switch (mode) {
    case Mode::kExpected:
      sent_type = path.result_type != nullptr ? qor::fuzz::fuzz_type(path.result_type)
                                              : qor::fuzz::fuzz_type("string");
      break;
    case Mode::kError:
      sent_type = qor::fuzz::fuzz_type("QorError");
      status = ZCE_SERVER_OBJECT;
      break;
    case Mode::kErrorAnyType:
      sent_type = qor::fuzz::fuzz_types()[pick % qor::fuzz::fuzz_type_count()].type;
      status = ZCE_SERVER_OBJECT;
      break;
    case Mode::kAnyType:
      sent_type = qor::fuzz::fuzz_types()[pick % qor::fuzz::fuzz_type_count()].type;
      break;
    case Mode::kStatus:
      status = kPassedStatuses[pick % (sizeof kPassedStatuses / sizeof kPassedStatuses[0])];
      break;
    case Mode::kWire:
    case Mode::kWireError:
      break;  // the reply is the input's bytes
  }
  // Events have no error answer: the payload is simply of that type.
  if (path.kind == ZC_CALL_SUBSCRIBE && status == ZCE_SERVER_OBJECT) status = ZCE_OK;

  // Lookups and listings always take the wire; so do the wire modes.
  if (is_wire(mode) || path.kind == ZC_CALL_LOOKUP || path.kind == ZC_CALL_LIST) {
    g_wire.status = mode == Mode::kStatus      ? static_cast<zc_err_t>(status)
                    : mode == Mode::kWireError ? ZCE_SERVER_OBJECT
                                               : ZCE_OK;
    g_wire.bytes = data + 3;
    g_wire.size = size - 3;
    g_answer = {};
    g_on_the_wire = true;
    g_current_handle = wire_handle(path.iface);
    qor::fuzz::fail_allocation(mode == Mode::kStatus ? 0 : pick);
    Outcome outcome = path.run();
    const bool refused = qor::fuzz::stop_failing();
    g_on_the_wire = false;
    g_current_handle = reinterpret_cast<zc_instance_t *>(&g_handle_storage);
    const bool object_access = path.kind == ZC_CALL_LOOKUP || path.kind == ZC_CALL_LIST;
    if (refused && outcome.status == ZCE_CLIENT_NOMEM) {
      require(outcome.result == nullptr && outcome.error == nullptr,
              "nothing delivered after exhaustion");
    } else if (!object_access) {
      check_wire_outcome(path, mode == Mode::kWireError ? Mode::kWireError : Mode::kWire, data + 3,
                         size - 3, outcome);
    }
    evx_data_free(outcome.result);
    evx_data_free(outcome.error);
    require(evx_stats_live_values() == values, "live values back to start");
    require(evx_stats_live_names() == names, "live names back to start");
    return 0;
  }

  evx_data_t *value = nullptr;
  size_t offset = 0;
  if (sent_type != nullptr) {
    if (evx_decode(sent_type, data + 3, size - 3, &offset, &value) != 0) return 0;
  }
  // A byte after the slot picks an allocation to fail.
  const unsigned fail_at = 3 + offset < size ? data[3 + offset] : 0;
  // An independent copy to compare with: the library must neither keep nor
  // release more of the value than it was given.
  evx_data_t *sent = value != nullptr ? evx_data_copy(value) : nullptr;
  require(value == nullptr || sent != nullptr, "a decoded value can be copied");

  g_answer = {};
  g_answer.kind = path.kind;
  g_answer.member = path.member;
  g_answer.iface = interface_of(path);
  g_answer.status = status;
  g_answer.value = value;
  qor::fuzz::fail_allocation(fail_at);
  Outcome outcome = path.run();
  const bool refused = qor::fuzz::stop_failing();
  require(g_answer.calls == 1 || refused, "the stub made its runtime call");
  if (refused) {
    evx_data_free(g_answer.value);  // a stub that failed before its call
    g_answer.value = nullptr;
  }
  require(g_answer.value == nullptr, "the value was handed over");
  require(g_answer.wrapper == nullptr, "the subscription was ended");

  if (refused && outcome.status == ZCE_CLIENT_NOMEM)
    require(outcome.result == nullptr && outcome.error == nullptr,
            "nothing delivered after exhaustion");
  else
    check_outcome(path, mode, static_cast<zc_err_t>(status), sent_type, sent, outcome);
  evx_data_free(outcome.result);
  evx_data_free(outcome.error);
  evx_data_free(sent);
  require(evx_stats_live_values() == values, "live values back to start");
  require(evx_stats_live_names() == names, "live names back to start");
  return 0;
}
