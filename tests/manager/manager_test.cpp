// The manager through the client library over a loopback
// connection: members the tool does not reach, errors on the wire, events
// and concurrent callers.
#include "manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "qor_client.h"
#include "temp_dir.hpp"
#include "zavserver.h"

namespace {

class ManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    manager = qormgr::Manager::open(dir.file("repository.db"));
    ASSERT_EQ(zc_connect_loopback(manager->server(), &conn), ZCE_OK);
  }
  void TearDown() override {
    for (auto *handle : handles) zc_instance_rele(handle);
    zc_close(conn);
    manager.reset();
  }
  zc_instance_t *instance(const char *service, const char *name) {
    zc_instance_t *handle = nullptr;
    EXPECT_EQ(
        qor_Instance__zav_lookup(conn, B_FALSE, &handle, 2, "service", service, "instance", name),
        ZCE_OK);
    handles.push_back(handle);
    return handle;
  }
  zc_instance_t *service(const char *name) {
    zc_instance_t *handle = nullptr;
    EXPECT_EQ(qor_Service__zav_lookup(conn, B_FALSE, &handle, 1, "service", name), ZCE_OK);
    handles.push_back(handle);
    return handle;
  }
  zc_instance_t *master() {
    zc_instance_t *handle = nullptr;
    EXPECT_EQ(qor_Master__zav_lookup(conn, B_FALSE, &handle, 0), ZCE_OK);
    handles.push_back(handle);
    return handle;
  }
  std::vector<std::string> values_of(zc_instance_t *handle, const char *path) {
    qor_Property_t *prop = nullptr;
    qor_QorError_t *error = nullptr;
    EXPECT_EQ(qor_Entity_readProperty(handle, path, &prop, &error), ZCE_OK);
    std::vector<std::string> out;
    for (int k = 0; prop && k < prop->sp_values_count; ++k) out.emplace_back(prop->sp_values[k]);
    qor_Property_free(prop);
    qor_QorError_free(error);
    return out;
  }

  qortest::TempDir dir;
  std::unique_ptr<qormgr::Manager> manager;
  zc_conn_t *conn = nullptr;
  std::vector<zc_instance_t *> handles;
};

// An error record on the wire with the expected code and target. The record
// is taken by reference: it is read after the call in the same expression.
void expect_error(zc_err_t status, qor_QorError_t *&error, qor_ErrorCode_t code,
                  qor_ErrorTarget_t target) {
  EXPECT_EQ(status, ZCE_SERVER_OBJECT);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->sqe_error, code) << (error->sqe_message ? error->sqe_message : "");
  EXPECT_EQ(error->sqe_target, target) << (error->sqe_message ? error->sqe_message : "");
  EXPECT_NE(error->sqe_message, nullptr);
  qor_QorError_free(error);
  error = nullptr;
}

TEST_F(ManagerTest, WritePropertiesIsAllOrNothing) {
  auto *web = service("network/web");
  char port[] = "8000", bad[] = "many";
  char *port_values[] = {port};
  char *bad_values[] = {bad};
  qor_PropChange_t changes[2] = {
      {const_cast<char *>("httpd/document_root"), SPT_ASTRING, bad_values, 1},
      {const_cast<char *>("httpd/port"), SPT_COUNT, bad_values, 1}};
  qor_QorError_t *error = nullptr;
  expect_error(qor_Entity_writeProperties(web, changes, 2, &error), error, SEC_BADVALUE, SET_VALUE);
  EXPECT_EQ(values_of(web, "httpd/document_root"), std::vector<std::string>{"/srv/www"});
  changes[1].spc_values = port_values;
  error = nullptr;
  EXPECT_EQ(qor_Entity_writeProperties(web, changes, 2, &error), ZCE_OK);
  EXPECT_EQ(values_of(web, "httpd/document_root"), std::vector<std::string>{"many"});
  EXPECT_EQ(values_of(web, "httpd/port"), std::vector<std::string>{"8000"});
}

