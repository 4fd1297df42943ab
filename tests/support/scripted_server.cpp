#include "scripted_server.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace qor_test {

// Splits the pairs into two parallel arrays, so keys[i] belongs to values[i]. A scheme other than
// NS_GLOB or NS_REGEX builds an ordinary name, and a failed creation comes back as an empty
// NamePtr.
NamePtr make_name(const char *domain, Pairs pairs, int scheme) {
  std::vector<const char *> keys, values;
  for (const auto &p : pairs) {
    keys.push_back(p.first);
    values.push_back(p.second);
  }
  int n = static_cast<int>(keys.size());
  evx_name_t *name = scheme == NS_GLOB    ? evx_glob_create(domain, n, keys.data(), values.data())
                     : scheme == NS_REGEX ? evx_regex_create(domain, n, keys.data(), values.data())
                                          : evx_name_create(domain, n, keys.data(), values.data());
  return NamePtr(name);
}

// Gives an empty string both for a null name and for one that could not be converted, so the
// result alone does not tell the two apart.
std::string name_text(const evx_name_t *name) {
  if (name == nullptr) return std::string();
  // Owned before the copy: the copy may throw.
  std::unique_ptr<char, decltype(&std::free)> t(evx_name_to_string(name), &std::free);
  if (t == nullptr) return std::string();
  return std::string(t.get());
}

// ---------------------------------------------------------------------------
// ScriptedServer
// ---------------------------------------------------------------------------
ScriptedServer::ScriptedServer() {
  server_ = zs_server_create();
  EXPECT_NE(server_, nullptr);
  if (server_ != nullptr) {
    // Connects only once there is a server. The EXPECTs record a failure but let construction
    // finish, so conn_ may still be null afterwards.
    EXPECT_EQ(zc_connect_loopback(server_, &conn_), ZCE_OK);
  }
}

// Tears down in the reverse order of use: the client connection first, then the published objects,
// then the server they belong to. Answers nobody asked for are freed last, when no server is left
// to take them.
ScriptedServer::~ScriptedServer() {
  if (conn_ != nullptr) zc_close(conn_);
  for (zs_object_t *o : objects_) zs_withdraw(o);
  if (server_ != nullptr) zs_server_destroy(server_);
  for (Answer &a : script_) evx_data_free(a.value);
}

zs_object_t *ScriptedServer::publish(evx_object_t *iface, Pairs pairs,
                                     const evx_version_t *version) {
  // The temporary name is owned here and lives until the other overload has returned.
  NamePtr name = make_name(iface->ao_aname, pairs);
  if (!name) return nullptr;
  return publish(iface, name.get(), version);
}

zs_object_t *ScriptedServer::publish(evx_object_t *iface, evx_name_t *name,
                                     const evx_version_t *version) {
  // Passes this object as the callback context, so it must stay at the same address while anything
  // is published. A successful object is remembered for the destructor to withdraw.
  zs_object_t *o = zs_publish(server_, name, iface, version, &on_get, &on_invoke, this);
  if (o != nullptr) objects_.push_back(o);
  return o;
}

// Acts only on objects still in the list, so withdrawing the same one twice does nothing the
// second time. Taking it off the list also keeps the destructor from withdrawing it again.
void ScriptedServer::withdraw(zs_object_t *object) {
  for (auto it = objects_.begin(); it != objects_.end(); ++it)
    if (*it == object) {
      objects_.erase(it);
      zs_withdraw(object);
      return;
    }
}

HandlePtr ScriptedServer::lookup(evx_object_t *iface, Pairs pairs, boolean_t strict,
                                 zc_err_t *status) {
  NamePtr name = make_name(iface->ao_aname, pairs);
  zc_instance_t *h = nullptr;
  // A name that could not be built is reported as ZCE_CLIENT_NOMEM, the same way as a lookup that
  // ran out of memory.
  zc_err_t st = name ? zc_lookup(conn_, name.get(), iface, strict, &h) : ZCE_CLIENT_NOMEM;
  if (status != nullptr) *status = st;
  return HandlePtr(st == ZCE_OK ? h : nullptr);
}

