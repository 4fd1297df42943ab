// The manager's checks in this process: callers given to the request's
// thread, a table of (caller, policy, operation) -> allowed or refused, the
// repository unchanged after every refusal and audited after every change.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "access_cases.hpp"
#include "access_control.hpp"
#include "manifests.hpp"
#include "operations.hpp"
#include "repository_dump.hpp"
#include "wire_support.hpp"

namespace qoraccess {
namespace {

using qormgr::AuditTrail;

using qormgr::AccessControl;
using qormgr::AuditEntry;
using qormgr::CallerScope;

using testing::account;
using testing::Caller;
using testing::dump;
using testing::Handles;
using testing::kCallers;
using testing::kPolicy;
using testing::operations;
using testing::target_named;

// A manager on a fresh repository under the policy above, with handles
// opened as root.
class ManagerAccessTest : public ::testing::Test {
 protected:
  // One complete set-up: policy file, repository, manager, connection and three open handles.
  // Tests that need an untouched repository for each caller build a new one and drop the old.
  struct World {
    World() {
      std::ofstream(dir.file("policy.toml")) << kPolicy;
      auto store = std::make_shared<PolicyStore>(dir.file("policy.toml"));
      store->load();
      manager = qormgr::Manager::open(dir.file("repository.db"));
      // Requests without a caller of their own are refused: nothing falls
      // back to the rights of this process.
      manager->set_access(std::make_shared<AccessControl>(store, nullptr));
      connection = std::make_unique<qorwire::Connection>(*manager);
      // Lasts until the constructor returns, so the handles are opened with root's rights but
      // later calls from a test have no caller until the test sets a scope of its own.
      CallerScope as_root(std::make_shared<const Identity>(account(0)));
      qorwire::open_entity(connection->conn, "network/web", web);
      qorwire::open_entity(connection->conn, "network/web:default", web_default);
      EXPECT_EQ(qor_Master__zav_lookup(connection->conn, B_FALSE, &master.handle, 0), ZCE_OK);
    }
    // Handles are released before the connection they were opened through, and the connection goes
    // before the manager it was built on. The exchange leaves null behind, so no handle is
    // released twice.
    ~World() {
      zc_instance_rele(std::exchange(web.handle, nullptr));
      zc_instance_rele(std::exchange(web_default.handle, nullptr));
      zc_instance_rele(std::exchange(master.handle, nullptr));
      connection.reset();
    }
    std::string repository() const { return dir.file("repository.db"); }
    // Reads the trail from the repository file through a database of its own instead of through a
    // request, so it works whoever the current caller is. The tests rely on the newest entry being
    // last.
    std::vector<AuditEntry> audit() const {
      qormgr::Database db(repository());
      return AuditTrail(db).entries({});
    }

