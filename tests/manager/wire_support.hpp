// Helpers for tests that drive the manager in this process over
// loopback connections: owners of what the runtime and the library hand out,
// small readers, and a log of the master's events.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "manager.hpp"
#include "qor_client.h"
#include "temp_dir.hpp"
#include "zavclient.h"
#include "zavserver.h"

namespace qorwire {

using namespace std::chrono_literals;

// ---- owners of what the runtime and the library hand out -------------------

struct Connection {
  // Null until zc_connect_loopback fills it in. The destructor closes only a non-null connection.
  zc_conn_t *conn = nullptr;
  // A failed connect is recorded with EXPECT because gtest's ASSERT macros return from the
  // function, which a constructor does not allow. The test therefore goes on after a failure.
  explicit Connection(qormgr::Manager &manager) {
    EXPECT_EQ(zc_connect_loopback(manager.server(), &conn), ZCE_OK);
  }
  ~Connection() {
    if (conn) zc_close(conn);
  }
  // A copy would close the same connection a second time.
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;
};

// Owns one reference to an instance and gives it back at the end of the scope. Callers fill it
// through &handle.handle, which releases nothing, so fill each Handle once.
struct Handle {
  zc_instance_t *handle = nullptr;
  Handle() = default;
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;
  ~Handle() { zc_instance_rele(handle); }
  operator zc_instance_t *() const { return handle; }
};

struct Error {
  qor_QorError_t *record = nullptr;
  Error() = default;
  Error(const Error &) = delete;
  Error &operator=(const Error &) = delete;
  ~Error() { qor_QorError_free(record); }
  // Frees the record of the call before, so one Error can serve several calls in a row without
  // losing a record.
  qor_QorError_t **out() {
    qor_QorError_free(record);
    record = nullptr;
    return &record;
  }
};

// Turns null into an empty string, since building a std::string from a null pointer is undefined.
// Callers cannot tell the two apart afterwards.
inline std::string text_of(const char *chars) {
  return chars ? chars : "";
}

// Service "network/web" with instance "default" gives "qor:/network/web:default". Without an
// instance pair the colon is left out too.
inline std::string fmri_of(const evx_name_t *name) {
  std::string service = text_of(evx_name_get(name, "service"));
  const char *instance = evx_name_get(name, "instance");
  return "qor:/" + service + (instance ? std::string(":") + instance : "");
}

// "network/web:default" -> handle; a name without ':' is a service.
inline void open_entity(zc_conn_t *conn, const std::string &name, Handle &handle) {
  // The first colon splits the name: "network/web:default" becomes service "network/web" and
  // instance "default". The number passed to the lookup is the count of key and value pairs after
  // it.
  auto colon = name.find(':');
  zc_err_t status;
  if (colon == std::string::npos) {
    status = qor_Service__zav_lookup(conn, B_FALSE, &handle.handle, 1, "service", name.c_str());
  } else {
    auto service = name.substr(0, colon), instance = name.substr(colon + 1);
    status = qor_Instance__zav_lookup(conn, B_FALSE, &handle.handle, 2, "service", service.c_str(),
                                      "instance", instance.c_str());
  }
  // ASSERT leaves only this function, which is why it returns void. The caller runs on after a
  // failure and has to check for it before using the handle.
  ASSERT_EQ(status, ZCE_OK) << name;
}

struct ExState {
  qor_QORState_t state = SQORS_NONE;
  qor_QORState_t next_state = SQORS_NONE;
  std::string aux;
  timespec stime{};
};

// Copies the record into a value that owns its text, then frees the record, in that order because
// ses_auxstate is read from it. A failed call gives nullopt, and the error detail is dropped.
inline std::optional<ExState> ex_state(zc_instance_t *handle) {
  qor_ExtendedState_t *record = nullptr;
  Error error;
  if (qor_Instance_get_ex_state(handle, &record, error.out()) != ZCE_OK) return std::nullopt;
  ExState out{record->ses_state, record->ses_nextState, text_of(record->ses_auxstate),
              record->ses_stime};
  qor_ExtendedState_free(record);
  return out;
}

// nullopt means the read failed, while an empty vector means the property was read and has no
// values. The texts are copied before the property is freed.
inline std::optional<std::vector<std::string>> values_of(zc_instance_t *handle, const char *path) {
  qor_Property_t *prop = nullptr;
  Error error;
  if (qor_Entity_readProperty(handle, path, &prop, error.out()) != ZCE_OK) return std::nullopt;
  std::vector<std::string> out;
  for (int k = 0; k < prop->sp_values_count; ++k) out.push_back(text_of(prop->sp_values[k]));
  qor_Property_free(prop);
  return out;
}

// Every statechange a subscription delivered, in order of arrival.
struct StateEvent {
  // Empty when the event carried no source.
  std::string fmri;
  qor_QORState_t state;
  qor_QORState_t next_state;
  std::string aux;
  timespec state_time;
};

// The callbacks append under lock_ and the readers take the same lock, so events may arrive on
// another thread while a test waits. Subscription hands out the log's address, so the log must
// outlive the subscription.
class EventLog {
 public:
  // Static, as the library takes a plain function pointer; the log comes back through arg. The
  // callback owns the change, so it copies what it needs and then frees it.
  static void on_statechange(zc_instance_t *, qor_StateChange_t *change, timespec, void *arg) {
    auto *self = static_cast<EventLog *>(arg);
    {
      std::lock_guard guard(self->lock_);
      self->events_.push_back({change->ssc_source ? fmri_of(change->ssc_source) : "",
                               change->ssc_state, change->ssc_nextState,
                               text_of(change->ssc_auxState), change->ssc_stateTime});
    }
    // Notifies after the lock is dropped, so a woken waiter does not at once block on it.
    self->arrived_.notify_all();
    qor_StateChange_free(change);
  }
  static void on_removal(zc_instance_t *, qor_Removal_t *removal, timespec, void *arg) {
    auto *self = static_cast<EventLog *>(arg);
    {
      std::lock_guard guard(self->lock_);
      self->removals_.push_back(text_of(removal->sr_fmri));
    }
    self->arrived_.notify_all();
    qor_Removal_free(removal);
  }
  // Waits until `done` holds for the events so far or `patience` passes
  // (generous by default: valgrind is slow).
  bool wait_until(const std::function<bool(const std::vector<StateEvent> &,
                                           const std::vector<std::string> &)> &done,
                  std::chrono::milliseconds patience = 10s) {
    // The condition is tested before the first wait, so events that have already arrived count.
    // The result is its last value, so false means the time ran out. It runs with lock_ held and
    // must not call events(), which locks the same mutex.
    std::unique_lock guard(lock_);
    return arrived_.wait_for(guard, patience, [&] { return done(events_, removals_); });
  }
  // Returns a copy, which stays valid while callbacks go on appending.
  std::vector<StateEvent> events() {
    std::lock_guard guard(lock_);
    return events_;
  }

