// One whole session against a small service manager on the loopback
// transport: find the instance, read every attribute, write properties and
// read them back, enable it and receive the state change.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qor_client.h"
#include "stub_values.h"
#include "zavserver.h"

namespace stub_test {
namespace {

using namespace std::chrono_literals;

// The returned pointer is borrowed from the value and is valid only as long as the value is. Null
// stands for both a missing value and one of another type.
const char *string_of(const evx_data_t *value) {
  return value != nullptr && value->d_type->t_type == DT_STRING ? value->d_data.string : nullptr;
}

// One service "svc" with one instance "default", disabled at first, and the
// master object that announces its state changes.
class ServiceManager {
 public:
  // Both objects share the same callbacks and get this manager as their context; get tells them
  // apart by comparing the object with master_.
  ServiceManager() {
    server_ = zs_server_create();
    qor_test::NamePtr instance_name = qor_test::make_name(
        kDomain, {{"type", "Instance"}, {"service", "svc"}, {"instance", "default"}});
    qor_test::NamePtr master_name = qor_test::make_name(kDomain, {{"type", "Master"}});
    instance_ = zs_publish(server_, instance_name.get(), interface("Instance"), nullptr,
                           &ServiceManager::get, &ServiceManager::invoke, this);
    master_ = zs_publish(server_, master_name.get(), interface("Master"), nullptr,
                         &ServiceManager::get, &ServiceManager::invoke, this);
  }
  // The objects are withdrawn first because they belong to the server that is destroyed last.
  ~ServiceManager() {
    zs_withdraw(instance_);
    zs_withdraw(master_);
    zs_server_destroy(server_);
  }
  zs_server_t *server() const { return server_; }

 private:
  // Values are kept as text and the type as its enum ordinal, so property_value can rebuild what
  // was written without knowing the types.
  struct Stored {
    unsigned type_ordinal;
    std::vector<std::string> values;
  };

  // A static function, since the server calls it through a plain pointer; the manager comes back
  // through the context. The lock covers building the whole value. A null value becomes
  // ZCE_SERVER_NOTFOUND, so the two helpers need no status of their own.
  static zc_err_t get(void *context, zs_object_t *object, const char *attribute,
                      evx_data_t **result, evx_data_t ** /*error*/) {
    auto *self = static_cast<ServiceManager *>(context);
    std::lock_guard<std::mutex> lock(self->mu_);
    *result = object == self->master_ ? self->master_attribute(attribute)
                                      : self->instance_attribute(attribute);
    return *result != nullptr ? ZCE_OK : ZCE_SERVER_NOTFOUND;
  }

  evx_data_t *master_attribute(const std::string &a) {
    if (a == "services") return array_of("StructService_array", {struct_service(0)});
    if (a == "instances") return array_of("StructInstance_array", {struct_instance(0)});
    return nullptr;
  }

  // Expects mu_ to be held, as get does, because enabled_ and state_ can change on another thread.
  // Each read builds a new value, which get passes on through its result.
  evx_data_t *instance_attribute(const std::string &a) {
    if (a == "fmri") return text("svc:/svc:default");
    if (a == "scope") return text("localhost");
    if (a == "service") return text("svc");
    if (a == "instance") return text("default");
    if (a == "restarter") return text("svc:/restarter:default");
    if (a == "dependencies") return array_of("Dependency_array", {dependency(0)});
    if (a == "manpages") return array_of("Manpage_array", {manpage(0)});
    if (a == "doclinks") return array_of("Doclink_array", {doclink(0)});
    if (a == "pgs") return array_of("PropertyGroup_array", {property_group(0), property_group(1)});
    // An empty array, not null: null would reach the client as an unknown attribute.
    if (a == "decorations") return array_of("Decoration_array", {});
    if (a == "enabled") return evx_data_new_boolean(enabled_ ? B_TRUE : B_FALSE);
    if (a == "state") return member("QORState", state_);
    if (a == "ex_state") {
      // Both state and enabled_state are read under one lock, and enable changes the two fields
      // under the same lock, so a reply cannot mix the old state with the new flag.
      return Struct("ExtendedState")
          .set("state", member("QORState", state_))
          .set("nextState", member("QORState", SQORS_NONE))
          .set("stime", evx_data_new_time({100, 0}))
          .set("contractid", evx_data_new_integer(9))
          .set("enabled_state", evx_data_new_boolean(enabled_ ? B_TRUE : B_FALSE))
          .set("enabled_temp", evx_data_new_boolean(B_FALSE))
          .take();
    }
    if (a == "snapshots") return texts({"initial", "running"});
    return nullptr;
  }