    // Declared first and therefore destroyed last: the directory must outlast the manager that has
    // its repository open in it.
    qortest::TempDir dir;
    std::unique_ptr<qormgr::Manager> manager;
    std::unique_ptr<qorwire::Connection> connection;
    qorwire::Handle web, web_default, master;
  };
  // Held by pointer so that a test can replace it. The new World is built before the old one is
  // destroyed; the two do not meet because each has its own directory.
  std::unique_ptr<World> world = std::make_unique<World>();
};

// Runs every operation as every caller and works out the expected answer from the caller's table
// entry. An allowed operation must succeed and leave the audit entry it promises; a refused one
// must give the right kind of error and leave the repository's dump as it was.
TEST_F(ManagerAccessTest, EachCallerMayDoWhatItsRightsAllowAndNothingElse) {
  for (const auto &caller : kCallers) {
    // A fresh repository for every caller, so each run starts the same.
    world = std::make_unique<World>();
    auto who = std::make_shared<const Identity>(caller.who);
    Handles handles{world->web, world->web_default, world->master};
    for (const auto &operation : operations()) {
      SCOPED_TRACE(std::string(caller.what) + ": " + operation.name);
      // Both are taken anew before each operation, because the allowed ones change the repository
      // and later operations build on what they left.
      auto before = dump(world->repository());
      auto audited = world->audit().size();
      qorwire::Error error;
      zc_err_t status;
      {
        // The caller is set for this one call only; the checks afterwards run without it.
        CallerScope scope(who);
        status = operation.run(handles, error.out());
      }
      // Operations on the manager itself are judged by whether the caller reads beyond the web
      // service, the others by the operation's own right on that service.
      bool allowed =
          operation.on_manager ? caller.reads_elsewhere : caller.on_web.has(operation.right);
      if (allowed) {
        EXPECT_EQ(status, ZCE_OK) << (error.record ? qorwire::text_of(error.record->sqe_message)
                                                   : "");
        // An empty audited_as marks an operation that must leave no entry, so the trail has to
        // keep its length. Otherwise it must have grown, and its last entry must carry this
        // caller's uid and the operation's name.
        if (*operation.audited_as) {
          auto entries = world->audit();
          ASSERT_GT(entries.size(), audited);
          EXPECT_EQ(entries.back().uid, caller.who.uid);
          EXPECT_EQ(entries.back().operation, operation.audited_as);
        } else {
          EXPECT_EQ(world->audit().size(), audited);
        }
        continue;
      }
      // Refusals come in two forms. With a denied_target the call returns an error record naming
      // the target and the missing right; with an empty one it gives only the bare status
      // ZCE_SERVER_PRIV, so there is no record to look into.
      if (*operation.denied_target) {
        ASSERT_EQ(status, ZCE_SERVER_OBJECT);
        ASSERT_NE(error.record, nullptr);
        EXPECT_EQ(error.record->sqe_error, SEC_DENIED);
        EXPECT_EQ(error.record->sqe_target, target_named(operation.denied_target));
        auto message = qorwire::text_of(error.record->sqe_message);
        // Searching backwards from position 0 can match only at the very start, so a result of 0
        // means the message begins with this text. What follows the right's name is left open.
        EXPECT_EQ(message.rfind(caller.who.describe() + " lacks the " +
                                    std::string(right_name(operation.right)) + " right",
                                0),
                  0u)
            << message;
      } else {
        EXPECT_EQ(status, ZCE_SERVER_PRIV);
      }
      EXPECT_EQ(dump(world->repository()), before) << "a refusal changed the repository";
    }
  }
}

// The outcome of one listing. The names are filled in only when the status is ZCE_OK, so after a
// refusal has() is false for everything.
struct Listed {
  zc_err_t status;
  std::vector<std::string> fmris;
  bool has(const std::string &fmri) const {
    return std::find(fmris.begin(), fmris.end(), fmri) != fmris.end();
  }
};

// Lists instances by calling the master's own method. A refusal here is an error object, whose
// code is checked before the status is returned.
Listed master_instances(zc_instance_t *master) {
  qor_StructInstance_t *instances = nullptr;
  int count = 0;
  qorwire::Error error;
  Listed out{qor_Master_get_instances(master, &instances, &count, error.out()), {}};
  if (out.status == ZCE_SERVER_OBJECT) {
    EXPECT_EQ(error.record->sqe_error, SEC_DENIED);
  }
  for (int k = 0; out.status == ZCE_OK && k < count; ++k)
    out.fmris.push_back(qorwire::text_of(instances[k].ssi_fmri));
  qor_StructInstance_array_free(instances, count);
  return out;
}

// Lists instances through the runtime instead of the master. The caller owns the result in two
// layers: each name is released by itself, then the array that held them is freed.
Listed listed_instances(zc_conn_t *conn) {
  evx_name_t **names = nullptr;
  int count = 0;
  Listed out{qor_Instance__zav_list(conn, B_FALSE, NS_GLOB, &names, &count, 0), {}};
  for (int k = 0; out.status == ZCE_OK && k < count; ++k) {
    out.fmris.push_back(qorwire::fmri_of(names[k]));
    evx_name_rele(names[k]);
  }
  std::free(names);
  return out;
}

// An instance, or with a null `instance` a service.
zc_err_t lookup(zc_conn_t *conn, const char *service, const char *instance) {
  // Only the status matters, so the handle is released at once. The numbers 2 and 1 in the calls
  // count the key and value pairs that follow them and must change along with those pairs.
  zc_instance_t *handle = nullptr;
  auto status = instance ? qor_Instance__zav_lookup(conn, B_FALSE, &handle, 2, "service", service,
                                                    "instance", instance)
                         : qor_Service__zav_lookup(conn, B_FALSE, &handle, 1, "service", service);
  zc_instance_rele(handle);
  return status;
}

// The handler owns the event it is given, so even one that ignores it has to free it.
void ignore_statechange(zc_instance_t *, qor_StateChange_t *change, timespec, void *) {
  qor_StateChange_free(change);
}

// What the runtime answers itself (lookups, listings, subscriptions) and the
// master's listings follow the same rights: nothing the caller may not read
// shows, and a refused name is refused whether or not it exists.
TEST_F(ManagerAccessTest, ListingsLookupsAndSubscriptionsRevealOnlyWhatTheCallerMayRead) {
  auto *conn = world->connection->conn;
  for (const auto &caller : kCallers) {
    SCOPED_TRACE(caller.what);
    // Covers the whole round, so the listings, lookups and subscription below are all made as this
    // caller.
    CallerScope scope(std::make_shared<const Identity>(caller.who));
    bool web = caller.on_web.has(Right::Read);

    auto from_master = master_instances(world->master);
    // The master refuses its listing as a whole to a caller who may not read elsewhere, while the
    // runtime's listing further down succeeds for everyone and just leaves out what is hidden.
    EXPECT_EQ(from_master.status, caller.reads_elsewhere ? ZCE_OK : ZCE_SERVER_OBJECT);
    EXPECT_EQ(from_master.has("qor:/network/web:default"), web);
    EXPECT_EQ(from_master.has("qor:/network/ssh:default"), caller.reads_elsewhere);

    auto listed = listed_instances(conn);
    EXPECT_EQ(listed.status, ZCE_OK);
    EXPECT_EQ(listed.has("qor:/network/web:default"), web);
    EXPECT_EQ(listed.has("qor:/network/ssh:default"), caller.reads_elsewhere);

    EXPECT_EQ(lookup(conn, "network/web", "default"), web ? ZCE_OK : ZCE_SERVER_PRIV);
    EXPECT_EQ(lookup(conn, "network/web", nullptr), web ? ZCE_OK : ZCE_SERVER_PRIV);
    // Hidden from all but root; a name longer than a string keeps inline.
    EXPECT_EQ(lookup(conn, "application/database", nullptr),
              caller.who.uid == 0 ? ZCE_OK : ZCE_SERVER_PRIV);
    EXPECT_EQ(from_master.has("qor:/application/database:main"), caller.who.uid == 0);
    // The same missing instance gives two answers: a caller who may read the service learns that
    // it is not there, while any other gets the same refusal as for an existing one and so learns
    // nothing.
    EXPECT_EQ(lookup(conn, "network/web", "nonexistent"),
              web ? ZCE_SERVER_NOTFOUND : ZCE_SERVER_PRIV);
    EXPECT_EQ(lookup(conn, "network/ssh", "default"),
              caller.reads_elsewhere ? ZCE_OK : ZCE_SERVER_PRIV);

    auto subscribed = qor_Master_subscribe_statechange(world->master, ignore_statechange, nullptr);
    EXPECT_EQ(subscribed, caller.reads_elsewhere ? ZCE_OK : ZCE_SERVER_PRIV);
    // The handle is shared by all rounds, so a subscription left behind would still be there when
    // the next caller subscribes.
    if (subscribed == ZCE_OK) {
      EXPECT_EQ(qor_Master_unsubscribe_statechange(world->master, nullptr), ZCE_OK);
    }
  }
}

// The services whose state changes one subscription received.
struct Received {
  // Guards services, which the event handler fills while the test waits on changed.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> services;

