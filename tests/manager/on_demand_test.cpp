// Services and instances are published when first looked up: what a lookup,
// a listing, a read and an event of one nobody looked up before give, in the
// embedded manager (which shares the file) and as the file's sole owner.
#include <gtest/gtest.h>

#include <algorithm>

#include "manifests.hpp"
#include "wire_support.hpp"

namespace {

using namespace qorwire;

// The fmris of every instance a listing names.
std::vector<std::string> listed_instances(zc_conn_t *conn) {
  evx_name_t **names = nullptr;
  int count = 0;
  EXPECT_EQ(qor_Instance__zav_list(conn, B_FALSE, NS_GLOB, &names, &count, 0), ZCE_OK);
  std::vector<std::string> out;
  for (int k = 0; k < count; ++k) out.push_back(fmri_of(names[k]));
  zc_names_free(names, count);
  return out;
}

zc_err_t lookup_instance(zc_conn_t *conn, const char *service, const char *instance) {
  Handle handle;
  return qor_Instance__zav_lookup(conn, B_FALSE, &handle.handle, 2, "service", service, "instance",
                                  instance);
}

// The fmris of the additions announced.
struct Additions {
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<std::string> fmris;
  static void on_addition(zc_instance_t *, qor_Addition_t *addition, timespec, void *arg) {
    auto *self = static_cast<Additions *>(arg);
    {
      std::lock_guard guard(self->lock);
      self->fmris.push_back(text_of(addition->sa_frmi));
    }
    self->arrived.notify_all();
    qor_Addition_free(addition);
  }
  bool wait_for(std::size_t count) {
    std::unique_lock guard(lock);
    return arrived.wait_for(guard, 10s, [&] { return fmris.size() >= count; });
  }
};

class OnDemand : public ManagerWire, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ManagerWire::SetUp();
    if (GetParam()) manager->set_sole_owner();
  }
};

TEST_P(OnDemand, ObjectsNobodyLookedUpAreFoundListedReadAndAnnounced) {
  Connection client(*manager);
  Handle master;
  ASSERT_EQ(qor_Master__zav_lookup(client.conn, B_FALSE, &master.handle, 0), ZCE_OK);
  Additions additions;
  ASSERT_EQ(qor_Master_subscribe_additions(master, &Additions::on_addition, &additions), ZCE_OK);

  // Every instance listed once before any was looked up, and after.
  const auto before = listed_instances(client.conn);
  ASSERT_FALSE(before.empty());
  auto sorted = before;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  EXPECT_EQ(lookup_instance(client.conn, "network/web", "default"), ZCE_OK);
  EXPECT_EQ(listed_instances(client.conn), before);

  // Names that are not exactly an entity's find nothing.
  Handle odd;
  EXPECT_EQ(qor_Service__zav_lookup(client.conn, B_FALSE, &odd.handle, 2, "service", "network/web",
                                    "instance", "default"),
            ZCE_SERVER_NOTFOUND);
  EXPECT_EQ(lookup_instance(client.conn, "network/web", ""), ZCE_SERVER_NOTFOUND);
  EXPECT_EQ(lookup_instance(client.conn, "network/nosuch", "default"), ZCE_SERVER_NOTFOUND);

  // Added after the open: announced, then found, read and listed once.
  auto answer =
      qormgr::import_manifest(client.conn,
                              "bundle = \"t\"\n[[service]]\nname = \"demand/new\"\n"
                              "[[service.instance]]\nname = \"default\"\nenabled = true\n",
                              "new.toml");
  ASSERT_EQ(answer.status, ZCE_OK);
  ASSERT_TRUE(additions.wait_for(2));
  {
    std::lock_guard guard(additions.lock);
    EXPECT_NE(std::find(additions.fmris.begin(), additions.fmris.end(), "qor:/demand/new:default"),
              additions.fmris.end());
  }
  Handle added;
  open_entity(client.conn, "demand/new:default", added);
  ASSERT_NE(added.handle, nullptr);
  EXPECT_TRUE(ex_state(added));
  auto after = listed_instances(client.conn);
  EXPECT_EQ(after.size(), before.size() + 1);
  EXPECT_EQ(std::count(after.begin(), after.end(), "qor:/demand/new:default"), 1);
  void *arg = nullptr;
  qor_Master_unsubscribe_additions(master, &arg);
}

// Another process's addition, in the embedded manager: found in the file
// before this manager has read the journal.
TEST_F(ManagerWire, WhatAnotherProcessAddedIsFoundBeforeItsJournalIsRead) {
  Connection client(*manager);
  auto other = open_manager();
  {
    Connection writer(*other);
    ASSERT_EQ(qormgr::import_manifest(writer.conn,
                                      "bundle = \"t\"\n[[service]]\nname = \"demand/other\"\n"
                                      "[[service.instance]]\nname = \"default\"\n",
                                      "other.toml")
                  .status,
              ZCE_OK);
  }
  EXPECT_EQ(lookup_instance(client.conn, "demand/other", "default"), ZCE_OK);
  const auto listed = listed_instances(client.conn);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "qor:/demand/other:default"), 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, OnDemand, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &mode) {
                           return std::string(mode.param ? "SoleOwner" : "Embedded");
                         });

}  // namespace
