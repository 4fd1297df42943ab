// Allocation-failure sweep over every exported function and the three event
// trampolines. Each call runs once to count its allocations; then allocation
// k fails (alone, and as the first of three in a row) for k = 1, 2, ... until
// the call gets through. Every attempt must end with a clean status
// (ZCE_CLIENT_NOMEM, the server's ZCE_SERVER_NOMEM, or what the call returns
// without failures), the outs as the conventions say, no block allocated by
// the attempt, nor by its uncounted set-up and clean-up, still live, and the
// live data values and names back where they were. A ZCE_OK after an
// injected failure counts only when the request reached the server and the
// outs hold the right result.
//
// The allocator is interposed in this binary (qor_fail_alloc); sanitizer
// builds own malloc and valgrind replaces it, so the binary skips itself
// there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fail_alloc.h"
#include "qor_client.h"
#include "scripted_server.h"
#include "stub_values.h"

namespace {

namespace v = stub_test;
using qor_test::CallRecorder;
using qor_test::HandlePtr;
using qor_test::LiveCheck;
using qor_test::ScriptedServer;

// ---------------------------------------------------------------------------
// The world every call runs in: a scripted server with objects of each
// interface and handles to one instance, one service and the master.
// ---------------------------------------------------------------------------
class World {
 public:
  World() {
    evx_object_t *entity = stub_test::interface("Entity");
    evx_object_t *service = stub_test::interface("Service");
    evx_object_t *instance = stub_test::interface("Instance");
    evx_object_t *master = stub_test::interface("Master");
    for (const char *s : {"svc-a", "svc-b", "svc-c"})
      EXPECT_NE(server_.publish(service, {{"type", "Service"}, {"service", s}}), nullptr);
    for (auto [s, i] : {std::pair{"svc-a", "i1"}, {"svc-a", "i2"}, {"svc-b", "i1"}})
      EXPECT_NE(server_.publish(instance, {{"type", "Instance"}, {"service", s}, {"instance", i}}),
                nullptr);
    EXPECT_NE(server_.publish(master, {{"type", "Master"}}), nullptr);
    EXPECT_NE(server_.publish(entity, {{"type", "Entity"}, {"name", "e1"}}), nullptr);
    EXPECT_NE(server_.publish(entity, {{"type", "Entity"}, {"name", "e2"}}), nullptr);
    // Nine pairs besides "type": the lookup stub's vectors move to the heap.
    EXPECT_NE(server_.publish(entity, {{"type", "Entity"},
                                       {"k1", "1"},
                                       {"k2", "2"},
                                       {"k3", "3"},
                                       {"k4", "4"},
                                       {"k5", "5"},
                                       {"k6", "6"},
                                       {"k7", "7"},
                                       {"k8", "8"},
                                       {"k9", "9"}}),
              nullptr);
    instance_ =
        server_.lookup(instance, {{"type", "Instance"}, {"service", "svc-a"}, {"instance", "i1"}});
    service_ = server_.lookup(service, {{"type", "Service"}, {"service", "svc-a"}});
    master_ = server_.lookup(master, {{"type", "Master"}});
    EXPECT_TRUE(instance_ && service_ && master_);
  }

  // What the scripted answer holds: its element count when it is an array,
  // and whether it is no value at all.
  int answer_count = 0;
  bool answer_absent = false;

  ScriptedServer &server() { return server_; }
  zc_conn_t *conn() const { return server_.conn(); }
  zc_instance_t *instance() const { return instance_.get(); }
  zc_instance_t *service() const { return service_.get(); }
  zc_instance_t *master() const { return master_.get(); }

