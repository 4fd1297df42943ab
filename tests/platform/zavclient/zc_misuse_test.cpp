// The runtime's side of strictness: a conversion given the internal record of
// an array instead of the array, or a released value, and a call on a handle
// that was released, are reported and abort instead of failing quietly.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "zc_test_util.hpp"

namespace {

// Drives calls that break the library's ownership or argument rules, one table entry each, and
// expects the process to die with a matching message. An entry's call runs in a death-test child
// against a server created there, so neither the crash nor what it leaves behind touches the test
// process. The message is a regular expression matched against the child's stderr.
struct Misuse {
  const char *what;
  std::function<void(zs_server_t *server)> call;
  const char *message;
};

// GoogleTest finds this by argument-dependent lookup, so a failure shows the entry's label instead
// of the struct's raw bytes.
void PrintTo(const Misuse &m, std::ostream *os) {
  *os << m.what;
}

evx_data_t *two_strings() {
  static const char *strings[] = {"a", "b"};
  evx_data_t *array = nullptr;
  EXPECT_EQ(string_array_to_evx_array(strings, 2, &array), 0);
  return array;
}

// A handle to the published Derived object, already released.
zc_instance_t *released_handle(zs_server_t *server) {
  zs_object_t *object;
  qor_test::NamePtr name = qor_test::make_name(toy::kDomain, {{"type", "Derived"}});
  object = zs_publish(server, name.get(), &toy::iface_Derived, nullptr, nullptr, nullptr, nullptr);
  EXPECT_NE(object, nullptr);
  zc_conn_t *conn = nullptr;
  EXPECT_EQ(zc_connect_loopback(server, &conn), ZCE_OK);
  zc_instance_t *handle = nullptr;
  EXPECT_EQ(zc_lookup(conn, name.get(), &toy::iface_Derived, B_FALSE, &handle), ZCE_OK);
  zc_instance_rele(handle);
  // The pointer is dangling on purpose; callers may only pass it to the call under test.
  return handle;
}

// Both arguments must be string literals, since they are joined by concatenation. For "zc_get" and
// "handle" the pattern accepts either "misuse in zc_get", later followed by "is not a live
// handle", or a sanitizer's heap-use-after-free report that comes first.
#define RELEASED(function, what) \
  "(misuse in " function ".*is not a live " what "|heap-use-after-free)"

std::vector<Misuse> misuses() {
  return {
      {"strings of the internal record",
       [](zs_server_t *) {
         evx_data_t *array = two_strings();
         char *strings[3] = {};
         evx_array_to_string_array(evx_data_get_internal(array, DT_ARRAY), strings);
       },
       "libevx: misuse in evx_array_to_string_array.*the internal record of an array"},
      {"string of a released value",
       [](zs_server_t *) {
         evx_data_t *value = nullptr;
         ASSERT_EQ(string_to_evx("x", &value), 0);
         evx_data_free(value);
         char *text = nullptr;
         evx_to_string(value, &text);
       },
       RELEASED("evx_to_string", "data value")},
      {"name of a released name",
       [](zs_server_t *) {
         // Taking the name out of its smart pointer leaves the explicit release below as the only
         // one.
         evx_name_t *name = qor_test::make_name(toy::kDomain, {{"type", "Derived"}}).release();
         evx_name_rele(name);
         evx_data_t *value = nullptr;
         name_to_evx(name, &value);
       },
       RELEASED("name_to_evx", "name")},
      {"read through a released handle",
       [](zs_server_t *server) {
         evx_data_t *result = nullptr;
         zc_get(released_handle(server), "label", &result, nullptr);
       },
       RELEASED("zc_get", "handle")},
      {"release a handle twice",
       [](zs_server_t *server) { zc_instance_rele(released_handle(server)); },
       RELEASED("zc_instance_rele", "handle")},
  };
}

class ZcMisuseDeathTest : public ::testing::TestWithParam<Misuse> {
 protected:
  static void SetUpTestSuite() { toy::register_all(); }
};

TEST_P(ZcMisuseDeathTest, IsReportedAndAborts) {
  // This style re-executes the binary for the child, which then runs the suite set-up and
  // registers the interfaces again.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        zs_server_t *server = zs_server_create();
        GetParam().call(server);
      },
      GetParam().message)
      << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(Zc, ZcMisuseDeathTest, ::testing::ValuesIn(misuses()),
                         [](const ::testing::TestParamInfo<Misuse> &param) {
                           std::string name = param.param.what;
                           // Test names may hold only letters, digits and underscores: "release a
                           // handle twice" becomes "release_a_handle_twice". Labels must stay
                           // distinct after this replacement.
                           for (char &c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
