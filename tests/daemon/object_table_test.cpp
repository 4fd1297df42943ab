// The server's table of published objects and its name index: lookups and
// listings agree with what is published through runs of publishes and
// withdrawals (which grow and compact the table), names match in any pair
// order, and a name is refused only while an object holds it; objects
// published on demand are found, checked and listed like the others.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "qor_client.h"
#include "zavclient.h"
#include "zavserver.h"

namespace {

// Gives the name of service sK's default instance: k = 3 makes type=Instance, service=s3,
// instance=default. With reversed the same pairs go in last to first, which lets the lookups check
// that the order of pairs does not matter. The caller releases the name.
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
  // The name is released here whether or not the publish succeeds, so a caller holds only the
  // object. A null result means the publish was refused, as for a name already held.
  auto publish = [&](int k) {
    evx_name_t *name = instance_name(k);
    zs_object_t *o = zs_publish(server, name, iface, nullptr, nullptr, nullptr, nullptr);
    evx_name_rele(name);
    return o;
  };
  for (int k = 0; k < kObjects; ++k) ASSERT_NE(objects[k] = publish(k), nullptr) << k;
  // Withdraws the 1500 even objects and leaves the odd ones. Their pointers in objects are not to
  // be used again until the even names are republished below.
  for (int k = 0; k < kObjects; k += 2) zs_withdraw(objects[k]);

  zc_conn_t *conn = nullptr;
  ASSERT_EQ(zc_connect_loopback(server, &conn), ZCE_OK);
  // The handle starts as null, so the release after a failed lookup is not given an uninitialised
  // pointer. Only the status leaves the lambda.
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
  // Publishing the even names anew replaces the old pointers and brings the table back to 3000
  // objects.
  for (int k = 0; k < kObjects; k += 2) ASSERT_NE(objects[k] = publish(k), nullptr) << k;
  // Steps of three meet both kinds: 3 and 9 were never withdrawn, 0 and 6 were withdrawn and
  // published again.
  for (int k = 0; k < kObjects; k += 3) EXPECT_EQ(lookup(k, false), ZCE_OK) << k;

  const char *keys[] = {"type"};
  const char *values[] = {"Instance"};
  evx_version_t version = iface->ao_versions[0];
  evx_name_t **names = nullptr;
  int count = 0;
  ASSERT_EQ(
      zc_list(conn, evx_glob_create("org.zav.qor", 1, keys, values), &version, &names, &count),
      ZCE_OK);
  // The refused second publish of s1 must not have added an entry, and no withdrawn entry may
  // still be listed, or the count would differ from 3000.
  EXPECT_EQ(count, kObjects);
  zc_names_free(names, count);
  zc_close(conn);
  zs_server_destroy(server);
}

}  // namespace

namespace {

// A server that publishes the instances s0 .. s(count-1) on demand, and
// lists them all, published or not; `refused` is refused by the access
// check, `failing` fails to resolve.
struct OnDemand {
  // Looked up when an OnDemand is built, so the module's interfaces must be registered first; the
  // test calls _zav_get_qor_major_version before it makes one.
  evx_object_t *iface = zc_interface_find("org.zav.qor", "Instance");
  int count = 0;
  int refused = -1;
  int failing = -1;
  // Counts the resolutions that get as far as publishing; a failing or out of range name returns
  // before it.
  int resolutions = 0;
  zs_server_t *server = zs_server_create();

