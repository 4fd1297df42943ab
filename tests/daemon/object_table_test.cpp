// The server's table of published objects and its name index: lookups and
// listings agree with what is published through runs of publishes and
// withdrawals (which grow and compact the table), names match in any pair
// order, and a name is refused only while an object holds it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qor_client.h"
#include "zavclient.h"
#include "zavserver.h"

namespace {

evx_name_t *instance_name(int k, bool reversed = false) {
  const std::string service = "s" + std::to_string(k);
  const char *keys[] = {"type", "service", "instance"};
  const char *values[] = {"Instance", service.c_str(), "default"};
  const char *rkeys[] = {"instance", "service", "type"};
  const char *rvalues[] = {"default", service.c_str(), "Instance"};
  return reversed ? evx_name_create("org.zav.qor", 3, rkeys, rvalues)
                  : evx_name_create("org.zav.qor", 3, keys, values);
}

TEST(ObjectTable, LookupsFollowPublishesAndWithdrawals) {
  ASSERT_EQ(_zav_get_qor_major_version(), 1);  // the module's interfaces are registered
  evx_object_t *iface = zc_interface_find("org.zav.qor", "Instance");
  ASSERT_NE(iface, nullptr);
  zs_server_t *server = zs_server_create();
  constexpr int kObjects = 3000;
  std::vector<zs_object_t *> objects(kObjects);
  auto publish = [&](int k) {
    evx_name_t *name = instance_name(k);
    zs_object_t *o = zs_publish(server, name, iface, nullptr, nullptr, nullptr, nullptr);
    evx_name_rele(name);
    return o;
  };
  for (int k = 0; k < kObjects; ++k) ASSERT_NE(objects[k] = publish(k), nullptr) << k;
  for (int k = 0; k < kObjects; k += 2) zs_withdraw(objects[k]);

  zc_conn_t *conn = nullptr;
  ASSERT_EQ(zc_connect_loopback(server, &conn), ZCE_OK);
  auto lookup = [&](int k, bool reversed) {
    evx_name_t *name = instance_name(k, reversed);
    zc_instance_t *handle = nullptr;
    const zc_err_t status = zc_lookup(conn, name, iface, B_FALSE, &handle);
    zc_instance_rele(handle);
    evx_name_rele(name);
    return status;
  };
  for (int k = 0; k < kObjects; ++k) {
    const zc_err_t expected = k % 2 == 0 ? ZCE_SERVER_NOTFOUND : ZCE_OK;
    EXPECT_EQ(lookup(k, false), expected) << k;
    EXPECT_EQ(lookup(k, true), expected) << k << " (pairs in another order)";
  }
  // A held name is refused; a withdrawn one may be published again.
  EXPECT_EQ(publish(1), nullptr);
  for (int k = 0; k < kObjects; k += 2) ASSERT_NE(objects[k] = publish(k), nullptr) << k;
  for (int k = 0; k < kObjects; k += 3) EXPECT_EQ(lookup(k, false), ZCE_OK) << k;

  const char *keys[] = {"type"};
  const char *values[] = {"Instance"};
  evx_version_t version = iface->ao_versions[0];
  evx_name_t **names = nullptr;
  int count = 0;
  ASSERT_EQ(
      zc_list(conn, evx_glob_create("org.zav.qor", 1, keys, values), &version, &names, &count),
      ZCE_OK);
  EXPECT_EQ(count, kObjects);
  zc_names_free(names, count);
  zc_close(conn);
  zs_server_destroy(server);
}

}  // namespace