TEST_F(ManagerTest, DecorationsNameTheLayers) {
  auto *web = service("network/web");
  qor_Decoration_t *layers = nullptr;
  int count = 0;
  qor_QorError_t *error = nullptr;
  ASSERT_EQ(qor_Entity_get_decorations(web, &layers, &count, &error), ZCE_OK);
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(layers[0].sd_layer, "manifest");
  EXPECT_STREQ(layers[0].sd_bundle, "default");
  EXPECT_EQ(layers[0].sd_values, nullptr);
  qor_Decoration_array_free(layers, count);

  const char *value[] = {"81"};
  ASSERT_EQ(qor_Entity_writeProperty(web, "httpd/port", SPT_COUNT, value, 1, &error), ZCE_OK);
  ASSERT_EQ(qor_Entity_get_decorations(web, &layers, &count, &error), ZCE_OK);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(layers[1].sd_layer, "admin");
  EXPECT_EQ(layers[1].sd_bundle, nullptr);
  qor_Decoration_array_free(layers, count);

  ASSERT_EQ(qor_Entity_readPGDecorations(web, "httpd", &layers, &count, &error), ZCE_OK);
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(layers[0].sd_type, "application");
  qor_Decoration_array_free(layers, count);
  expect_error(qor_Entity_readPGDecorations(web, "nope", &layers, &count, &error), error,
               SEC_NOTFOUND, SET_PROPERTYGROUP);
  EXPECT_EQ(layers, nullptr);
}

TEST_F(ManagerTest, SnapshotReadsDefaultToRunning) {
  auto *web = instance("network/web", "staging");
  qor_PropertyGroup_t *by_default = nullptr, *running = nullptr;
  int default_count = 0, running_count = 0;
  qor_QorError_t *error = nullptr;
  ASSERT_EQ(qor_Instance_readSnapshotPGs(web, nullptr, &by_default, &default_count, &error),
            ZCE_OK);
  ASSERT_EQ(qor_Instance_readSnapshotPGs(web, "running", &running, &running_count, &error), ZCE_OK);
  ASSERT_EQ(default_count, running_count);
  ASSERT_GE(default_count, 2) << "the service's groups with the instance's";
  for (int k = 0; k < default_count; ++k) EXPECT_STREQ(by_default[k].spg_name, running[k].spg_name);
  qor_PropertyGroup_array_free(by_default, default_count);
  qor_PropertyGroup_array_free(running, running_count);
  qor_Property_t *prop = nullptr;
  ASSERT_EQ(qor_Instance_readSnapshotProperty(web, "httpd/port", nullptr, &prop, &error), ZCE_OK);
  EXPECT_STREQ(prop->sp_values[0], "8080") << "the instance's value wins";
  qor_Property_free(prop);
  expect_error(qor_Instance_readSnapshotProperty(web, "httpd/port", "never", &prop, &error), error,
               SEC_NOTFOUND, SET_SNAPSHOT);
}

// An instance reads what it runs with: its service's values, its own on top,
// as they are now (a snapshot keeps them as they were). The first read is the
// README's example.
TEST_F(ManagerTest, AnInstanceReadsItsServicesValuesUnderItsOwn) {
  auto *web = service("network/web");
  auto *plain = instance("network/web", "default");
  auto *staging = instance("network/web", "staging");
  EXPECT_EQ(values_of(plain, "httpd/port"), std::vector<std::string>{"80"});
  EXPECT_EQ(values_of(staging, "httpd/port"), std::vector<std::string>{"8080"});
  const char *value[] = {"81"};
  qor_QorError_t *error = nullptr;
  ASSERT_EQ(qor_Entity_writeProperty(web, "httpd/port", SPT_COUNT, value, 1, &error), ZCE_OK);
  EXPECT_EQ(values_of(plain, "httpd/port"), std::vector<std::string>{"81"});
  EXPECT_EQ(values_of(staging, "httpd/port"), std::vector<std::string>{"8080"});

  const char *groups[] = {"httpd"};
  for (const char **names : {static_cast<const char **>(nullptr), groups}) {
    qor_Property_t *props = nullptr;
    int count = 0;
    ASSERT_EQ(qor_Entity_readProperties(plain, names, names ? 1 : 0, &props, &count, &error),
              ZCE_OK);
    bool port = false;
    for (int k = 0; k < count; ++k)
      port = port || (std::string(props[k].sp_name) == "httpd/port" &&
                      std::string(props[k].sp_values[0]) == "81");
    EXPECT_TRUE(port) << (names ? "the group asked for" : "every group");
    qor_Property_array_free(props, count);
  }
  qor_Property_t *prop = nullptr;
  expect_error(qor_Entity_readProperty(plain, "httpd/nothing", &prop, &error), error, SEC_NOTFOUND,
               SET_PROPERTY);
}