 private:
  ScriptedServer server_;
  HandlePtr instance_, service_, master_;
};

// ---------------------------------------------------------------------------
// Out-parameter checks. Result pointers and the error out start out stale, a
// count at kUntouched, a scalar at a value the answer does not carry.
// ---------------------------------------------------------------------------
struct Outcome {
  zc_err_t status = ZCE_OK;
  const char *fault = nullptr;  // a broken out-parameter convention
};

constexpr int kUntouched = 7;

template <class T>
T *stale() {
  static char target;
  return reinterpret_cast<T *>(&target);
}

const char *first_fault(const char *a, const char *b) {
  return a != nullptr ? a : b;
}

// A record only after ZCE_SERVER_OBJECT; released here.
const char *error_out_fault(zc_err_t status, qor_QorError_t *error) {
  if (status == ZCE_SERVER_OBJECT) {
    if (error == nullptr || error == stale<qor_QorError_t>())
      return "no error record after ZCE_SERVER_OBJECT";
    qor_QorError_free(error);
    return nullptr;
  }
  return error == nullptr ? nullptr : "error out not null without ZCE_SERVER_OBJECT";
}

// Set on success (and released here), null after anything else.
template <class P, class Release>
const char *pointer_out_fault(zc_err_t status, P *out, Release release, bool nullable = false) {
  if (out == stale<P>()) return "result pointer not cleared";
  if (status != ZCE_OK) return out == nullptr ? nullptr : "result pointer not null after a failure";
  if (out == nullptr) return nullable ? nullptr : "no result after ZCE_OK";
  release(out);
  return nullptr;
}

void free_text(char *text) {
  std::free(text);
}

// A text delivered with ZCE_OK must be the one the server sent.
const char *text_fault(zc_err_t st, const char *out, const char *expected) {
  if (st != ZCE_OK || out == nullptr || out == stale<char>()) return nullptr;
  return std::strcmp(out, expected) == 0 ? nullptr : "wrong text";
}

template <class Call>
Outcome text_result(Call call, const char *expected) {
  char *out = stale<char>();
  const zc_err_t st = call(&out);
  const char *fault = text_fault(st, out, expected);  // before the text is released
  return {st, first_fault(fault, pointer_out_fault(st, out, free_text))};
}

template <class Call>
Outcome text_result_with_error(Call call, const char *expected, bool absent = false) {
  char *out = stale<char>();
  qor_QorError_t *error = stale<qor_QorError_t>();
  const zc_err_t st = call(&out, &error);
  const char *fault = text_fault(st, out, expected);  // before the text is released
  fault = first_fault(fault, pointer_out_fault(st, out, free_text, absent));
  return {st, first_fault(fault, error_out_fault(st, error))};
}

template <class R, class Call>
Outcome record_result(Call call, void (*release)(R *)) {
  R *out = stale<R>();
  qor_QorError_t *error = stale<qor_QorError_t>();
  const zc_err_t st = call(&out, &error);
  return {st, first_fault(pointer_out_fault(st, out, release), error_out_fault(st, error))};
}

// Arrays and string vectors: the count is written with the result only.
template <class P, class Call, class Release>
Outcome counted_result(Call call, Release release, int expected) {
  P *out = stale<P>();
  int count = kUntouched;
  qor_QorError_t *error = stale<qor_QorError_t>();
  const zc_err_t st = call(&out, &count, &error);
  const char *fault = nullptr;
  if (st == ZCE_OK && out != nullptr && out != stale<P>() && count != expected)
    fault = "wrong count";
  if (st != ZCE_OK && count != kUntouched) fault = "count written without ZCE_OK";
  const int n = count;
  fault = first_fault(fault, pointer_out_fault(st, out, [&](P *p) { release(p, n); }));
  return {st, first_fault(fault, error_out_fault(st, error))};
}

template <class R, class Call>
Outcome array_result(int expected, Call call, void (*release)(R *, int)) {
  return counted_result<R>(call, release, expected);
}

template <class Call>
Outcome vector_result(int expected, Call call) {
  return counted_result<char *>(call, string_array_free, expected);
}

template <class T, class Call>
Outcome scalar_result(Call call, T untouched, T expected) {
  T out = untouched;
  qor_QorError_t *error = stale<qor_QorError_t>();
  const zc_err_t st = call(&out, &error);
  const char *fault = nullptr;
  if (st == ZCE_OK && out != expected) fault = "wrong scalar";
  if (st != ZCE_OK && out != untouched) fault = "scalar written without ZCE_OK";
  return {st, first_fault(fault, error_out_fault(st, error))};
}

template <class Call>
Outcome no_result(Call call) {
  qor_QorError_t *error = stale<qor_QorError_t>();
  const zc_err_t st = call(&error);
  return {st, error_out_fault(st, error)};
}

// Lookup and listing write their outs through the runtime, on success only.
template <class Call>
Outcome lookup_result(Call call) {
  zc_instance_t *handle = nullptr;
  const zc_err_t st = call(&handle);
  if (st != ZCE_OK) return {st, handle == nullptr ? nullptr : "handle written on failure"};
  if (handle == nullptr) return {st, "no handle after ZCE_OK"};
  zc_instance_rele(handle);
  return {st, nullptr};
}

template <class Call>
Outcome list_result(Call call, int expected) {
  evx_name_t **names = nullptr;
  int count = kUntouched;
  const zc_err_t st = call(&names, &count);
  if (st != ZCE_OK)
    return {st, names == nullptr && count == kUntouched ? nullptr : "names written on failure"};
  const char *fault = count == expected && names != nullptr ? nullptr : "wrong names";
  zc_names_free(names, count);
  return {st, fault};
}

// Subscription rows: the callbacks only release what they receive.
void drop_statechange(zc_instance_t *, qor_StateChange_t *event, struct timespec, void *) {
  qor_StateChange_free(event);
}
void drop_addition(zc_instance_t *, qor_Addition_t *event, struct timespec, void *) {
  qor_Addition_free(event);
}
void drop_removal(zc_instance_t *, qor_Removal_t *event, struct timespec, void *) {
  qor_Removal_free(event);
}
int g_subscription_token;

// Subscribes and unsubscribes again; the argument must come back.
template <class Subscribe, class Unsubscribe>
Outcome subscribe_then_unsubscribe(Subscribe subscribe, Unsubscribe unsubscribe) {
  const zc_err_t st = subscribe(&g_subscription_token);
  if (st != ZCE_OK) return {st, nullptr};
  void *arg = nullptr;
  if (unsubscribe(&arg) != ZCE_OK) return {st, "unsubscribe after subscribe failed"};
  return {st, arg == &g_subscription_token ? nullptr : "argument not handed back"};
}

template <class Unsubscribe>
Outcome unsubscribe_result(Unsubscribe unsubscribe, bool null_argument_out = false) {
  if (null_argument_out) return {unsubscribe(nullptr), nullptr};
  void *arg = nullptr;
  const zc_err_t st = unsubscribe(&arg);
  if (st != ZCE_OK) return {st, arg == nullptr ? nullptr : "argument out written on failure"};
  return {st, arg == &g_subscription_token ? nullptr : "argument not handed back"};
}

// ---------------------------------------------------------------------------
// The table: one row per exported function.
// ---------------------------------------------------------------------------
struct Row {
  const char *name;
  // Null for the function's own row; else what a further row of the same
  // function does differently (a null argument out, a null argument).
  const char *variant = nullptr;
  // The server's answer to the row's one request; empty for rows that make
  // none. Rows with an error out are also swept with an error object.
  std::function<evx_data_t *()> answer;
  bool has_error_out = false;
  // The result may come without value: also swept with none.
  bool nullable_result = false;
  std::function<Outcome(World &)> call;
  // Around every attempt, not counted.
  std::function<void(World &)> prepare;
  std::function<void(World &)> cleanup;
  // Must not allocate at all (version entry points, release with null).
  bool allocation_free = false;
};

evx_data_t *no_value() {
  return nullptr;
}

// The five values every string-list and record-array argument carries.
const char *kNames[] = {"general", "start", "stop", "config", "restarter"};

// Two property changes for writeProperties.
char kChangeName1[] = "general/enabled", kChangeName2[] = "start/exec";
char kTrue[] = "true", kExec[] = "/bin/true", kArg[] = "-v";
char *kValues1[] = {kTrue};
char *kValues2[] = {kExec, kArg};
const qor_PropChange_t kChanges[] = {{kChangeName1, SPT_BOOLEAN, kValues1, 1},
                                     {kChangeName2, SPT_ASTRING, kValues2, 2}};

template <class R>
Row release_row(const char *name, void (*release)(R *)) {
  return {.name = name,
          .call =
              [release](World &) {
                release(nullptr);
                return Outcome{};
              },
          .allocation_free = true};
}

template <class R>
Row array_release_row(const char *name, void (*release)(R *, int)) {
  return {.name = name,
          .call =
              [release](World &) {
                release(nullptr, 3);
                return Outcome{};
              },
          .allocation_free = true};
}

Row version_row(const char *name, int (*entry)(), int expected) {
  return {.name = name,
          .call =
              [entry, expected](World &) {
                return Outcome{ZCE_OK, entry() == expected ? nullptr : "wrong version"};
              },
          .allocation_free = true};
}

// Rows of the stubs that answer through out-parameters. The stub is called
// on the handle `on` picks, with the row's outs; a lambda binds any further
// arguments.
using Handle = zc_instance_t *(World::*)() const;
constexpr bool kNullableResult = true;

template <class Stub>
Row text_row(const char *name, const char *answer, Handle on, Stub stub) {
  return {.name = name,
          .answer = [answer] { return stub_test::text(answer); },
          .call =
              [on, stub, answer](World &w) {
                return text_result([&](char **o) { return stub((w.*on)(), o); }, answer);
              }};
}

template <class Stub>
Row text_row_with_error(const char *name, const char *answer, Handle on, Stub stub,
                        bool nullable = false) {
  return {.name = name,
          .answer = [answer] { return stub_test::text(answer); },
          .has_error_out = true,
          .nullable_result = nullable,
          .call =
              [on, stub, nullable, answer](World &w) {
                return text_result_with_error(
                    [&](char **o, qor_QorError_t **e) { return stub((w.*on)(), o, e); }, answer,
                    nullable && w.answer_absent);
              }};
}

template <class R, class Stub>
Row record_row(const char *name, std::function<evx_data_t *()> answer, Handle on, Stub stub,
               void (*release)(R *)) {
  return {.name = name,
          .answer = std::move(answer),
          .has_error_out = true,
          .call = [on, stub, release](World &w) {
            return record_result([&](R **o, qor_QorError_t **e) { return stub((w.*on)(), o, e); },
                                 release);
          }};
}

// Answered with three records made by `make`, in an array of `array_wire`.
template <class R, class Stub>
Row array_row(const char *name, const char *array_wire, evx_data_t *(*make)(int), Handle on,
              Stub stub, void (*release)(R *, int)) {
  return {.name = name,
          .answer = [array_wire, make] { return v::three(array_wire, make); },
          .has_error_out = true,
          .call =
              [on, stub, release](World &w) {
                return array_result(
                    w.answer_count,
                    [&](R **o, int *n, qor_QorError_t **e) { return stub((w.*on)(), o, n, e); },
                    release);
              }};
}

template <class Stub>
Row vector_row(const char *name, std::function<evx_data_t *()> answer, Handle on, Stub stub) {
  return {.name = name,
          .answer = std::move(answer),
          .has_error_out = true,
          .call = [on, stub](World &w) {
            return vector_result(w.answer_count, [&](char ***o, int *n, qor_QorError_t **e) {
              return stub((w.*on)(), o, n, e);
            });
          }};
}

std::vector<Row> rows() {
  std::vector<Row> t;
  t.push_back(version_row("_zav_get_qor_major_version", _zav_get_qor_major_version, 1));
  t.push_back(version_row("_zav_get_qor_minor_version", _zav_get_qor_minor_version, 0));

  // Lookup and listing.
  t.push_back({.name = "qor_Entity__zav_lookup", .call = [](World &w) {
                 return lookup_result([&](zc_instance_t **h) {
                   return qor_Entity__zav_lookup(w.conn(), B_TRUE, h, 9, "k1", "1", "k2", "2", "k3",
                                                 "3", "k4", "4", "k5", "5", "k6", "6", "k7", "7",
                                                 "k8", "8", "k9", "9");
                 });
               }});
  t.push_back({.name = "qor_Service__zav_lookup", .call = [](World &w) {
                 return lookup_result([&](zc_instance_t **h) {
                   return qor_Service__zav_lookup(w.conn(), B_TRUE, h, 1, "service", "svc-b");
                 });
               }});
  t.push_back({.name = "qor_Instance__zav_lookup", .call = [](World &w) {
                 return lookup_result([&](zc_instance_t **h) {
                   return qor_Instance__zav_lookup(w.conn(), B_FALSE, h, 2, "service", "svc-a",
                                                   "instance", "i2");
                 });
               }});
  t.push_back({.name = "qor_Master__zav_lookup", .call = [](World &w) {
                 return lookup_result([&](zc_instance_t **h) {
                   return qor_Master__zav_lookup(w.conn(), B_TRUE, h, 0);
                 });
               }});
  t.push_back({.name = "qor_Entity__zav_list", .call = [](World &w) {
                 return list_result(
                     [&](evx_name_t ***names, int *count) {
                       return qor_Entity__zav_list(w.conn(), B_FALSE, NS_GLOB, names, count, 1,
                                                   "name", "e*");
                     },
                     2);
               }});
  t.push_back({.name = "qor_Service__zav_list", .call = [](World &w) {
                 return list_result(
                     [&](evx_name_t ***names, int *count) {
                       return qor_Service__zav_list(w.conn(), B_TRUE, NS_REGEX, names, count, 1,
                                                    "service", "svc-[ab]");
                     },
                     2);
               }});
  t.push_back({.name = "qor_Instance__zav_list", .call = [](World &w) {
                 return list_result(
                     [&](evx_name_t ***names, int *count) {
                       return qor_Instance__zav_list(w.conn(), B_FALSE, NS_GLOB, names, count, 2,
                                                     "service", "svc-*", "instance", "i*");
                     },
                     3);
               }});
  t.push_back({.name = "qor_Master__zav_list", .call = [](World &w) {
                 return list_result(
                     [&](evx_name_t ***names, int *count) {
                       return qor_Master__zav_list(w.conn(), B_TRUE, NS_GLOB, names, count, 0);
                     },
                     1);
               }});

  // Attribute readers, the Entity ones on the instance's handle.
  t.push_back(
      text_row("qor_Entity_get_fmri", "svc:/svc-a:i1", &World::instance, qor_Entity_get_fmri));
  t.push_back(
      text_row("qor_Entity_get_scope", "localhost", &World::instance, qor_Entity_get_scope));
  t.push_back(
      text_row("qor_Entity_get_service", "svc-a", &World::instance, qor_Entity_get_service));
  t.push_back(array_row("qor_Entity_get_dependencies", "Dependency_array", v::dependency<v::kEvery>,
                        &World::instance, qor_Entity_get_dependencies, qor_Dependency_array_free));
  t.push_back(array_row("qor_Entity_get_manpages", "Manpage_array", v::manpage<v::kEvery>,
                        &World::instance, qor_Entity_get_manpages, qor_Manpage_array_free));
  t.push_back(array_row("qor_Entity_get_doclinks", "Doclink_array", v::doclink<v::kEvery>,
                        &World::instance, qor_Entity_get_doclinks, qor_Doclink_array_free));
  t.push_back(array_row("qor_Entity_get_pgs", "PropertyGroup_array", v::property_group<v::kEvery>,
                        &World::instance, qor_Entity_get_pgs, qor_PropertyGroup_array_free));
  t.push_back(array_row("qor_Entity_get_decorations", "Decoration_array", v::decoration<v::kEvery>,
                        &World::instance, qor_Entity_get_decorations, qor_Decoration_array_free));
  t.push_back(vector_row(
      "qor_Service_get_instances",
      [] {
        return stub_test::texts({"default", "second", "third"});
      },
      &World::service, qor_Service_get_instances));
  t.push_back(
      text_row("qor_Instance_get_instance", "i1", &World::instance, qor_Instance_get_instance));
  t.push_back(text_row_with_error("qor_Instance_get_restarter", "svc:/system/restarter:default",
                                  &World::instance, qor_Instance_get_restarter));
  t.push_back({.name = "qor_Instance_get_enabled",
               .answer = [] { return evx_data_new_boolean(B_FALSE); },
               .has_error_out = true,
               .call =
                   [](World &w) {
                     return scalar_result(
                         [&](boolean_t *o, qor_QorError_t **e) {
                           return qor_Instance_get_enabled(w.instance(), o, e);
                         },
                         B_TRUE, B_FALSE);
                   }});
  t.push_back({.name = "qor_Instance_get_state",
               .answer = [] { return stub_test::member("QORState", 5); },
               .has_error_out = true,
               .call =
                   [](World &w) {
                     return scalar_result(
                         [&](qor_QORState_t *o, qor_QorError_t **e) {
                           return qor_Instance_get_state(w.instance(), o, e);
                         },
                         SQORS_LEGACY, SQORS_ONLINE);
                   }});
  t.push_back(record_row("qor_Instance_get_ex_state", v::extended_state<v::kEvery>,
                         &World::instance, qor_Instance_get_ex_state, qor_ExtendedState_free));
  t.push_back(vector_row(
      "qor_Instance_get_snapshots",
      [] {
        return stub_test::texts({"initial", "running", "previous"});
      },
      &World::instance, qor_Instance_get_snapshots));
  t.push_back(array_row("qor_Master_get_services", "StructService_array",
                        v::struct_service<v::kEvery>, &World::master, qor_Master_get_services,
                        qor_StructService_array_free));
  t.push_back(array_row("qor_Master_get_instances", "StructInstance_array",
                        v::struct_instance<v::kEvery>, &World::master, qor_Master_get_instances,
                        qor_StructInstance_array_free));

  // Entity operations, on the instance's handle.
  auto entity_no_result = [&t](const char *name, auto stub) {
    t.push_back({.name = name, .answer = no_value, .has_error_out = true, .call = [stub](World &w) {
                   return no_result([&](qor_QorError_t **e) { return stub(w.instance(), e); });
                 }});
  };
  entity_no_result("qor_Entity_delete", qor_Entity_delete);
  entity_no_result("qor_Entity_deleteCust", qor_Entity_deleteCust);
  entity_no_result("qor_Entity_createPG", [](zc_instance_t *h, qor_QorError_t **e) {
    return qor_Entity_createPG(h, "config", "application", 3u, e);
  });
  entity_no_result("qor_Entity_deletePG", [](zc_instance_t *h, qor_QorError_t **e) {
    return qor_Entity_deletePG(h, "config", e);
  });
  entity_no_result("qor_Entity_deletePGCust", [](zc_instance_t *h, qor_QorError_t **e) {
    return qor_Entity_deletePGCust(h, "config", e);
  });
  entity_no_result("qor_Entity_writeProperties", [](zc_instance_t *h, qor_QorError_t **e) {
    return qor_Entity_writeProperties(h, kChanges, 2, e);
  });
  entity_no_result("qor_Entity_writeProperty", [](zc_instance_t *h, qor_QorError_t **e) {
    return qor_Entity_writeProperty(h, "general/values", SPT_ASTRING, kNames, 5, e);
  });
  entity_no_result("qor_Entity_deleteProperty", [](zc_instance_t *h, qor_QorError_t **e) {
    return qor_Entity_deleteProperty(h, "general/enabled", e);
  });
  entity_no_result("qor_Entity_deletePropertyCust", [](zc_instance_t *h, qor_QorError_t **e) {
    return qor_Entity_deletePropertyCust(h, "general/enabled", e);
  });

  t.push_back(array_row(
      "qor_Entity_readPGDecorations", "Decoration_array", v::decoration<v::kEvery>,
      &World::instance,
      [](zc_instance_t *h, qor_Decoration_t **o, int *n, qor_QorError_t **e) {
        return qor_Entity_readPGDecorations(h, "general", o, n, e);
      },
      qor_Decoration_array_free));
  t.push_back(array_row(
      "qor_Entity_readProperties", "Property_array", v::property<v::kEvery>, &World::instance,
      [](zc_instance_t *h, qor_Property_t **o, int *n, qor_QorError_t **e) {
        return qor_Entity_readProperties(h, kNames, 5, o, n, e);
      },
      qor_Property_array_free));
  t.push_back(record_row(
      "qor_Entity_readProperty", [] { return v::property<v::kEvery>(1); }, &World::instance,
      [](zc_instance_t *h, qor_Property_t **o, qor_QorError_t **e) {
        return qor_Entity_readProperty(h, "general/enabled", o, e);
      },
      qor_Property_free));
  t.push_back(array_row(
      "qor_Entity_readPropertyDecorations", "Decoration_array", v::decoration<v::kEvery>,
      &World::instance,
      [](zc_instance_t *h, qor_Decoration_t **o, int *n, qor_QorError_t **e) {
        return qor_Entity_readPropertyDecorations(h, "general/enabled", o, n, e);
      },
      qor_Decoration_array_free));
  t.push_back(text_row_with_error(
      "qor_Entity_getCommonName", "The service", &World::instance,
      [](zc_instance_t *h, char **o, qor_QorError_t **e) {
        return qor_Entity_getCommonName(h, "C", o, e);
      },
      kNullableResult));
  t.push_back(text_row_with_error(
      "qor_Entity_getDescription", "Runs the service", &World::instance,
      [](zc_instance_t *h, char **o, qor_QorError_t **e) {
        return qor_Entity_getDescription(h, "de_DE.UTF-8", o, e);
      },
      kNullableResult));
  t.push_back(array_row(
      "qor_Entity_getPGTemplates", "PGTemplate_array", v::pg_template<v::kEvery>, &World::instance,
      [](zc_instance_t *h, qor_PGTemplate_t **o, int *n, qor_QorError_t **e) {
        return qor_Entity_getPGTemplates(h, "C", o, n, e);
      },
      qor_PGTemplate_array_free));
  t.push_back(array_row(
      "qor_Entity_getPropTemplates", "PropTemplate_array", v::prop_template<v::kEvery>,
      &World::instance,
      [](zc_instance_t *h, qor_PropTemplate_t **o, int *n, qor_QorError_t **e) {
        return qor_Entity_getPropTemplates(h, "start", "method", "C", o, n, e);
      },
      qor_PropTemplate_array_free));

  // Instance operations.
  t.push_back(array_row(
      "qor_Instance_readSnapshotPGs", "PropertyGroup_array", v::property_group<v::kEvery>,
      &World::instance,
      [](zc_instance_t *h, qor_PropertyGroup_t **o, int *n, qor_QorError_t **e) {
        return qor_Instance_readSnapshotPGs(h, "running", o, n, e);
      },
      qor_PropertyGroup_array_free));
  t.push_back(array_row(
      "qor_Instance_readSnapshotProperties", "Property_array", v::property<v::kEvery>,
      &World::instance,
      [](zc_instance_t *h, qor_Property_t **o, int *n, qor_QorError_t **e) {
        return qor_Instance_readSnapshotProperties(h, kNames, 5, "running", o, n, e);
      },
      qor_Property_array_free));
  t.push_back(record_row(
      "qor_Instance_readSnapshotProperty", [] { return v::property<v::kEvery>(2); },
      &World::instance,
      [](zc_instance_t *h, qor_Property_t **o, qor_QorError_t **e) {
        return qor_Instance_readSnapshotProperty(h, "general/enabled", "running", o, e);
      },
      qor_Property_free));
  // Nullable arguments given as null travel as arguments without value.
  Row without_groups = array_row(
      "qor_Entity_readProperties", "Property_array", v::property, &World::instance,
      [](zc_instance_t *h, qor_Property_t **o, int *n, qor_QorError_t **e) {
        return qor_Entity_readProperties(h, nullptr, 0, o, n, e);
      },
      qor_Property_array_free);
  without_groups.variant = "null group names";
  t.push_back(std::move(without_groups));
  Row without_snapshot = record_row(
      "qor_Instance_readSnapshotProperty", [] { return v::property(2); }, &World::instance,
      [](zc_instance_t *h, qor_Property_t **o, qor_QorError_t **e) {
        return qor_Instance_readSnapshotProperty(h, "general/enabled", nullptr, o, e);
      },
      qor_Property_free);
  without_snapshot.variant = "null snapshot";
  t.push_back(std::move(without_snapshot));
  entity_no_result("qor_Instance_clear", qor_Instance_clear);
  entity_no_result("qor_Instance_restart", qor_Instance_restart);
  entity_no_result("qor_Instance_refresh", qor_Instance_refresh);
  entity_no_result("qor_Instance_maintain", [](zc_instance_t *h, qor_QorError_t **e) {
    return qor_Instance_maintain(h, B_TRUE, B_FALSE, e);
  });
  entity_no_result("qor_Instance_enable", [](zc_instance_t *h, qor_QorError_t **e) {
    return qor_Instance_enable(h, B_TRUE, e);
  });
  entity_no_result("qor_Instance_disable", [](zc_instance_t *h, qor_QorError_t **e) {
    return qor_Instance_disable(h, B_FALSE, e);
  });
  t.push_back(record_row(
      "qor_Instance_getLogInfo", v::log_info<v::kEvery>, &World::instance,
      [](zc_instance_t *h, qor_LogInfo_t **o, qor_QorError_t **e) {
        return qor_Instance_getLogInfo(h, 1024, o, e);
      },
      qor_LogInfo_free));

  // Events, through the runtime on the master's handle. An unsubscription is
  // prepared by an uncounted subscription; the clean-up ends whatever is left.
  auto event_rows = [&t](const char *subscribe_name, const char *unsubscribe_name, auto subscribe,
                         auto unsubscribe) {
    t.push_back({.name = subscribe_name, .call = [subscribe, unsubscribe](World &w) {
                   return subscribe_then_unsubscribe(
                       [&](void *arg) { return subscribe(w.master(), arg); },
                       [&](void **arg) { return unsubscribe(w.master(), arg); });
                 }});
    t.push_back({.name = unsubscribe_name,
                 .call =
                     [unsubscribe](World &w) {
                       return unsubscribe_result(
                           [&](void **arg) { return unsubscribe(w.master(), arg); });
                     },
                 .prepare =
                     [subscribe](World &w) {
                       EXPECT_EQ(subscribe(w.master(), &g_subscription_token), ZCE_OK);
                     },
                 .cleanup = [unsubscribe](World &w) { unsubscribe(w.master(), nullptr); }});
    // The argument out may be null: the wrapper must go all the same.
    Row without_argument_out = t.back();
    without_argument_out.variant = "null argument out";
    without_argument_out.call = [unsubscribe](World &w) {
      return unsubscribe_result([&](void **arg) { return unsubscribe(w.master(), arg); }, true);
    };
    t.push_back(std::move(without_argument_out));
  };
  event_rows(
      "qor_Master_subscribe_statechange", "qor_Master_unsubscribe_statechange",
      [](zc_instance_t *h, void *arg) {
        return qor_Master_subscribe_statechange(h, drop_statechange, arg);
      },
      qor_Master_unsubscribe_statechange);
  event_rows(
      "qor_Master_subscribe_additions", "qor_Master_unsubscribe_additions",
      [](zc_instance_t *h, void *arg) {
        return qor_Master_subscribe_additions(h, drop_addition, arg);
      },
      qor_Master_unsubscribe_additions);
  event_rows(
      "qor_Master_subscribe_removals", "qor_Master_unsubscribe_removals",
      [](zc_instance_t *h, void *arg) {
        return qor_Master_subscribe_removals(h, drop_removal, arg);
      },
      qor_Master_unsubscribe_removals);

  // Release functions with null.
#define QOR_RELEASE_ROW(T) t.push_back(release_row("qor_" #T "_free", qor_##T##_free));
#define QOR_ARRAY_RELEASE_ROW(T) \
  t.push_back(array_release_row("qor_" #T "_array_free", qor_##T##_array_free));
  QOR_RELEASE_ROW(Dependency)
  QOR_RELEASE_ROW(Property)
  QOR_RELEASE_ROW(Manpage)
  QOR_RELEASE_ROW(Doclink)
  QOR_RELEASE_ROW(PropertyGroup)
  QOR_RELEASE_ROW(PGTemplate)
  QOR_RELEASE_ROW(PropTemplate)
  QOR_RELEASE_ROW(PropChange)
  QOR_RELEASE_ROW(Decoration)
  QOR_RELEASE_ROW(QorError)
  QOR_RELEASE_ROW(ExtendedState)
  QOR_RELEASE_ROW(LogInfo)
  QOR_RELEASE_ROW(StructService)
  QOR_RELEASE_ROW(StructInstance)
  QOR_RELEASE_ROW(StateChange)
  QOR_RELEASE_ROW(Addition)
  QOR_RELEASE_ROW(Removal)
  QOR_ARRAY_RELEASE_ROW(Dependency)
  QOR_ARRAY_RELEASE_ROW(Manpage)
  QOR_ARRAY_RELEASE_ROW(Doclink)
  QOR_ARRAY_RELEASE_ROW(PropertyGroup)
  QOR_ARRAY_RELEASE_ROW(Decoration)
  QOR_ARRAY_RELEASE_ROW(Property)
  QOR_ARRAY_RELEASE_ROW(PGTemplate)
  QOR_ARRAY_RELEASE_ROW(PropTemplate)
  QOR_ARRAY_RELEASE_ROW(PropChange)
  QOR_ARRAY_RELEASE_ROW(StructService)
  QOR_ARRAY_RELEASE_ROW(StructInstance)
#undef QOR_RELEASE_ROW
#undef QOR_ARRAY_RELEASE_ROW
  return t;
}

// ---------------------------------------------------------------------------
// The sweep.
// ---------------------------------------------------------------------------
struct Totals {
  int functions = 0;
  std::set<zc_event_callback_f> trampolines;
  long failure_points = 0;
  long cold_failure_points = 0;
  long leaks = 0;
};
Totals g_totals;

// What one attempt left behind.
struct Attempt {
  Outcome outcome;
  long allocations = 0;
  long injected = 0;
  std::size_t live_blocks = 0;
  std::size_t live_bytes = 0;
  long values_delta = 0;
  long names_delta = 0;
  // For rows the server answers: did the request reach it?
  bool needs_server = false;
  bool reached_server = false;
  bool leaked() const { return live_blocks != 0 || values_delta != 0 || names_delta != 0; }
};

// Runs `setup`, then `body` armed to fail allocations first .. first +
// count - 1, then `settle`; measured() also takes stock of what the three
// left behind. Set-up
// and clean-up are neither counted nor failed, but their blocks are tracked:
// one made before the attempt and lost after it is a leak as well.
template <class Setup, class Body, class Settle>
Attempt run_armed(long first, long count, Setup setup, Body body, Settle settle) {
  Attempt a;
  fail_alloc::arm();
  setup();
  fail_alloc::disarm();
  fail_alloc::arm(first, count);
  a.outcome = body();
  a.allocations = fail_alloc::disarm();
  a.injected = fail_alloc::injected();
  fail_alloc::arm();
  settle();
  fail_alloc::disarm();
  return a;
}

// Notes what an attempt left behind: tracked blocks still live, and the
// live values and names against `live`.
void take_stock(Attempt &a, const LiveCheck &live) {
  a.live_blocks = fail_alloc::live_blocks();
  a.live_bytes = fail_alloc::live_bytes();
  a.values_delta = live.values_delta();
  a.names_delta = live.names_delta();
  if (a.live_blocks != 0 && std::getenv("QOR_SWEEP_BACKTRACES") != nullptr)
    fail_alloc::report_live(2);
  fail_alloc::forget_live();
}

template <class Setup, class Body, class Settle>
Attempt measured(long first, long count, Setup setup, Body body, Settle settle) {
  const LiveCheck live;
  Attempt a = run_armed(first, count, setup, body, settle);
  take_stock(a, live);
  return a;
}

std::string describe(const char *what, long first, long count) {
  return std::string(what) + ", failing allocation " + std::to_string(first) +
         (count > 1 ? " and the " + std::to_string(count - 1) + " after it" : "");
}

// Checks one attempt; `expected` is the status without failures.
void check_attempt(const Attempt &a, zc_err_t expected, const std::string &label) {
  if (a.leaked()) ++g_totals.leaks;
  EXPECT_FALSE(a.leaked()) << label << ": " << a.live_blocks << " blocks (" << a.live_bytes
                           << " bytes) still live, live values changed by " << a.values_delta
                           << ", live names by " << a.names_delta;
  EXPECT_EQ(a.outcome.fault, nullptr)
      << label << ": " << a.outcome.fault << " (status " << a.outcome.status << ")";
  const zc_err_t st = a.outcome.status;
  if (a.injected == 0) {
    EXPECT_EQ(st, expected) << label;
  } else {
    EXPECT_TRUE(st == expected || st == ZCE_CLIENT_NOMEM || st == ZCE_SERVER_NOMEM)
        << label << ": status " << st;
    // Success despite a failure: only when the failure was absorbed on the
    // way and the server did answer (the outs were checked by the row).
    if (st == expected && a.needs_server) {
      EXPECT_TRUE(a.reached_server) << label << ": status " << st << " without asking the server";
    }
  }
}

// Fails each allocation of `attempt` in turn, alone and three in a row,
// until the attempt gets through; `attempt(first, count)` returns the
// measured Attempt.
template <class AttemptFn>
void sweep_failures(const char *label, zc_err_t expected, long allocations, AttemptFn attempt) {
  for (long run : {1L, 3L}) {
    for (long k = 1;; ++k) {
      const Attempt a = attempt(k, run);
      check_attempt(a, expected, describe(label, k, run));
      if (a.injected == 0) break;
      ++g_totals.failure_points;
      if (k > allocations + 64) {
        ADD_FAILURE() << label << ": still failing allocations after " << k << " attempts";
        break;
      }
    }
  }
}

// The answers a row is swept with: its own; an error object; an empty array
// of the same type (an array answer); no value (a nullable result); a record
// (the last element of an array) or an error object that cannot be converted.
enum class Answer { kOwn, kError, kEmpty, kAbsent, kBroken, kBrokenError };

const char *answer_label(Answer answer) {
  switch (answer) {
    case Answer::kOwn:
      return "";
    case Answer::kError:
      return " (error object)";
    case Answer::kEmpty:
      return " (empty array)";
    case Answer::kAbsent:
      return " (no value)";
    case Answer::kBroken:
      return " (unconvertible record)";
    case Answer::kBrokenError:
      return " (unconvertible error object)";
  }
  return "";
}

// The record a conversion of `value` reaches last: the value itself, or the
// last element of an array of records; null for other values.
evx_data_t *last_record(evx_data_t *value) {
  if (value == nullptr) return nullptr;
  if (value->d_type->t_type == DT_STRUCT) return value;
  const int n = evx_array_count(value);
  evx_data_t *last = n > 0 ? evx_array_get(value, n - 1) : nullptr;
  return last != nullptr && last->d_type->t_type == DT_STRUCT ? last : nullptr;
}

// Takes away the value of the last field that must have one, so that the
// conversion fails after everything before it has been converted. The wire
// cannot carry such a value: the observer hands it over.
evx_data_t *broken(evx_data_t *value) {
  evx_data_t *record = last_record(value);
  const evx_type_t *t = record != nullptr ? record->d_type : nullptr;
  for (unsigned i = t != nullptr ? t->t_size : 0; i-- > 0;) {
    if (t->t_aux.t_fields[i].sf_nullable == B_FALSE) {
      evx_data_free(record->d_data.array[i]);
      record->d_data.array[i] = nullptr;
      break;
    }
  }
  return value;
}

// Answers every read and call itself, with a value made by `make` outside
// the count, as a result or as the error object.
class ObserverAnswer {
 public:
  ObserverAnswer(std::function<evx_data_t *()> make, bool as_error)
      : make_(std::move(make)), as_error_(as_error) {
    zc_set_observer(&on_call, this);
  }
  ~ObserverAnswer() { zc_set_observer(nullptr, nullptr); }
  ObserverAnswer(const ObserverAnswer &) = delete;
  ObserverAnswer &operator=(const ObserverAnswer &) = delete;

 private:
  static int on_call(const zc_call_t *call, void *context) {
    if (call->zcc_kind != ZC_CALL_GET && call->zcc_kind != ZC_CALL_INVOKE) return ZC_OBSERVE_PASS;
    auto *self = static_cast<ObserverAnswer *>(context);
    const fail_alloc::Pause pause;
    evx_data_t *value = self->make_();
    evx_data_t **slot = self->as_error_ ? call->zcc_error : call->zcc_result;
    if (slot == nullptr) {
      evx_data_free(value);
      return ZCE_CLIENT_MISMATCH;
    }
    *slot = value;
    return self->as_error_ ? ZCE_SERVER_OBJECT : ZCE_OK;
  }
  std::function<evx_data_t *()> make_;
  bool as_error_;
};

bool answers_with_array(const Row &row) {
  if (!row.answer) return false;
  const qor_test::DataPtr value(row.answer());
  return value != nullptr && evx_array_count(value.get()) >= 0;
}

evx_data_t *make_answer(const Row &row, Answer answer) {
  switch (answer) {
    case Answer::kOwn:
      return row.answer();
    case Answer::kError:
      return v::qor_error(SEC_NOTFOUND, SET_PROPERTY, "general/enabled", "no such property");
    case Answer::kEmpty: {
      const qor_test::DataPtr full(row.answer());
      return evx_data_new_array(full->d_type, 0);
    }
    case Answer::kAbsent:
      return nullptr;
    case Answer::kBroken:
      return broken(row.answer());
    case Answer::kBrokenError:
      return broken(
          v::qor_error(SEC_NOTFOUND, SET_PROPERTY, "general/enabled", "no such property"));
  }
  return nullptr;
}

bool answers_with_records(const Row &row) {
  if (!row.answer) return false;
  const qor_test::DataPtr value(row.answer());
  return last_record(value.get()) != nullptr;
}

// The function's name, with what sets the row apart from its other rows.
std::string row_label(const Row &row) {
  return std::string(row.name) +
         (row.variant != nullptr ? std::string(" (") + row.variant + ")" : "");
}

void sweep_row(const Row &row, Answer answer) {
  const std::string label = row_label(row) + answer_label(answer);
  World world;
  ScriptedServer &server = world.server();
  if (row.answer) {
    const qor_test::DataPtr sample(make_answer(row, answer));
    world.answer_count = sample != nullptr ? evx_array_count(sample.get()) : -1;
    world.answer_absent = sample == nullptr;
  }
  const bool unconvertible = answer == Answer::kBroken || answer == Answer::kBrokenError;
  std::optional<ObserverAnswer> observer;
  if (unconvertible)
    observer.emplace([&] { return make_answer(row, answer); }, answer == Answer::kBrokenError);
  // One answer waits in the script before and after every attempt, so that
  // the live values compare equal whether or not the request got through.
  auto top_up = [&] {
    if (!row.answer || unconvertible || server.unanswered() > 0) return;
    const fail_alloc::Pause untracked;  // stays for the next attempt
    if (answer == Answer::kError)
      server.answer_error(make_answer(row, answer));
    else
      server.answer_value(make_answer(row, answer));
  };
  auto attempt = [&](long first, long count) {
    bool reached = false;
    Attempt a = measured(
        first, count,
        [&] {
          if (row.prepare) row.prepare(world);
          top_up();
        },
        [&] {
          const Outcome outcome = row.call(world);
          reached = server.request_count() > 0;
          return outcome;
        },
        [&] {
          if (row.cleanup) row.cleanup(world);
          server.clear_requests();
          top_up();
        });
    a.needs_server = static_cast<bool>(row.answer) && !unconvertible;
    a.reached_server = reached;
    return a;
  };
  const zc_err_t expected = unconvertible              ? ZCE_CLIENT_NOMEM
                            : answer == Answer::kError ? ZCE_SERVER_OBJECT
                                                       : ZCE_OK;

  // The first call fills what the runtime and the server keep for later
  // (buffers, the delivery thread, container capacity): not a leak.
  const Attempt warm = attempt(0, 0);
  ASSERT_EQ(warm.outcome.status, expected) << label;
  ASSERT_EQ(warm.outcome.fault, nullptr) << label << ": " << warm.outcome.fault;

  const Attempt counted = attempt(0, 0);
  check_attempt(counted, expected, label + ", counting");
  if (row.allocation_free) {
    EXPECT_EQ(counted.allocations, 0) << label;
    return;
  }
  sweep_failures(label.c_str(), expected, counted.allocations, attempt);
}

// A row from a cold start: every attempt gets a fresh server and connection
// and a thread of its own, so that what is allocated on first use (the
// delivery thread, per-connection state, the calling thread's buffers) fails
// too. The thread's buffers go when it exits and the connection's when it
// closes: after that nothing the attempt allocated may be left. Single
// failures with the row's own answer: the first-use allocations sit on the
// request path, whatever the answer.
Attempt cold_attempt(const Row &row, long first, long count) {
  const LiveCheck live;
  Attempt a;
  {
    // Tracked as well: a connection that a failure keeps alive is a leak.
    fail_alloc::arm();
    std::optional<World> cold;
    cold.emplace();
    fail_alloc::disarm();
    World &world = *cold;
    ScriptedServer &server = world.server();
    if (row.answer) {
      evx_data_t *value = row.answer();
      world.answer_count = value != nullptr ? evx_array_count(value) : -1;
      server.answer_value(value);
    }
    std::thread caller([&] {
      bool reached = false;
      a = run_armed(
          first, count,
          [&] {
            if (row.prepare) row.prepare(world);
          },
          [&] {
            const Outcome outcome = row.call(world);
            reached = server.request_count() > 0;
            return outcome;
          },
          [&] {
            if (row.cleanup) row.cleanup(world);
          });
      a.needs_server = static_cast<bool>(row.answer);
      a.reached_server = reached;
    });
    caller.join();
  }
  take_stock(a, live);
  return a;
}

void sweep_row_cold(const Row &row) {
  const std::string label = row_label(row) + " (cold)";
  const Attempt counted = cold_attempt(row, 0, 0);
  check_attempt(counted, ZCE_OK, label + ", counting");
  for (long k = 1;; ++k) {
    const Attempt a = cold_attempt(row, k, 1);
    check_attempt(a, ZCE_OK, describe(label.c_str(), k, 1));
    if (a.injected == 0) break;
    ++g_totals.cold_failure_points;
    if (k > counted.allocations + 64) {
      ADD_FAILURE() << label << ": still failing allocations after " << k << " attempts";
      break;
    }
  }
}

class AllocSweep : public ::testing::Test {};

TEST_F(AllocSweep, TableListsEveryExportedFunctionOnce) {
  std::ifstream list(QOR_EXPORTED_FUNCTIONS_FILE);
  ASSERT_TRUE(list) << QOR_EXPORTED_FUNCTIONS_FILE;
  std::vector<std::string> exported;
  for (std::string line; std::getline(list, line);)
    if (!line.empty()) exported.push_back(line);
  std::vector<std::string> table;
  for (const Row &row : rows())
    if (row.variant == nullptr) table.push_back(row.name);
  std::sort(exported.begin(), exported.end());
  std::sort(table.begin(), table.end());
  EXPECT_EQ(std::adjacent_find(table.begin(), table.end()), table.end()) << "a row is doubled";
  EXPECT_EQ(table, exported);
}

TEST_F(AllocSweep, EveryExportedFunctionFromAColdStart) {
  for (const Row &row : rows()) {
    if (row.allocation_free) continue;
    SCOPED_TRACE(row.name);
    sweep_row_cold(row);
  }
}

TEST_F(AllocSweep, EveryExportedFunction) {
  for (const Row &row : rows()) {
    SCOPED_TRACE(row.name);
    sweep_row(row, Answer::kOwn);
    if (row.has_error_out) sweep_row(row, Answer::kError);
    if (answers_with_array(row)) sweep_row(row, Answer::kEmpty);
    if (row.nullable_result) sweep_row(row, Answer::kAbsent);
    if (answers_with_records(row)) sweep_row(row, Answer::kBroken);
    if (row.has_error_out) sweep_row(row, Answer::kBrokenError);
    if (row.variant == nullptr) ++g_totals.functions;
  }
}

// The tracker itself: every block allocated while armed is live until freed,
// whatever the order of the frees and however the blocks were made.
TEST_F(AllocSweep, TrackerSeesEveryBlockUntilItIsFreed) {
  constexpr int kBlocks = 20000;
  std::vector<void *> blocks(kBlocks);
  fail_alloc::arm();
  for (int i = 0; i < kBlocks; ++i) {
    const std::size_t size = static_cast<std::size_t>(1 + (i * 7919) % 300);
    blocks[i] = i % 3 == 0 ? std::malloc(size) : i % 3 == 1 ? std::calloc(1, size) : nullptr;
    if (i % 3 == 2) blocks[i] = std::realloc(std::malloc(8), size);
  }
  const long allocations = fail_alloc::disarm();
  EXPECT_EQ(allocations, kBlocks + kBlocks / 3);
  EXPECT_EQ(fail_alloc::live_blocks(), static_cast<std::size_t>(kBlocks));
  std::size_t live = kBlocks;
  for (int step = 0; step < kBlocks; ++step) {
    const int i = static_cast<int>((static_cast<long>(step) * 7777) % kBlocks);  // a permutation
    std::free(blocks[i]);
    ASSERT_EQ(fail_alloc::live_blocks(), --live) << "after freeing block " << i;
  }
  fail_alloc::arm(2, 1);
  void *first = std::malloc(16);
  void *refused = std::malloc(16);
  const long counted = fail_alloc::disarm();
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(counted, 2);
  EXPECT_EQ(fail_alloc::injected(), 1);
  std::free(first);
  EXPECT_EQ(fail_alloc::live_blocks(), 0u);
}

// Exhaustion inside the C library's pattern functions is reported as
// exhaustion, never as a pattern that cannot be compiled (a listing then
// fails with a NOMEM status, not ZCE_SERVER_ILLEGAL). glibc leaks some of
// those failing allocations, and its regexec reports some of them as "no
// match", so only that distinction and the statuses are checked here.
TEST_F(AllocSweep, PatternMatchingReportsExhaustionInsideTheCLibrary) {
  struct Case {
    int scheme;
    const char *pattern;
    const char *value;
    int verdict;
  };
  const Case cases[] = {{NS_REGEX, "svc-[ab]+(x|y)?", "svc-ab", 1},
                        {NS_REGEX, "svc-[ab]+(x|y)?", "svc-c", 0},
                        {NS_GLOB, "svc-*", "svc-a", 1},
                        {NS_GLOB, "[!s]*", "svc-a", 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pattern);
    qor_test::NamePtr pattern = qor_test::make_name(v::kDomain, {{"service", c.pattern}}, c.scheme);
    qor_test::NamePtr name = qor_test::make_name(v::kDomain, {{"service", c.value}});
    ASSERT_TRUE(pattern && name);
    for (long k = 1; k < 10000; ++k) {
      fail_alloc::arm(k, 1, true);
      const int m = evx_name_match(pattern.get(), name.get());
      fail_alloc::disarm();
      fail_alloc::forget_live();
      if (fail_alloc::injected() == 0) {
        EXPECT_EQ(m, c.verdict);
        break;
      }
      ++g_totals.failure_points;
      EXPECT_NE(m, -1) << "failing allocation " << k << " made the pattern uncompilable";
    }
  }
  World world;
  for (long k = 1; k < 10000; ++k) {
    evx_name_t **names = nullptr;
    int count = 0;
    fail_alloc::arm(k, 1, true);
    const zc_err_t st = qor_Service__zav_list(world.conn(), B_TRUE, NS_REGEX, &names, &count, 1,
                                              "service", "svc-[ab]");
    fail_alloc::disarm();
    const bool done = fail_alloc::injected() == 0;
    if (st == ZCE_OK) {
      if (done) {
        EXPECT_EQ(count, 2);
      }
      zc_names_free(names, count);
    } else {
      EXPECT_TRUE(st == ZCE_CLIENT_NOMEM || st == ZCE_SERVER_NOMEM)
          << "failing allocation " << k << ": status " << st;
    }
    world.server().clear_requests();
    fail_alloc::forget_live();
    if (done) break;
    ++g_totals.failure_points;
  }
}

// ---------------------------------------------------------------------------
// Event trampolines: the runtime's handler and wrapper are captured by the
// observer at subscription and called directly with a payload.
// ---------------------------------------------------------------------------
struct Delivery {
  int calls = 0;
  zc_instance_t *handle = nullptr;
  struct timespec time {};
  bool intact = false;  // the record carries what the payload did
};
Delivery g_delivery;

// The callbacks note the delivery; a null record counts as not intact.
void note_statechange(zc_instance_t *h, qor_StateChange_t *e, struct timespec t, void *arg) {
  const bool intact = e != nullptr && e->ssc_source != nullptr && e->ssc_state == SQORS_ONLINE &&
                      e->ssc_auxState != nullptr && e->ssc_reason != nullptr &&
                      e->ssc_stateTime.tv_sec == 21;
  g_delivery = {g_delivery.calls + 1, h, t, arg == &g_delivery && intact};
  qor_StateChange_free(e);
}
void note_addition(zc_instance_t *h, qor_Addition_t *e, struct timespec t, void *arg) {
  const bool intact = e != nullptr && e->sa_name != nullptr && e->sa_frmi != nullptr &&
                      ((e->sa_instance != nullptr && e->sa_instance->ssi_objectName != nullptr) ||
                       (e->sa_service != nullptr && e->sa_service->sss_instances_count == 2));
  g_delivery = {g_delivery.calls + 1, h, t, arg == &g_delivery && intact};
  qor_Addition_free(e);
}
void note_removal(zc_instance_t *h, qor_Removal_t *e, struct timespec t, void *arg) {
  g_delivery = {g_delivery.calls + 1, h, t,
                arg == &g_delivery && e != nullptr && e->sr_fmri != nullptr};
  qor_Removal_free(e);
}

struct TrampolineCase {
  const char *name;
  std::function<evx_data_t *()> payload;
  std::function<zc_err_t(zc_instance_t *)> subscribe;
  std::function<zc_err_t(zc_instance_t *)> unsubscribe;
};

TEST_F(AllocSweep, EventTrampolines) {
  const TrampolineCase cases[] = {
      {"statechange",
       [] { return v::state_change<v::kEvery>(SQORS_ONLINE, "administrative request"); },
       [](zc_instance_t *h) {
         return qor_Master_subscribe_statechange(h, note_statechange, &g_delivery);
       },
       [](zc_instance_t *h) { return qor_Master_unsubscribe_statechange(h, nullptr); }},
      {"additions (instance)", v::addition<v::Carried::instance>,
       [](zc_instance_t *h) {
         return qor_Master_subscribe_additions(h, note_addition, &g_delivery);
       },
       [](zc_instance_t *h) { return qor_Master_unsubscribe_additions(h, nullptr); }},
      {"additions (service)", v::addition<v::Carried::service>,
       [](zc_instance_t *h) {
         return qor_Master_subscribe_additions(h, note_addition, &g_delivery);
       },
       [](zc_instance_t *h) { return qor_Master_unsubscribe_additions(h, nullptr); }},
      {"removals", [] { return v::removal("svc:/svc-a:i1"); },
       [](zc_instance_t *h) { return qor_Master_subscribe_removals(h, note_removal, &g_delivery); },
       [](zc_instance_t *h) { return qor_Master_unsubscribe_removals(h, nullptr); }},
  };
  World world;
  for (const TrampolineCase &c : cases) {
    SCOPED_TRACE(c.name);
    zc_event_callback_f trampoline = nullptr;
    void *wrapper = nullptr;
    {
      CallRecorder recorder;
      recorder.set_answerer([&](const zc_call_t &call) -> int {
        if (call.zcc_kind == ZC_CALL_SUBSCRIBE) {
          trampoline = call.zcc_handler;
          wrapper = call.zcc_arg;
          return ZCE_OK;
        }
        if (call.zcc_kind == ZC_CALL_UNSUBSCRIBE) {
          if (call.zcc_arg_out != nullptr) *call.zcc_arg_out = wrapper;
          return ZCE_OK;
        }
        return ZC_OBSERVE_PASS;
      });
      ASSERT_EQ(c.subscribe(world.master()), ZCE_OK);
      ASSERT_NE(trampoline, nullptr);

      const struct timespec when { 1700000000, 250 };
      auto attempt = [&](long first, long count) {
        g_delivery = {};
        evx_data_t *payload = nullptr;
        Attempt a = measured(
            first, count, [] {},
            [&] {
              // The payload is made before counting starts; the trampoline
              // owns it.
              fail_alloc::disarm();
              payload = c.payload();
              fail_alloc::arm(first, count);
              trampoline(world.master(), when, payload, wrapper);
              return Outcome{};
            },
            [] {});
        const bool delivered = a.injected == 0;
        if (g_delivery.calls != (delivered ? 1 : 0))
          a.outcome.fault = delivered ? "event not delivered" : "callback called after a failure";
        else if (delivered &&
                 (!g_delivery.intact || g_delivery.handle != world.master() ||
                  g_delivery.time.tv_sec != when.tv_sec || g_delivery.time.tv_nsec != when.tv_nsec))
          a.outcome.fault = "event record, handle, time or argument wrong";
        return a;
      };
      const Attempt warm = attempt(0, 0);
      ASSERT_EQ(warm.outcome.fault, nullptr) << warm.outcome.fault;
      const Attempt counted = attempt(0, 0);
      check_attempt(counted, ZCE_OK, std::string(c.name) + ", counting");
      EXPECT_GT(counted.allocations, 0);
      sweep_failures(c.name, ZCE_OK, counted.allocations, attempt);
      EXPECT_EQ(c.unsubscribe(world.master()), ZCE_OK);
    }
    g_totals.trampolines.insert(trampoline);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (const char *why = fail_alloc::unavailable_reason()) {
    std::printf("alloc sweep skipped: %s\n", why);
    return 77;
  }
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  std::printf(
      "alloc sweep: %d functions and %d event trampolines covered, %ld failure points "
      "tried (and %ld from a cold start), %ld leaks found\n",
      g_totals.functions, static_cast<int>(g_totals.trampolines.size()), g_totals.failure_points,
      g_totals.cold_failure_points, g_totals.leaks);
  return status;
}