  // The subscription passes its Received as arg. The service name belongs to the event, so it is
  // copied into the list before the event is freed. An event without a name is kept as an empty
  // string.
  static void take(zc_instance_t *, qor_StateChange_t *change, timespec, void *arg) {
    auto *self = static_cast<Received *>(arg);
    const char *service = change != nullptr ? evx_name_get(change->ssc_source, "service") : nullptr;
    {
      std::lock_guard guard(self->lock);
      self->services.emplace_back(service != nullptr ? service : "");
    }
    self->changed.notify_all();
    qor_StateChange_free(change);
  }
  // Takes no lock itself: the caller must already hold it, as the wait below does when it calls
  // this from its condition.
  bool saw(const std::string &service) {
    return std::find(services.begin(), services.end(), service) != services.end();
  }
};

// Events follow the read right: a subscriber hears of the services it may
// read and of no other. The web's change comes first, so once the ssh
// change has arrived, a web change that was let through would have too.
TEST_F(ManagerAccessTest, EventsReachOnlySubscribersWhoMayReadTheirService) {
  // Opened once as root and used for every round, since not every caller could open it or restart
  // it.
  qorwire::Handle ssh;
  {
    CallerScope as_root(std::make_shared<const Identity>(account(0)));
    qorwire::open_entity(world->connection->conn, "network/ssh:default", ssh);
  }
  for (const auto &caller : kCallers) {
    // Callers who may not read elsewhere cannot subscribe at all, which the listing test above
    // already checks.
    if (!caller.reads_elsewhere) continue;
    SCOPED_TRACE(caller.what);
    Received received;
    {
      // The subscription belongs to this caller, while root makes the changes in the next block.
      // What arrives must therefore follow the rights of the one who subscribed, not of the one
      // who acted.
      CallerScope scope(std::make_shared<const Identity>(caller.who));
      ASSERT_EQ(qor_Master_subscribe_statechange(world->master, &Received::take, &received),
                ZCE_OK);
    }
    {
      CallerScope as_root(std::make_shared<const Identity>(account(0)));
      qorwire::Error error;
      EXPECT_EQ(qor_Instance_restart(world->web_default.handle, error.out()), ZCE_OK);
      EXPECT_EQ(qor_Instance_restart(ssh.handle, error.out()), ZCE_OK);
    }
    {
      std::unique_lock guard(received.lock);
      EXPECT_TRUE(received.changed.wait_for(guard, std::chrono::seconds(10),
                                            [&] { return received.saw("network/ssh"); }));
      // The lock is still held after the wait, as saw() requires.
      EXPECT_EQ(received.saw("network/web"), caller.on_web.has(Right::Read));
    }
    CallerScope scope(std::make_shared<const Identity>(caller.who));
    void *arg = nullptr;
    // Unsubscribing hands back the pointer given when subscribing, which shows that the right
    // subscription ended. It has to happen in this round, because the handler writes into
    // received, which is gone after it.
    EXPECT_EQ(qor_Master_unsubscribe_statechange(world->master, &arg), ZCE_OK);
    EXPECT_EQ(arg, &received);
  }
  zc_instance_rele(std::exchange(ssh.handle, nullptr));
}

// The FMRIs of the additions and removals one subscription received.
struct Announced {
  // One lock and one condition serve both lists, so a waiter may be woken by an event for the
  // other list and simply checks its own again.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> added, removed;