  // Dispatches on the method name, and for most methods on the number of arguments too; whatever
  // falls through ends as ZCE_SERVER_NOTFOUND. Only enable manages the lock itself, the other
  // methods hold it until they return.
  static zc_err_t invoke(void *context, zs_object_t * /*object*/, const char *method, int argc,
                         evx_data_t **argv, evx_data_t **result, evx_data_t **error) {
    auto *self = static_cast<ServiceManager *>(context);
    const std::string m = method;
    if (m == "enable") {
      {
        // The fields change before the event goes out, so a listener that reads the state on
        // hearing it finds ONLINE. The block ends before zs_emit so that mu_ is free for such a
        // read while the event is being delivered.
        std::lock_guard<std::mutex> lock(self->mu_);
        self->enabled_ = true;
        self->state_ = SQORS_ONLINE;
      }
      zs_emit(self->master_, "statechange", state_change(SQORS_ONLINE, "enabled"));
      return ZCE_OK;
    }
    std::lock_guard<std::mutex> lock(self->mu_);
    if (m == "writeProperty" && argc == 3) {
      // The arguments are name, type and values in that order. Writing "config/port" with 80 and
      // 8080 stores the ordinal of SPT_COUNT and the two strings.
      Stored stored{static_cast<unsigned>(evx_data_enum_ordinal(argv[1])), {}};
      for (int i = 0; i < evx_array_count(argv[2]); ++i) {
        stored.values.emplace_back(string_of(evx_array_get(argv[2], i)));
      }
      // Writing an existing name replaces its type and all its values; nothing is merged.
      self->properties_[string_of(argv[0])] = stored;
      return ZCE_OK;
    }
    if (m == "writeProperties" && argc == 1) {
      for (int i = 0; i < evx_array_count(argv[0]); ++i) {
        const evx_data_t *change = evx_array_get(argv[0], i);
        // The name is checked before it serves as the map key, because a std::string cannot be
        // made from null. The casts are there because array elements come back const while
        // evx_struct_get takes a non-const value.
        if (string_of(evx_struct_get(const_cast<evx_data_t *>(change), "name")) == nullptr) {
          return ZCE_SERVER_ILLEGAL;
        }
        evx_data_t *values = evx_struct_get(const_cast<evx_data_t *>(change), "values");
        Stored stored{static_cast<unsigned>(evx_data_enum_ordinal(
                          evx_struct_get(const_cast<evx_data_t *>(change), "type"))),
                      {}};
        for (int k = 0; k < evx_array_count(values); ++k) {
          stored.values.emplace_back(string_of(evx_array_get(values, k)));
        }
        self->properties_[string_of(evx_struct_get(const_cast<evx_data_t *>(change), "name"))] =
            stored;
      }
      return ZCE_OK;
    }
    if (m == "readProperty" && argc == 1) {
      auto found = self->properties_.find(string_of(argv[0]));
      // A missing property is reported twice over: the status says that an error object follows,
      // and the object carries the code, the target, the requested name and a message. The session
      // checks all four.
      if (found == self->properties_.end()) {
        *error = qor_error(SEC_NOTFOUND, SET_PROPERTY, string_of(argv[0]), "no such property");
        return ZCE_SERVER_OBJECT;
      }
      *result = self->property_value(found->first, found->second);
      return ZCE_OK;
    }
    // The arguments are ignored, so every stored property is returned. They come in name order
    // because the map is sorted: "config/host" before "config/port".
    if (m == "readProperties") {
      std::vector<evx_data_t *> all;
      for (const auto &[name, stored] : self->properties_)
        all.push_back(self->property_value(name, stored));
      *result = array_of("Property_array", all);
      return ZCE_OK;
    }
    return ZCE_SERVER_NOTFOUND;
  }

  // The way back from Stored to a Property value. Callers hold mu_, since the reference points
  // into the map.
  evx_data_t *property_value(const std::string &name, const Stored &stored) {
    evx_data_t *values =
        evx_data_new_array(&evx_t_array_string, static_cast<int>(stored.values.size()));
    for (size_t i = 0; i < stored.values.size(); ++i) {
      evx_array_set(values, static_cast<int>(i), text(stored.values[i].c_str()));
    }
    return Struct("Property")
        .set("name", text(name.c_str()))
        .set("type", member("PropertyType", stored.type_ordinal))
        .set("values", values)
        .take();
  }