TEST_F(ManagerTest, LocalizedTextsAreNullWhenMissing) {
  auto *root = service("system/filesystem/root");
  char *text = nullptr;
  qor_QorError_t *error = nullptr;
  ASSERT_EQ(qor_Entity_getDescription(root, "C", &text, &error), ZCE_OK);
  EXPECT_EQ(text, nullptr);
  ASSERT_EQ(qor_Entity_getCommonName(root, "de", &text, &error), ZCE_OK);
  EXPECT_STREQ(text, "Wurzeldateisystem");
  free(text);
  qor_PropTemplate_t *templates = nullptr;
  int count = 0;
  expect_error(
      qor_Entity_getPropTemplates(root, "fs", "application", "C", &templates, &count, &error),
      error, SEC_NOTFOUND, SET_PROPERTYGROUP);
  qor_PGTemplate_t *groups = nullptr;
  ASSERT_EQ(qor_Entity_getPGTemplates(root, "C", &groups, &count, &error), ZCE_OK);
  EXPECT_EQ(count, 0);
  EXPECT_NE(groups, nullptr) << "an empty array is still a block";
  qor_PGTemplate_array_free(groups, count);
}

TEST_F(ManagerTest, MasterListsServicesAndInstances) {
  auto *m = master();
  qor_StructService_t *services = nullptr;
  int count = 0;
  qor_QorError_t *error = nullptr;
  ASSERT_EQ(qor_Master_get_services(m, &services, &count, &error), ZCE_OK);
  EXPECT_EQ(count, 13);
  bool found = false;
  for (int k = 0; k < count; ++k) {
    if (std::string(services[k].sss_fmri) != "qor:/network/web") continue;
    found = true;
    EXPECT_STREQ(evx_name_get(services[k].sss_objectName, "type"), "Service");
    EXPECT_STREQ(evx_name_get(services[k].sss_objectName, "service"), "network/web");
    EXPECT_EQ(services[k].sss_instances_count, 2);
  }
  EXPECT_TRUE(found);
  qor_StructService_array_free(services, count);
}

TEST_F(ManagerTest, ScopeServiceAndLogOfEveryLength) {
  auto *web = instance("network/web", "default");
  char *text = nullptr;
  ASSERT_EQ(qor_Entity_get_scope(web, &text), ZCE_OK);
  EXPECT_STREQ(text, "localhost");
  free(text);
  ASSERT_EQ(qor_Entity_get_service(web, &text), ZCE_OK);
  EXPECT_STREQ(text, "network/web");
  free(text);
  qor_LogInfo_t *log = nullptr;
  qor_QorError_t *error = nullptr;
  ASSERT_EQ(qor_Instance_getLogInfo(web, -1, &log, &error), ZCE_OK);
  EXPECT_EQ(static_cast<std::size_t>(log->sli_size), log->sli_contents->zco_size)
      << "negative: the whole log";
  auto whole = log->sli_contents->zco_size;
  qor_LogInfo_free(log);
  ASSERT_EQ(qor_Instance_getLogInfo(web, static_cast<int>(whole) + 100, &log, &error), ZCE_OK);
  EXPECT_EQ(log->sli_contents->zco_size, whole);
  qor_LogInfo_free(log);
}

// Events reach subscribers in the same process as soon as the call returns.
struct Seen {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> statechanges;
  std::vector<std::string> removals;
};

void on_change(zc_instance_t *, qor_StateChange_t *event, timespec, void *arg) {
  auto *seen = static_cast<Seen *>(arg);
  {
    std::lock_guard guard(seen->lock);
    seen->statechanges.push_back(std::string(evx_name_get(event->ssc_source, "instance")) + " " +
                                 std::to_string(event->ssc_state));
  }
  seen->changed.notify_all();
  qor_StateChange_free(event);
}

void on_removal(zc_instance_t *, qor_Removal_t *event, timespec, void *arg) {
  auto *seen = static_cast<Seen *>(arg);
  {
    std::lock_guard guard(seen->lock);
    seen->removals.emplace_back(event->sr_fmri);
  }
  seen->changed.notify_all();
  qor_Removal_free(event);
}