  // Gives 7 for service s7, and -1 for a name that has no service or one that does not start with
  // s.
  static int number(const evx_name_t *name) {
    const char *service = evx_name_get(name, "service");
    return service != nullptr && service[0] == 's' ? std::atoi(service + 1) : -1;
  }
  // The failing number is compared before the range, so a number past count, such as 60 of 50,
  // still answers ZCE_SERVER_SYSTEM and not ZCE_SERVER_NOTFOUND.
  static zc_err_t resolve(void *context, const evx_name_t *name) {
    auto *self = static_cast<OnDemand *>(context);
    const int k = number(name);
    if (k == self->failing) return ZCE_SERVER_SYSTEM;
    if (k < 0 || k >= self->count) return ZCE_SERVER_NOTFOUND;
    ++self->resolutions;
    // Publishes under a newly built name in the usual pair order, whatever order the client asked
    // in.
    evx_name_t *own = instance_name(k);
    zs_object_t *o = zs_publish(self->server, own, self->iface, nullptr, nullptr, nullptr, nullptr);
    evx_name_rele(own);
    return o != nullptr ? ZCE_OK : ZCE_SERVER_NOMEM;
  }
  // Offers s0 to s(count-1) without publishing them, and releases each name once the sink has seen
  // it. A nonzero return from the sink ends the walk early, which still counts as success.
  static zc_err_t names(void *context, zs_name_each_f each, void *sink) {
    auto *self = static_cast<OnDemand *>(context);
    for (int k = 0; k < self->count; ++k) {
      evx_name_t *name = instance_name(k);
      const int stop = each(sink, name, self->iface);
      evx_name_rele(name);
      if (stop != 0) break;
    }
    return ZCE_OK;
  }
  // Decides by the name's number alone, so the answer is the same whichever kind of access is
  // asked and whether or not the object is published.
  static zc_err_t access(void *context, zs_access_t, const evx_name_t *name, zs_object_t *,
                         const char *) {
    return number(name) == static_cast<OnDemand *>(context)->refused ? ZCE_SERVER_PRIV : ZCE_OK;
  }
  // The server keeps this as the context of its callbacks, so the struct must stay where it was
  // built for as long as the server lives.
  explicit OnDemand(int objects) : count(objects) {
    zs_server_set_resolver(server, &resolve, &names, this);
    zs_server_set_access(server, &access, this);
  }
  ~OnDemand() { zs_server_destroy(server); }
};

TEST(ObjectTable, ObjectsPublishedOnDemandAreFoundCheckedAndListedOnce) {
  ASSERT_EQ(_zav_get_qor_major_version(), 1);
  OnDemand table(50);
  table.refused = 7;
  table.failing = 60;
  zc_conn_t *conn = nullptr;
  ASSERT_EQ(zc_connect_loopback(table.server, &conn), ZCE_OK);
  auto lookup = [&](int k, bool reversed = false) {
    evx_name_t *name = instance_name(k, reversed);
    zc_instance_t *handle = nullptr;
    const zc_err_t status = zc_lookup(conn, name, table.iface, B_FALSE, &handle);
    zc_instance_rele(handle);
    evx_name_rele(name);
    return status;
  };
  EXPECT_EQ(lookup(3), ZCE_OK);
  EXPECT_EQ(lookup(3, true), ZCE_OK) << "found published, in any pair order";
  // The second lookup, with its pairs reversed, found the object the first one published;
  // resolving again would have made this 2.
  EXPECT_EQ(table.resolutions, 1);
  // 7 is within the 50 objects, so the refusal can only come from the access check.
  EXPECT_EQ(lookup(7), ZCE_SERVER_PRIV) << "checked like a published object";
  EXPECT_EQ(lookup(50), ZCE_SERVER_NOTFOUND);
  EXPECT_EQ(lookup(60), ZCE_SERVER_SYSTEM) << "the resolver's failure is the answer";
  // Now 60 is both refused and failing, which shows which of the two answers wins.
  table.refused = 60;
  EXPECT_EQ(lookup(60), ZCE_SERVER_PRIV) << "a refusal comes before the resolver's failure";
  table.refused = 7;

  auto list = [&] {
    const char *keys[] = {"type"};
    const char *values[] = {"Instance"};
    evx_version_t version = table.iface->ao_versions[0];
    evx_name_t **names = nullptr;
    int count = 0;
    std::vector<std::string> services;
    EXPECT_EQ(
        zc_list(conn, evx_glob_create("org.zav.qor", 1, keys, values), &version, &names, &count),
        ZCE_OK);
    // The services are copied into strings before the names they come from are freed.
    for (int k = 0; k < count; ++k) services.emplace_back(evx_name_get(names[k], "service"));
    zc_names_free(names, count);
    return services;
  };
  auto listed = list();
  // 50 names less the refused s7. s3 is both published and offered by the names callback, so it
  // would appear twice if the two sources were not merged.
  EXPECT_EQ(listed.size(), 49u) << "every name once, published or not, but the refused one";
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "s3"), 1);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "s7"), 0);
  zc_close(conn);
}

}  // namespace
