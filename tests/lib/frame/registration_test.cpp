// What loading the library does, seen through the client runtime: four
// interfaces registered in a fixed order, before main runs.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "qor_client.h"
#include "zavtest.h"

namespace {

// Asks the client runtime what it recorded while the library loaded and checks count, order and
// shared name. The later tests go the other way, from a name to an interface and from a name to a
// type, so registration and lookup are both covered.
TEST(ModuleLoad, RegistersFourInterfacesInOrder) {
  std::array<evx_object_t *, 8> registered{};
  const int count = zc_test_registrations(registered.data(), static_cast<int>(registered.size()));
  // This has to stop the test: the loop runs to count, and a count above four would index past the
  // end of expected.
  ASSERT_EQ(count, 4);
  const std::array<const char *, 4> expected = {"Entity", "Service", "Instance", "Master"};
  for (int i = 0; i < count; ++i) {
    ASSERT_NE(registered[i], nullptr);
    EXPECT_STREQ(registered[i]->ao_ifname, expected[i]) << "registration " << i;
    // Compared with the first registration, so this shows only that all four share one name; the
    // lookups below fix what that name is.
    EXPECT_STREQ(registered[i]->ao_aname, registered[0]->ao_aname);
  }
}

TEST(ModuleLoad, RegisteredInterfacesAreFoundByName) {
  for (const char *ifname : {"Entity", "Service", "Instance", "Master"}) {
    evx_object_t *iface = zc_interface_find("org.zav.qor", ifname);
    ASSERT_NE(iface, nullptr) << ifname;
    EXPECT_EQ(iface->ao_versions[0].av_major, 1);
    EXPECT_EQ(iface->ao_versions[0].av_minor, 0);
  }
}

TEST(ModuleLoad, ModuleTypesAreReachableFromTheInterfaces) {
  // An array type has to be found under its own name, so Property_array is asked for as well as
  // its element type Property.
  for (const char *type : {"QorError", "Property", "Property_array", "QORState", "StateChange",
                           "Addition", "StructInstance", "LogInfo", "PropChange_array"}) {
    EXPECT_NE(zc_type_find("org.zav.qor", type), nullptr) << type;
  }
}

TEST(ModuleVersion, IsOnePointZero) {
  EXPECT_EQ(_zav_get_qor_major_version(), 1);
  EXPECT_EQ(_zav_get_qor_minor_version(), 0);
}

}  // namespace