// Takes ownership of the value at once: if queuing it throws, it is freed here, so the caller must
// not free it in either case.
void ScriptedServer::answer_value(evx_data_t *value) {
  std::lock_guard<std::mutex> lock(mu_);
  try {
    script_.push_back(Answer{ZCE_OK, value, false});
  } catch (...) {
    evx_data_free(value);
    throw;
  }
}

void ScriptedServer::answer_error(evx_data_t *error) {
  std::lock_guard<std::mutex> lock(mu_);
  try {
    // The flag makes respond() deliver the payload through the error slot instead of the result
    // slot.
    script_.push_back(Answer{ZCE_SERVER_OBJECT, error, true});
  } catch (...) {
    evx_data_free(error);
    throw;
  }
}

// Queues a bare status without a payload. With ZCE_OK the request succeeds and its result is null.
void ScriptedServer::answer_status(zc_err_t status) {
  std::lock_guard<std::mutex> lock(mu_);
  script_.push_back(Answer{status, nullptr, false});
}

// Applies only while the script is empty and is not used up by a request, unlike the queued
// answers.
void ScriptedServer::set_default_status(zc_err_t status) {
  std::lock_guard<std::mutex> lock(mu_);
  default_status_ = status;
}

size_t ScriptedServer::unanswered() const {
  std::lock_guard<std::mutex> lock(mu_);
  return script_.size();
}

size_t ScriptedServer::request_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

// The lock covers only the lookup, not the later use of the reference, so do not clear the
// requests while holding it. An index out of range throws.
const Request &ScriptedServer::request(size_t i) const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.at(i);
}

// Needs at least one recorded request; calling it on an empty record is undefined.
const Request &ScriptedServer::last_request() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.back();
}

void ScriptedServer::clear_requests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

int ScriptedServer::emit(zs_object_t *object, const char *event, evx_data_t *payload) {
  return zs_emit(object, event, payload);
}

int ScriptedServer::emit(zs_object_t *object, const char *event, evx_data_t *payload,
                         struct timespec time) {
  return zs_emit_at(object, event, time, payload);
}

zc_err_t ScriptedServer::on_get(void *ctx, zs_object_t *o, const char *attribute,
                                evx_data_t **result, evx_data_t **error) {
  return static_cast<ScriptedServer *>(ctx)->respond(o, true, attribute, 0, nullptr, result, error);
}

zc_err_t ScriptedServer::on_invoke(void *ctx, zs_object_t *o, const char *method, int argc,
                                   evx_data_t **argv, evx_data_t **result, evx_data_t **error) {
  return static_cast<ScriptedServer *>(ctx)->respond(o, false, method, argc, argv, result, error);
}

// Records the request first and answers it second, so a request that gets the default status is
// recorded as well. The copies are made before the lock is taken, which keeps the locked part
// short.
zc_err_t ScriptedServer::respond(zs_object_t *o, bool is_get, const char *member, int argc,
                                 evx_data_t **argv, evx_data_t **result, evx_data_t **error) {
  try {
    Request r;
    r.object = o;
    r.object_name = name_text(zs_object_name(o));
    r.is_get = is_get;
    r.member = member != nullptr ? member : "";
    r.argc = argc;
    for (int i = 0; i < argc; i++) {
      evx_data_t *a = argv != nullptr ? argv[i] : nullptr;
      // Keeps a null argument distinguishable from one that was present but whose copy came back
      // null.
      r.absent.push_back(a == nullptr);
      DataPtr copy(a != nullptr ? evx_data_copy(a) : nullptr);  // owned before the vector grows
      r.args.push_back(std::move(copy));
    }
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(std::move(r));
    if (script_.empty()) return default_status_;
    // Removing the entry passes ownership of its payload to this call, so exactly one of the
    // branches below must deal with it.
    Answer a = script_.front();
    script_.pop_front();
    // After answer_error(e), for example, the status is ZCE_SERVER_OBJECT and e goes to *error,
    // while *result is left as it was.
    if (a.status == ZCE_OK)
      *result = a.value;
    else if (a.is_error)
      *error = a.value;
    else
      evx_data_free(a.value);
    return a.status;
  } catch (...) {
    // No exception may pass through the library that made the callback. The script is still intact
    // at this point, so the queued answer goes to the next request.
    return ZCE_SERVER_NOMEM;  // recording failed (allocation-failure tests)
  }
}