  static void on_added(zc_instance_t *, qor_Addition_t *event, timespec, void *arg) {
    auto *self = static_cast<Announced *>(arg);
    self->note(self->added, event && event->sa_frmi ? event->sa_frmi : "");
    qor_Addition_free(event);
  }
  static void on_removed(zc_instance_t *, qor_Removal_t *event, timespec, void *arg) {
    auto *self = static_cast<Announced *>(arg);
    self->note(self->removed, event && event->sr_fmri ? event->sr_fmri : "");
    qor_Removal_free(event);
  }
  // The handlers pass the list by reference and it is touched only under the lock. The lock is
  // dropped before waking the waiters, so that they can take it at once.
  void note(std::vector<std::string> &list, std::string fmri) {
    {
      std::lock_guard guard(lock);
      list.push_back(std::move(fmri));
    }
    changed.notify_all();
  }
  // Gives up after ten seconds and returns false, so an event that never comes fails the test
  // instead of hanging it.
  bool wait_for(std::vector<std::string> &list, const std::string &fmri) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(10), [&] {
      return std::find(list.begin(), list.end(), fmri) != list.end();
    });
  }
  // Takes the lock itself, unlike Received::saw, so it must not be called by a thread that already
  // holds it.
  bool has(std::vector<std::string> &list, const std::string &fmri) {
    std::lock_guard guard(lock);
    return std::find(list.begin(), list.end(), fmri) != list.end();
  }
};