TEST_F(ManagerTest, EmitsStateChangesAndRemovals) {
  auto *m = master();
  Seen seen;
  ASSERT_EQ(qor_Master_subscribe_statechange(m, on_change, &seen), ZCE_OK);
  ASSERT_EQ(qor_Master_subscribe_removals(m, on_removal, &seen), ZCE_OK);
  auto *staging = instance("network/web", "staging");
  qor_QorError_t *error = nullptr;
  ASSERT_EQ(qor_Instance_maintain(staging, B_TRUE, B_FALSE, &error), ZCE_OK);
  ASSERT_EQ(qor_Entity_delete(staging, &error), ZCE_OK);
  {
    std::unique_lock guard(seen.lock);
    ASSERT_TRUE(seen.changed.wait_for(guard, std::chrono::seconds(5),
                                      [&] { return !seen.removals.empty(); }));
    EXPECT_EQ(seen.statechanges,
              std::vector<std::string>{"staging " + std::to_string(SQORS_MAINT)});
    EXPECT_EQ(seen.removals, std::vector<std::string>{"qor:/network/web:staging"});
  }
  qor_QORState_t state;
  EXPECT_EQ(qor_Instance_get_state(staging, &state, &error), ZCE_SERVER_NOTFOUND) << "withdrawn";
  zc_instance_t *gone = nullptr;
  EXPECT_EQ(qor_Instance__zav_lookup(conn, B_FALSE, &gone, 2, "service", "network/web", "instance",
                                     "staging"),
            ZCE_SERVER_NOTFOUND);
  void *arg = nullptr;
  EXPECT_EQ(qor_Master_unsubscribe_statechange(m, &arg), ZCE_OK);
  EXPECT_EQ(qor_Master_unsubscribe_removals(m, &arg), ZCE_OK);
  EXPECT_EQ(arg, &seen);
}

TEST_F(ManagerTest, ConcurrentCallersSeeConsistentState) {
  auto *physical = instance("network/physical", "default");
  auto *web = instance("network/web", "default");
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!stop) {
        qor_ExtendedState_t *state = nullptr;
        qor_QorError_t *error = nullptr;
        if (qor_Instance_get_ex_state(web, &state, &error) != ZCE_OK)
          ++failures;
        else if (state->ses_state != SQORS_ONLINE && state->ses_state != SQORS_OFFLINE)
          ++failures;
        qor_ExtendedState_free(state);
        qor_QorError_free(error);
      }
    });
  for (int k = 0; k < 20; ++k) {
    qor_QorError_t *error = nullptr;
    EXPECT_EQ(k % 2 ? qor_Instance_enable(physical, B_FALSE, &error)
                    : qor_Instance_disable(physical, B_FALSE, &error),
              ZCE_OK);
  }
  stop = true;
  for (auto &reader : readers) reader.join();
  EXPECT_EQ(failures, 0);
  qor_QORState_t state;
  qor_QorError_t *error = nullptr;
  ASSERT_EQ(qor_Instance_get_state(web, &state, &error), ZCE_OK);
  EXPECT_EQ(state, SQORS_ONLINE);
}

TEST_F(ManagerTest, MalformedNamesAreInvalid) {
  auto *web = service("network/web");
  qor_Property_t *prop = nullptr;
  qor_QorError_t *error = nullptr;
  expect_error(qor_Entity_readProperty(web, "no-slash", &prop, &error), error, SEC_INVALID,
               SET_PROPERTY);
  expect_error(qor_Entity_createPG(web, "bad name", "application", 0, &error), error, SEC_INVALID,
               SET_PROPERTYGROUP);
  const char *no_values[1] = {nullptr};
  expect_error(qor_Entity_writeProperty(web, "httpd/port", SPT_UNKNOWN, no_values, 0, &error),
               error, SEC_INVALID, SET_PROPERTY);
}

TEST(ManagerOpen, DamagedRepositoryIsAManagerError) {
  qortest::TempDir dir;
  auto path = dir.file("repository.db");
  { std::ofstream(path) << "junk"; }
  EXPECT_THROW(qormgr::Manager::open(path), qormgr::ManagerError);
  EXPECT_THROW(qormgr::Manager::open(dir.file("r2.db"), dir.file("missing.toml")),
               qormgr::ManagerError);
}

}  // namespace