  zs_server_t *server_ = nullptr;
  zs_object_t *instance_ = nullptr;
  zs_object_t *master_ = nullptr;
  // Guards the three fields below. Several client threads may have calls in progress at once, as
  // in run_threads.
  std::mutex mu_;
  bool enabled_ = false;
  unsigned state_ = SQORS_DISABLED;
  std::map<std::string, Stored> properties_;
};

// Shared between the thread that delivers events and the test that waits for them. The records are
// collected here unfreed, and the test must release each with qor_StateChange_free.
struct StateChanges {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<qor_StateChange_t *> received;
};

// Only stores the record and wakes the waiter, leaving the checks to the test's own thread. The
// lock is dropped before notify_all so that the waiter does not wake up just to block on it.
void on_state_change(zc_instance_t * /*handle*/, qor_StateChange_t *record,
                     struct timespec /*time*/, void *arg) {
  auto *changes = static_cast<StateChanges *>(arg);
  {
    std::lock_guard<std::mutex> lock(changes->mu);
    changes->received.push_back(record);
  }
  changes->cv.notify_all();
}

// Returns void because the ASSERT macros leave the function by a plain return. Later steps build
// on earlier ones: the property count and the final state depend on the writes and the enable
// before them.
void run_session(zs_server_t *server) {
  zc_conn_t *conn = nullptr;
  ASSERT_EQ(zc_connect_loopback(server, &conn), ZCE_OK);

  // Find the objects.
  evx_name_t **names = nullptr;
  int count = 0;
  ASSERT_EQ(qor_Instance__zav_list(conn, B_FALSE, NS_GLOB, &names, &count, 1, "service", "s*"),
            ZCE_OK);
  ASSERT_EQ(count, 1);
  zc_names_free(names, count);
  zc_instance_t *instance = nullptr;
  zc_instance_t *master = nullptr;
  ASSERT_EQ(
      qor_Instance__zav_lookup(conn, B_TRUE, &instance, 2, "service", "svc", "instance", "default"),
      ZCE_OK);
  ASSERT_EQ(qor_Master__zav_lookup(conn, B_TRUE, &master, 0), ZCE_OK);

  // Every attribute.
  qor_QorError_t *error = nullptr;
  char *text_out = nullptr;
  ASSERT_EQ(qor_Entity_get_fmri(instance, &text_out), ZCE_OK);
  EXPECT_STREQ(text_out, "svc:/svc:default");
  std::free(text_out);
  ASSERT_EQ(qor_Entity_get_scope(instance, &text_out), ZCE_OK);
  EXPECT_STREQ(text_out, "localhost");
  std::free(text_out);
  ASSERT_EQ(qor_Entity_get_service(instance, &text_out), ZCE_OK);
  EXPECT_STREQ(text_out, "svc");
  std::free(text_out);
  ASSERT_EQ(qor_Instance_get_instance(instance, &text_out), ZCE_OK);
  EXPECT_STREQ(text_out, "default");
  std::free(text_out);
  ASSERT_EQ(qor_Instance_get_restarter(instance, &text_out, &error), ZCE_OK);
  EXPECT_STREQ(text_out, "svc:/restarter:default");
  std::free(text_out);

  qor_Dependency_t *deps = nullptr;
  ASSERT_EQ(qor_Entity_get_dependencies(instance, &deps, &count, &error), ZCE_OK);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(deps[0].sd_restartOn, SDR_REFRESH);
  qor_Dependency_array_free(deps, count);
  qor_Manpage_t *manpages = nullptr;
  ASSERT_EQ(qor_Entity_get_manpages(instance, &manpages, &count, &error), ZCE_OK);
  ASSERT_EQ(count, 1);
  // An absent path arrives as a null pointer, not as an empty string.
  EXPECT_EQ(manpages[0].sm_path, nullptr);
  qor_Manpage_array_free(manpages, count);
  qor_Doclink_t *doclinks = nullptr;
  ASSERT_EQ(qor_Entity_get_doclinks(instance, &doclinks, &count, &error), ZCE_OK);
  EXPECT_STREQ(doclinks[0].sd_uri, "http://doc");
  qor_Doclink_array_free(doclinks, count);
  qor_PropertyGroup_t *pgs = nullptr;
  ASSERT_EQ(qor_Entity_get_pgs(instance, &pgs, &count, &error), ZCE_OK);
  ASSERT_EQ(count, 2);
  // The second element is checked because it also shows that the order of the array is kept.
  EXPECT_STREQ(pgs[1].spg_name, "e1");
  qor_PropertyGroup_array_free(pgs, count);
  qor_Decoration_t *decorations = nullptr;
  ASSERT_EQ(qor_Entity_get_decorations(instance, &decorations, &count, &error), ZCE_OK);
  EXPECT_EQ(count, 0);
  // An empty array is a non-null pointer with count 0, and it is freed like any other.
  EXPECT_NE(decorations, nullptr);
  qor_Decoration_array_free(decorations, count);
  // Starts as the opposite of the expected answer, so a stub that never wrote the out argument
  // would fail. The state below starts at SQORS_NONE for the same reason.
  boolean_t enabled = B_TRUE;
  ASSERT_EQ(qor_Instance_get_enabled(instance, &enabled, &error), ZCE_OK);
  EXPECT_EQ(enabled, B_FALSE);
  qor_QORState_t state = SQORS_NONE;
  ASSERT_EQ(qor_Instance_get_state(instance, &state, &error), ZCE_OK);
  EXPECT_EQ(state, SQORS_DISABLED);
  qor_ExtendedState_t *ex_state = nullptr;
  ASSERT_EQ(qor_Instance_get_ex_state(instance, &ex_state, &error), ZCE_OK);
  EXPECT_EQ(ex_state->ses_state, SQORS_DISABLED);
  EXPECT_EQ(ex_state->ses_contractid, 9);
  qor_ExtendedState_free(ex_state);
  char **snapshots = nullptr;
  ASSERT_EQ(qor_Instance_get_snapshots(instance, &snapshots, &count, &error), ZCE_OK);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(snapshots[1], "running");
  string_array_free(snapshots, count);
  qor_StructService_t *services = nullptr;
  ASSERT_EQ(qor_Master_get_services(master, &services, &count, &error), ZCE_OK);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(services[0].sss_instances_count, 1);
  qor_StructService_array_free(services, count);
  qor_StructInstance_t *instances = nullptr;
  ASSERT_EQ(qor_Master_get_instances(master, &instances, &count, &error), ZCE_OK);
  ASSERT_EQ(count, 1);
  qor_StructInstance_array_free(instances, count);

  // Properties: write, read back, a missing one, several at once.
  const char *port[] = {"80", "8080"};
  // The manager uses the whole string "config/port" as its key; the slash has no meaning to it.
  ASSERT_EQ(qor_Entity_writeProperty(instance, "config/port", SPT_COUNT, port, 2, &error), ZCE_OK);
  qor_Property_t *property = nullptr;
  ASSERT_EQ(qor_Entity_readProperty(instance, "config/port", &property, &error), ZCE_OK);
  EXPECT_STREQ(property->sp_name, "config/port");
  EXPECT_EQ(property->sp_type, SPT_COUNT);
  ASSERT_EQ(property->sp_values_count, 2);
  EXPECT_STREQ(property->sp_values[1], "8080");
  qor_Property_free(property);

  // At this point property still holds the address freed just above, so the null check proves that
  // the stub clears the result when the call fails.
  ASSERT_EQ(qor_Entity_readProperty(instance, "config/none", &property, &error), ZCE_SERVER_OBJECT);
  EXPECT_EQ(property, nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->sqe_error, SEC_NOTFOUND);
  EXPECT_EQ(error->sqe_target, SET_PROPERTY);
  EXPECT_STREQ(error->sqe_aux, "config/none");
  EXPECT_STREQ(error->sqe_message, "no such property");
  qor_QorError_free(error);

  // Writable arrays, because the change record holds non-const char pointers, to which a string
  // literal does not convert.
  char name[] = "config/host", host[] = "example";
  char *host_values[] = {host};
  const qor_PropChange_t changes[] = {{name, SPT_HOSTNAME, host_values, 1}};
  EXPECT_EQ(qor_Entity_writeProperties(instance, changes, 1, &error), ZCE_OK);
  qor_Property_t *all = nullptr;
  // A null list with count 0 names no particular properties. The answer holds the two that were
  // written; the failed read of "config/none" has not created a third.
  ASSERT_EQ(qor_Entity_readProperties(instance, nullptr, 0, &all, &count, &error), ZCE_OK);
  EXPECT_EQ(count, 2);
  for (int i = 0; i < count; ++i) {
    if (std::strcmp(all[i].sp_name, "config/host") == 0) {
      EXPECT_EQ(all[i].sp_type, SPT_HOSTNAME);
      ASSERT_EQ(all[i].sp_values_count, 1);
      EXPECT_STREQ(all[i].sp_values[0], "example");
    }
  }
  qor_Property_array_free(all, count);

  // Enable and hear about it.
  StateChanges changes_heard;
  // The subscription must come before enable, or the event could be sent while nobody is
  // listening.
  ASSERT_EQ(qor_Master_subscribe_statechange(master, on_state_change, &changes_heard), ZCE_OK);
  ASSERT_EQ(qor_Instance_enable(instance, B_FALSE, &error), ZCE_OK);
  {
    std::unique_lock<std::mutex> lock(changes_heard.mu);
    // The predicate covers an event that arrived before the wait began, which a bare wait would
    // miss. The time limit turns a lost event into a failure instead of a hang.
    ASSERT_TRUE(
        changes_heard.cv.wait_for(lock, 5s, [&] { return !changes_heard.received.empty(); }));
  }
  void *arg = nullptr;
  // Unsubscribing hands back the argument given at subscription, which lets a caller recover and
  // release its own context.
  ASSERT_EQ(qor_Master_unsubscribe_statechange(master, &arg), ZCE_OK);
  EXPECT_EQ(arg, &changes_heard);
  ASSERT_EQ(changes_heard.received.size(), 1u);
  qor_StateChange_t *change = changes_heard.received[0];
  EXPECT_EQ(change->ssc_state, SQORS_ONLINE);
  EXPECT_STREQ(change->ssc_reason, "enabled");
  // Compared as text, because the name in the record and the name of the handle are separate
  // objects.
  EXPECT_EQ(qor_test::name_text(change->ssc_source),
            qor_test::name_text(zc_instance_name(instance)));
  qor_StateChange_free(change);
  // Reads the state again through the attribute, so the event and the stored state are shown to
  // agree.
  ASSERT_EQ(qor_Instance_get_state(instance, &state, &error), ZCE_OK);
  EXPECT_EQ(state, SQORS_ONLINE);
  ASSERT_EQ(qor_Instance_get_enabled(instance, &enabled, &error), ZCE_OK);
  EXPECT_EQ(enabled, B_TRUE);

  // Both handles were obtained through this connection, so they are released before it is closed.
  zc_instance_rele(instance);
  zc_instance_rele(master);
  zc_close(conn);
}

// Runs a session against a service manager of its own; nothing may outlive
// the two.
void with_service_manager(void (*session)(zs_server_t *server)) {
  // Taken before the manager exists and checked after it is gone, so whatever the session or the
  // manager leaves behind counts as a difference. That is why the inner block must end before the
  // check.
  const qor_test::LiveCheck live;
  {
    ServiceManager manager;
    session(manager.server());
  }
  EXPECT_TRUE(live.balanced(200));
}

TEST(Session, LookUpReadWriteEnableAndHearTheStateChange) {
  with_service_manager(run_session);
}

// The stubs keep no state: several threads use one handle at once.
void run_threads(zs_server_t *server) {
  zc_conn_t *conn = nullptr;
  ASSERT_EQ(zc_connect_loopback(server, &conn), ZCE_OK);
  zc_instance_t *instance = nullptr;
  ASSERT_EQ(
      qor_Instance__zav_lookup(conn, B_TRUE, &instance, 2, "service", "svc", "instance", "default"),
      ZCE_OK);
  // The threads only count their failures; the single check follows once they have all been
  // joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. The rest
    // is captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      // Each thread writes a property of its own, "config/thread0" to "config/thread3", so the
      // value read back must be the one it has just written. Nobody calls enable here, so the
      // state has to stay SQORS_DISABLED throughout.
      const std::string name = "config/thread" + std::to_string(t);
      for (int i = 0; i < 50; ++i) {
        qor_QorError_t *error = nullptr;
        const std::string value = std::to_string(i);
        const char *values[] = {value.c_str()};
        qor_QORState_t state = SQORS_NONE;
        qor_PropertyGroup_t *pgs = nullptr;
        int count = 0;
        qor_Property_t *property = nullptr;
        // The order of this chain matters: it stops at the first failure, so property is
        // dereferenced only after readProperty has returned ZCE_OK, and the single value only
        // after the count is known to be 1.
        if (qor_Instance_get_state(instance, &state, &error) != ZCE_OK || state != SQORS_DISABLED ||
            qor_Entity_get_pgs(instance, &pgs, &count, &error) != ZCE_OK || count != 2 ||
            qor_Entity_writeProperty(instance, name.c_str(), SPT_INTEGER, values, 1, &error) !=
                ZCE_OK ||
            qor_Entity_readProperty(instance, name.c_str(), &property, &error) != ZCE_OK ||
            property->sp_values_count != 1 || value != property->sp_values[0]) {
          ++failures;
        }
        // Reached in every round, failed or not; the initial nulls and the count of 0 stand in for
        // results that were never fetched.
        qor_PropertyGroup_array_free(pgs, count);
        qor_Property_free(property);
      }
    });
  }
  // All threads must be finished before the shared handle is released and the connection closed.
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  zc_instance_rele(instance);
  zc_close(conn);
}

TEST(Session, SeveralThreadsOnOneHandle) {
  with_service_manager(run_threads);
}

}  // namespace
}  // namespace stub_test