// ---------------------------------------------------------------------------
// CallRecorder
// ---------------------------------------------------------------------------
CallRecorder::CallRecorder() {
  zc_set_observer(&on_call, this);
}

// Removes the observer before freeing the answers it could use. It installs null rather than an
// earlier observer, so the lifetimes of two recorders should not overlap.
CallRecorder::~CallRecorder() {
  zc_set_observer(nullptr, nullptr);
  for (Canned &c : canned_) {
    evx_data_free(c.result);
    evx_data_free(c.error);
  }
}

size_t CallRecorder::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_.size();
}

const RecordedCall &CallRecorder::operator[](size_t i) const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_.at(i);
}

const RecordedCall &CallRecorder::last() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_.back();
}

size_t CallRecorder::count(zc_call_kind_t kind) const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const RecordedCall &c : calls_) n += c.kind == kind;
  return n;
}

void CallRecorder::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.clear();
}

// Takes ownership of both payloads, even when queuing throws. The answer waits for a call of the
// same kind, and answers of one kind are used in the order they were queued.
void CallRecorder::answer(zc_call_kind_t kind, zc_err_t status, evx_data_t *result,
                          evx_data_t *error) {
  std::lock_guard<std::mutex> lock(mu_);
  try {
    canned_.push_back(Canned{kind, status, result, error});
  } catch (...) {
    evx_data_free(result);
    evx_data_free(error);
    throw;
  }
}

// The function is asked before the queued answers; when it returns ZC_OBSERVE_PASS, the queue gets
// its turn.
void CallRecorder::set_answerer(Answerer fn) {
  std::lock_guard<std::mutex> lock(mu_);
  answerer_ = std::move(fn);
}

// Turns a failure to record into a pass, so that the exception does not travel through the
// library's code.
int CallRecorder::on_call(const zc_call_t *call, void *ctx) {
  try {
    return static_cast<CallRecorder *>(ctx)->handle(*call);
  } catch (...) {
    return ZC_OBSERVE_PASS;  // recording failed (allocation-failure tests)
  }
}

// Works in three steps: record the call, ask the answerer, then look for a queued answer. A call
// that gets an answer from neither is still recorded and passed on.
int CallRecorder::handle(const zc_call_t &c) {
  RecordedCall r;
  r.kind = c.zcc_kind;
  r.conn = c.zcc_conn;
  r.handle = c.zcc_handle;
  r.has_member = c.zcc_member != nullptr;
  if (c.zcc_member != nullptr) r.member = c.zcc_member;
  r.result_slot = c.zcc_result;
  r.error_slot = c.zcc_error;
  r.argc = c.zcc_argc;
  r.argv = c.zcc_argv;
  if (c.zcc_argv != nullptr)
    for (int i = 0; i < c.zcc_argc; i++) {
      // The raw pointer serves to compare identity only, since the argument may be gone after the
      // call; its contents are to be read from the copy beside it.
      r.arg_ptrs.push_back(c.zcc_argv[i]);
      DataPtr copy(c.zcc_argv[i] != nullptr ? evx_data_copy(c.zcc_argv[i]) : nullptr);
      r.arg_copies.push_back(std::move(copy));
    }
  r.name = c.zcc_name;
  r.name_text = name_text(c.zcc_name);
  // Uses -1 to mark a call that carried no name.
  r.name_scheme = c.zcc_name != nullptr ? evx_name_scheme(c.zcc_name) : -1;
  r.iface = c.zcc_interface;
  r.strict = c.zcc_strict;
  r.has_version = c.zcc_version != nullptr;
  // Copied by value, so the record does not depend on the caller's version structure.
  if (c.zcc_version != nullptr) r.version = *c.zcc_version;
  r.names_out = c.zcc_names;
  r.count_out = c.zcc_count;
  r.handle_out = c.zcc_handle_out;
  r.handler = c.zcc_handler;
  r.arg_in = c.zcc_arg;
  r.arg_out = c.zcc_arg_out;
  r.reserved = c.zcc_reserved;

  Answerer fn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(r));
    // Copied under the lock but called outside it, so the answerer may itself use the recorder,
    // for instance to count calls, without deadlocking on the mutex.
    fn = answerer_;
  }
  if (fn) {
    int rc = fn(c);
    // This answer is final: a queued answer of the same kind stays where it is for a later call.
    if (rc != ZC_OBSERVE_PASS) return rc;
  }
  Canned a;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Finds the oldest answer of this kind and leaves the others in place. With kinds A, B, A
    // queued, a call of kind B takes the middle one and both As remain.
    auto it = canned_.begin();
    while (it != canned_.end() && it->kind != c.zcc_kind) ++it;
    if (it == canned_.end()) return ZC_OBSERVE_PASS;
    a = *it;
    canned_.erase(it);
  }
  // Each payload goes to its slot if the call has one and is freed otherwise. A slot that exists
  // is written even when the payload is null.
  if (c.zcc_result != nullptr)
    *c.zcc_result = a.result;
  else
    evx_data_free(a.result);
  if (c.zcc_error != nullptr)
    *c.zcc_error = a.error;
  else
    evx_data_free(a.error);
  return a.status;
}