 private:
  std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<StateEvent> events_;
  std::vector<std::string> removals_;
};

// A subscription to the master's statechange and removals events.
class Subscription {
 public:
  Subscription(zc_conn_t *conn, EventLog &log) {
    EXPECT_EQ(qor_Master__zav_lookup(conn, B_FALSE, &master_.handle, 0), ZCE_OK);
    EXPECT_EQ(qor_Master_subscribe_statechange(master_, &EventLog::on_statechange, &log), ZCE_OK);
    EXPECT_EQ(qor_Master_subscribe_removals(master_, &EventLog::on_removal, &log), ZCE_OK);
  }
  // The body runs before master_ is destroyed, so both subscriptions end while the handle is still
  // held. Nothing reads arg afterwards.
  ~Subscription() {
    void *arg = nullptr;
    qor_Master_unsubscribe_statechange(master_, &arg);
    qor_Master_unsubscribe_removals(master_, &arg);
  }
  Subscription(const Subscription &) = delete;
  Subscription &operator=(const Subscription &) = delete;

 private:
  Handle master_;
};

class ManagerWire : public testing::Test {
 protected:
  // Uses the same path each time, so a test that calls it again opens the repository the earlier
  // manager used.
  std::unique_ptr<qormgr::Manager> open_manager() {
    return qormgr::Manager::open(dir.file("repository.db"));
  }
  void SetUp() override { manager = open_manager(); }

  // Declared before the manager and so destroyed after it: the directory is still there while the
  // manager shuts down.
  qortest::TempDir dir;
  std::unique_ptr<qormgr::Manager> manager;
};

// A random walk: a fixed one by default, others through QORSIM_WALK_SEED and
// QORSIM_WALK_STEPS. The trace names the seed and collects the steps taken.
struct Walk {
  Walk(unsigned long default_seed, unsigned long default_steps)
      : seed(from_environment("QORSIM_WALK_SEED", default_seed)),
        steps(from_environment("QORSIM_WALK_STEPS", default_steps)),
        random(static_cast<std::mt19937::result_type>(seed)),
        trace("seed " + std::to_string(seed) + ":\n") {}
  template <class T, std::size_t N>
  const T &pick(const T (&choices)[N]) {
    return choices[random() % N];
  }
  // An unset or empty variable gives the fallback. Text that does not start with a decimal number
  // gives 0, as strtoul does.
  static unsigned long from_environment(const char *name, unsigned long fallback) {
    const char *text = std::getenv(name);
    return text && *text ? std::strtoul(text, nullptr, 10) : fallback;
  }

  // Members are initialised in this order, and random and trace both read seed, so seed has to
  // stay first.
  unsigned long seed, steps;
  std::mt19937 random;
  std::string trace;
};

inline bool same_time(const timespec &a, const timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace qorwire