// Additions and removals follow the read right as state changes do. The
// web's come first in each pair, so once the readable one has arrived, a web
// one that was let through would have too.
TEST_F(ManagerAccessTest, AdditionsAndRemovalsReachOnlySubscribersWhoMayRead) {
  const std::string web = "qor:/network/web:extra", other = "qor:/network/extra:default";
  for (const auto &caller : kCallers) {
    if (!caller.reads_elsewhere) continue;
    SCOPED_TRACE(caller.what);
    // Each round imports and deletes the same two instances, so it starts from a repository that
    // has never seen them.
    world = std::make_unique<World>();
    Announced announced;
    {
      CallerScope scope(std::make_shared<const Identity>(caller.who));
      ASSERT_EQ(qor_Master_subscribe_additions(world->master, &Announced::on_added, &announced),
                ZCE_OK);
      ASSERT_EQ(qor_Master_subscribe_removals(world->master, &Announced::on_removed, &announced),
                ZCE_OK);
    }
    {
      CallerScope as_root(std::make_shared<const Identity>(account(0)));
      // One manifest adds an instance to the web service and a whole new service, in that order;
      // the loop after it deletes the two in the same order. Each list thus gets a web event that
      // may be hidden, followed by one that must arrive.
      auto imported = qormgr::import_manifest(
          world->connection->conn,
          "bundle = 'extra'\n"
          "[[service]]\nname = 'network/web'\n[[service.instance]]\nname = 'extra'\n"
          "[[service]]\nname = 'network/extra'\n[[service.instance]]\nname = 'default'\n",
          "extra.toml");
      ASSERT_EQ(imported.status, ZCE_OK);
      for (const char *name : {"network/web:extra", "network/extra:default"}) {
        qorwire::Handle instance;
        qorwire::open_entity(world->connection->conn, name, instance);
        qorwire::Error error;
        EXPECT_EQ(qor_Entity_delete(instance.handle, error.out()), ZCE_OK) << name;
      }
    }
    const bool reads_web = caller.on_web.has(Right::Read);
    // The wait has to come before the check for web: asked too early, has() would be false merely
    // because nothing had arrived yet.
    EXPECT_TRUE(announced.wait_for(announced.added, other));
    EXPECT_EQ(announced.has(announced.added, web), reads_web);
    EXPECT_TRUE(announced.wait_for(announced.removed, other));
    EXPECT_EQ(announced.has(announced.removed, web), reads_web);
    CallerScope scope(std::make_shared<const Identity>(caller.who));
    void *arg = nullptr;
    EXPECT_EQ(qor_Master_unsubscribe_additions(world->master, &arg), ZCE_OK);
    EXPECT_EQ(qor_Master_unsubscribe_removals(world->master, &arg), ZCE_OK);
  }
}