// ---------------------------------------------------------------------------
// ReleaseCounter
// ---------------------------------------------------------------------------
ReleaseCounter::ReleaseCounter() {
  evx_set_release_hook(&on_release, this);
}
ReleaseCounter::~ReleaseCounter() {
  evx_set_release_hook(nullptr, nullptr);
}

// Counts each release by address and never reads the value. Null releases are counted separately
// but are part of the total.
void ReleaseCounter::on_release(const evx_data_t *value, void *ctx) {
  auto *self = static_cast<ReleaseCounter *>(ctx);
  std::lock_guard<std::mutex> lock(self->mu_);
  self->total_++;
  if (value == nullptr) {
    self->nulls_++;
    return;
  }
  try {
    // An entry that cannot be allocated is dropped, because the hook must not throw into the
    // library. The total has already been raised by then, so it can exceed the sum of the counts.
    self->counts_[value]++;
  } catch (...) {
  }
}

int ReleaseCounter::count(const evx_data_t *value) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (value == nullptr) return nulls_;
  auto it = counts_.find(value);
  return it == counts_.end() ? 0 : it->second;
}

int ReleaseCounter::null_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return nulls_;
}

int ReleaseCounter::total() const {
  std::lock_guard<std::mutex> lock(mu_);
  return total_;
}

// Also useful before checking new values, because an address used again would add to the count of
// its earlier owner.
void ReleaseCounter::reset() {
  std::lock_guard<std::mutex> lock(mu_);
  counts_.clear();
  nulls_ = 0;
  total_ = 0;
}

// ---------------------------------------------------------------------------
// LiveCheck
// ---------------------------------------------------------------------------
LiveCheck::LiveCheck() : values_(evx_stats_live_values()), names_(evx_stats_live_names()) {}

// Measured against the count taken at construction: positive means more live values than then,
// negative means that some older ones have been released.
long LiveCheck::values_delta() const {
  return evx_stats_live_values() - values_;
}
long LiveCheck::names_delta() const {
  return evx_stats_live_names() - names_;
}

::testing::AssertionResult LiveCheck::balanced(int settle_ms) const {
  // Allows time for releases that other threads still have to make. The counts are checked before
  // the deadline is, so a settle_ms of 0 still gives one full check.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(settle_ms);
  for (;;) {
    // Read once per round, so the failure message reports the same numbers that were judged.
    long v = values_delta(), n = names_delta();
    if (v == 0 && n == 0) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() >= until)
      return ::testing::AssertionFailure()
             << "live values changed by " << v << ", live names by " << n;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace qor_test
