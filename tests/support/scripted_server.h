// Test support for everything built on libzavclient (target qor_test_support).
//
//   ScriptedServer  a zs_server with one loopback connection; published
//                   objects answer every get/invoke from a FIFO script and
//                   record what the server received.
//   CallRecorder    RAII observer (zc_set_observer) recording every runtime
//                   call exactly as made; can answer calls itself.
//   ReleaseCounter  RAII release hook counting evx_data_free calls per pointer.
//   LiveCheck       snapshot of evx_stats_live_values/names, checked later.
//
// Ownership: values handed to answer_* / emit are taken over. Recorded values
// are deep copies (evx_data_copy) owned by the recorder. Records are read by
// the test thread after the calls they describe returned; the classes lock
// internally so that recording from other threads (handlers, the delivery
// thread) is safe.
//
// The observer and the release hook are process-wide: keep at most one
// CallRecorder and one ReleaseCounter alive at a time.
#ifndef QOR_TEST_SCRIPTED_SERVER_H
#define QOR_TEST_SCRIPTED_SERVER_H

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "evx.h"
#include "zavclient.h"
#include "zavserver.h"
#include "zavtest.h"

namespace qor_test {

// ---------------------------------------------------------------------------
// Owning pointers for the C types.
// ---------------------------------------------------------------------------
struct DataFree {
  void operator()(evx_data_t *v) const { evx_data_free(v); }
};
using DataPtr = std::unique_ptr<evx_data_t, DataFree>;
struct NameRele {
  void operator()(evx_name_t *n) const { evx_name_rele(n); }
};
using NamePtr = std::unique_ptr<evx_name_t, NameRele>;
struct HandleRele {
  void operator()(zc_instance_t *h) const { zc_instance_rele(h); }
};
using HandlePtr = std::unique_ptr<zc_instance_t, HandleRele>;

using Pairs = std::initializer_list<std::pair<const char *, const char *>>;

// A name (scheme -1), glob (NS_GLOB) or regex (NS_REGEX) pattern; null on
// exhaustion.
NamePtr make_name(const char *domain, Pairs pairs, int scheme = -1);
// evx_name_to_string as a std::string ("" for null).
std::string name_text(const evx_name_t *name);

// ---------------------------------------------------------------------------
// ScriptedServer
// ---------------------------------------------------------------------------
struct Request {
  zs_object_t *object = nullptr;
  std::string object_name;  // name text of the object
  bool is_get = false;      // attribute read (else method call)
  std::string member;
  int argc = 0;
  std::vector<bool> absent;   // per argument: sent without value
  std::vector<DataPtr> args;  // per argument: deep copy, null when absent
  evx_data_t *arg(int i) const { return args.at(static_cast<size_t>(i)).get(); }
};

class ScriptedServer {
 public:
  // Creates the server and a loopback connection (fails the test on error).
  ScriptedServer();
  // Closes the connection, withdraws everything, releases unused answers.
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer &) = delete;
  ScriptedServer &operator=(const ScriptedServer &) = delete;

  zs_server_t *server() const { return server_; }
  zc_conn_t *conn() const { return conn_; }

  // Publishes an object named domain=iface->ao_aname with `pairs` in order
  // (or with `name`), at `version` (null: the descriptor's first pair).
  // Null when the name is taken.
  zs_object_t *publish(evx_object_t *iface, Pairs pairs, const evx_version_t *version = nullptr);
  zs_object_t *publish(evx_object_t *iface, evx_name_t *name,
                       const evx_version_t *version = nullptr);
  void withdraw(zs_object_t *object);

  // Looks the object up on conn() (null on failure; status in *status).
  HandlePtr lookup(evx_object_t *iface, Pairs pairs, boolean_t strict = B_TRUE,
                   zc_err_t *status = nullptr);

  // The script: each get/invoke consumes the first entry.
  void answer_value(evx_data_t *value);  // ZCE_OK with value (null: no value)
  void answer_error(evx_data_t *error);  // ZCE_SERVER_OBJECT with the error object
  void answer_status(zc_err_t status);   // that status, no value
  // Answer when the script is empty (initially ZCE_SERVER_NOTFOUND).
  void set_default_status(zc_err_t status);
  size_t unanswered() const;  // entries left in the script

  // What the server received, in order.
  size_t request_count() const;
  const Request &request(size_t i) const;
  const Request &last_request() const;
  void clear_requests();

  // Emits through zs_emit / zs_emit_at; the payload is taken over.
  int emit(zs_object_t *object, const char *event, evx_data_t *payload);
  int emit(zs_object_t *object, const char *event, evx_data_t *payload, struct timespec time);

 private:
  struct Answer {
    zc_err_t status;
    evx_data_t *value;
    bool is_error;
  };
  static zc_err_t on_get(void *ctx, zs_object_t *o, const char *attribute, evx_data_t **result,
                         evx_data_t **error);
  static zc_err_t on_invoke(void *ctx, zs_object_t *o, const char *method, int argc,
                            evx_data_t **argv, evx_data_t **result, evx_data_t **error);
  zc_err_t respond(zs_object_t *o, bool is_get, const char *member, int argc, evx_data_t **argv,
                   evx_data_t **result, evx_data_t **error);