// An import that names the run group, as shipped values or as an exported
// administrator's layer, changes what runs: it needs the run right beside
// modify; one that does not name it needs modify alone.
TEST_F(ManagerAccessTest, AnImportNamingTheRunGroupNeedsTheRunRight) {
  struct Case {
    const char *what;
    const char *entries;  // after the service's name
    // Whether the entries name the run group, and so whether the import needs the run right as
    // well.
    bool runs;
  };
  // Each text is appended right after the line that names the service, so its double-bracket
  // headers attach to network/web. They reach the run group in four ways: directly, through an
  // instance, as a customised group and as a customised property.
  const Case cases[] = {
      {"a plain group", "[[service.pg]]\nname = 'extra'\ntype = 'application'\n", false},
      {"the run group", "[[service.pg]]\nname = 'run'\ntype = 'application'\n", true},
      {"an instance's run group",
       "[[service.instance]]\nname = 'default'\n[[service.instance.pg]]\nname = 'run'\n"
       "type = 'application'\n",
       true},
      {"a customised run group", "[[service.customised_pg]]\nname = 'run'\n", true},
      {"a customised run property",
       "[[service.customised_property]]\npg = 'run'\nname = 'start'\ntype = 'astring'\n"
       "values = ['/bin/sh']\n",
       true},
  };
  for (const auto &caller : kCallers) {
    // Without modify even the plain group would be refused, and the cases could not show what the
    // run right adds.
    if (!caller.on_web.has(Right::Modify)) continue;
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(caller.what) + ", " + c.what);
      CallerScope scope(std::make_shared<const Identity>(caller.who));
      auto imported = qormgr::import_manifest(
          world->connection->conn,
          std::string("bundle = 'b'\n[[service]]\nname = 'network/web'\n") + c.entries, "b.toml");
      // For a caller with modify but not run, the plain group gives !false and passes, while the
      // run group gives !true || false and is refused. A caller with both rights passes every
      // case.
      const bool allowed = !c.runs || caller.on_web.has(Right::Run);
      EXPECT_EQ(imported.status, allowed ? ZCE_OK : ZCE_SERVER_OBJECT);
      if (!allowed) {
        ASSERT_TRUE(imported.error.has_value());
        EXPECT_EQ(imported.error->code, "DENIED");
      }
    }
  }
}

// The audit row is part of the change: when it cannot be written, the
// change is not made either, and the caller hears that it failed.
TEST_F(ManagerAccessTest, AChangeWhoseAuditRowCannotBeWrittenIsNotMade) {
  {
    qormgr::Database db(world->repository());
    // The trigger is stored in the database file, so it also fires for the manager's own writes;
    // the table is created first because a trigger needs one. ABORT undoes only the failed insert
    // and leaves an open transaction open, so the change itself disappears only if the manager
    // rolls it back.
    db.exec(
        "CREATE TABLE IF NOT EXISTS audit(seq INTEGER PRIMARY KEY AUTOINCREMENT, "
        "time_sec INTEGER NOT NULL, time_nsec INTEGER NOT NULL, uid INTEGER NOT NULL, "
        "user TEXT, operation TEXT NOT NULL, service TEXT NOT NULL, instance TEXT NOT NULL, "
        "target TEXT, property TEXT, old_type TEXT, old_values TEXT, new_type TEXT, "
        "new_values TEXT);"
        "CREATE TRIGGER no_audit BEFORE INSERT ON audit BEGIN "
        "SELECT RAISE(ABORT, 'the audit table is full'); END;");
  }
  // Taken once the trigger is in place, so that the preparation does not count as a difference.
  auto before = dump(world->repository());
  CallerScope as_root(std::make_shared<const Identity>(account(0)));
  qorwire::Error disabled, written;
  EXPECT_NE(qor_Instance_disable(world->web_default.handle, B_FALSE, disabled.out()), ZCE_OK);
  // A second kind of change, a property write after the disabling of an instance: both have to
  // fail, and the single comparison at the end covers both.
  const char *values[] = {"8081"};
  EXPECT_NE(qor_Entity_writeProperty(world->web.handle, "httpd/port", SPT_COUNT, values, 1,
                                     written.out()),
            ZCE_OK);
  EXPECT_EQ(dump(world->repository()), before);
}