  zs_server_t *server_ = nullptr;
  zc_conn_t *conn_ = nullptr;
  std::vector<zs_object_t *> objects_;
  mutable std::mutex mu_;
  std::deque<Answer> script_;
  zc_err_t default_status_ = ZCE_SERVER_NOTFOUND;
  std::deque<Request> requests_;
};

// ---------------------------------------------------------------------------
// CallRecorder
// ---------------------------------------------------------------------------
struct RecordedCall {
  zc_call_kind_t kind = ZC_CALL_REGISTER;
  zc_conn_t *conn = nullptr;
  zc_instance_t *handle = nullptr;
  bool has_member = false;  // zcc_member was non-null
  std::string member;
  evx_data_t **result_slot = nullptr;  // as passed
  evx_data_t **error_slot = nullptr;   // as passed
  bool result_null() const { return result_slot == nullptr; }
  bool error_null() const { return error_slot == nullptr; }
  int argc = 0;
  evx_data_t **argv = nullptr;  // as passed
  bool argv_null() const { return argv == nullptr; }
  std::vector<const evx_data_t *> arg_ptrs;  // argv[0..argc) as passed (when argv non-null)
  std::vector<DataPtr> arg_copies;           // deep copies (null for null entries)
  evx_data_t *arg(int i) const { return arg_copies.at(static_cast<size_t>(i)).get(); }
  evx_name_t *name = nullptr;  // as passed (lookup name, list pattern; not held)
  std::string name_text;       // its text, "" when null
  int name_scheme = -1;
  evx_object_t *iface = nullptr;
  boolean_t strict = B_FALSE;
  bool has_version = false;
  evx_version_t version = {0, 0};  // copy of *zcc_version
  evx_name_t ***names_out = nullptr;
  int *count_out = nullptr;
  zc_instance_t **handle_out = nullptr;
  zc_event_callback_f handler = nullptr;
  void *arg_in = nullptr;
  void **arg_out = nullptr;
  void *reserved = nullptr;
};

class CallRecorder {
 public:
  // Custom answer: ZC_OBSERVE_PASS lets the call go on; another value is the
  // call's status (write the slots of `call` first).
  using Answerer = std::function<int(const zc_call_t &call)>;

  CallRecorder();   // installs the observer
  ~CallRecorder();  // removes it, releases unused answers
  CallRecorder(const CallRecorder &) = delete;
  CallRecorder &operator=(const CallRecorder &) = delete;

  size_t size() const;
  const RecordedCall &operator[](size_t i) const;
  const RecordedCall &last() const;
  size_t count(zc_call_kind_t kind) const;
  void clear();

  // The next call of `kind` is answered with `status` without reaching the
  // runtime: `result` goes into *zcc_result and `error` into *zcc_error when
  // those slots are non-null (else the values are released). Values are
  // taken over and may be ones that cannot travel (e.g. a non-singleton enum).
  void answer(zc_call_kind_t kind, zc_err_t status, evx_data_t *result = nullptr,
              evx_data_t *error = nullptr);
  // Consulted after recording, before the FIFO answers. Runs on the calling
  // thread, with no lock of the recorder held.
  void set_answerer(Answerer fn);

 private:
  struct Canned {
    zc_call_kind_t kind;
    zc_err_t status;
    evx_data_t *result;
    evx_data_t *error;
  };
  static int on_call(const zc_call_t *call, void *ctx);
  int handle(const zc_call_t &call);

  mutable std::mutex mu_;
  std::deque<RecordedCall> calls_;
  std::deque<Canned> canned_;
  Answerer answerer_;
};

// ---------------------------------------------------------------------------
// ReleaseCounter
// ---------------------------------------------------------------------------
class ReleaseCounter {
 public:
  ReleaseCounter();   // installs the hook
  ~ReleaseCounter();  // removes it
  ReleaseCounter(const ReleaseCounter &) = delete;
  ReleaseCounter &operator=(const ReleaseCounter &) = delete;

  int count(const evx_data_t *value) const;  // evx_data_free calls with that pointer
  int null_count() const;                    // evx_data_free(NULL) calls
  int total() const;                         // all calls, null included
  void reset();

 private:
  static void on_release(const evx_data_t *value, void *ctx);
  mutable std::mutex mu_;
  std::unordered_map<const evx_data_t *, int> counts_;
  int nulls_ = 0;
  int total_ = 0;
};

// ---------------------------------------------------------------------------
// LiveCheck: EXPECT_TRUE(live.balanced()) at the end of a test.
// ---------------------------------------------------------------------------
class LiveCheck {
 public:
  LiveCheck();  // snapshot now
  long values_delta() const;
  long names_delta() const;
  // Both deltas zero; waits up to `settle_ms` for them (events in flight).
  ::testing::AssertionResult balanced(int settle_ms = 0) const;

 private:
  long values_;
  long names_;
};

}  // namespace qor_test

#endif