TEST_F(ManagerAccessTest, ARequestWithoutCallerIsRefused) {
  qorwire::Error error;
  // The handle was opened as root, but it carries none of root's rights: with no caller set on
  // this thread the request is refused, and so is the plain read that follows.
  EXPECT_EQ(qor_Instance_restart(world->web_default, error.out()), ZCE_SERVER_PRIV);
  char *fmri = nullptr;
  EXPECT_EQ(qor_Entity_get_fmri(world->web_default, &fmri), ZCE_SERVER_PRIV);
  EXPECT_EQ(fmri, nullptr);
}

// Reloads swap the whole policy while requests run: every answer follows
// one policy or the other, never a mixture or a crash.
TEST_F(ManagerAccessTest, APolicyReloadUnderLoadAnswersEveryRequestByOnePolicy) {
  const std::string path = world->dir.file("policy.toml");
  auto store = std::make_shared<PolicyStore>(path);
  // The stream is a temporary that closes at the end of this statement, so the policy is
  // completely written before load() reads it.
  std::ofstream(path, std::ios::trunc) << "[[grant]]\nusers = [61744]\nrights = [\"operate\"]\n";
  store->load();
  world->manager->set_access(std::make_shared<AccessControl>(store, nullptr));
  auto who = std::make_shared<const Identity>(account(61744));
  std::atomic<bool> stop{false};
  // Each answer lands in one of three counts. Anything but a success or a proper denial is odd,
  // and a single one fails the test.
  std::atomic<int> odd{0}, allowed{0}, denied{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 3; ++t) {
    clients.emplace_back([&] {
      // Each thread has its own connection and handle. The caller has to be set here too, because
      // it belongs to the thread that makes the request.
      qorwire::Connection client(*world->manager);
      qorwire::Handle instance;
      {
        // Root is needed only to open the handle, as the user may have no right to read at that
        // moment. The block ends before the user's own scope begins.
        CallerScope as_root(std::make_shared<const Identity>(account(0)));
        qorwire::open_entity(client.conn, "network/ssh:default", instance);
      }
      CallerScope scope(who);
      for (int round = 0; round < 200 && !stop; ++round) {
        qorwire::Error error;
        auto status = qor_Instance_refresh(instance, error.out());
        // The status is checked before the record is read, since only ZCE_SERVER_OBJECT promises
        // one.
        if (status == ZCE_OK)
          ++allowed;
        else if (status == ZCE_SERVER_OBJECT && error.record->sqe_error == SEC_DENIED)
          ++denied;
        else
          ++odd;
      }
    });
  }
  // The first policy allows the refresh and the second does not, so answers may change between
  // rounds. The third names a right that does not exist and has to be rejected when it is loaded.
  const char *policies[] = {"[[grant]]\nusers = [61744]\nrights = [\"operate\"]\n",
                            "[[grant]]\nusers = [61744]\nrights = [\"modify\"]\n",
                            "[[grant]]\nusers = [61744]\nrights = [\"nonsense\"]\n"};
  for (int round = 0; round < 60; ++round) {
    {
      // The stream is closed by the end of its block; reloading before that could read an empty or
      // half-written file.
      std::ofstream out(path, std::ios::trunc);
      out << policies[round % 3];
    }
    auto problem = store->reload();
    // Only the third policy may report a problem: rounds 0 and 1 load, round 2 fails, round 3
    // loads the first policy again.
    EXPECT_EQ(problem.has_value(), round % 3 == 2);
  }
  // Ends the clients early if they have rounds left. They must be joined before the counts are
  // read and before the locals they refer to go away.
  stop = true;
  for (auto &client : clients) client.join();
  EXPECT_EQ(odd, 0);
  EXPECT_GT(allowed + denied, 0);
}

}  // namespace
}  // namespace qoraccess
