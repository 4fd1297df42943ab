// Property value checks, names and identity strings.
#include "values.hpp"

#include <gtest/gtest.h>

namespace qormgr {
namespace {

// One row of the table: a type name, a value to try as that type, and whether it should be
// accepted.
struct ValueCase {
  const char *type;
  const char *value;
  bool accepted;
};

class ValueCheck : public testing::TestWithParam<ValueCase> {};

TEST_P(ValueCheck, AcceptsOnlyWellFormedValues) {
  const auto &c = GetParam();
  // The result holds the reason for a refusal and is empty when the value is accepted, hence the
  // negation in the comparison below.
  auto problem = check_value(c.type, c.value);
  EXPECT_EQ(!problem.has_value(), c.accepted)
      << c.type << " '" << c.value << "': " << problem.value_or("");
  // Only refusals under a known type other than UNKNOWN have to quote the value. For an empty
  // value the search succeeds at position 0, so those rows demand no more than that a reason
  // exists.
  if (problem && is_property_type(c.type) && std::string(c.type) != "UNKNOWN") {
    EXPECT_NE(problem->find(c.value), std::string::npos) << "the reason names the value";
  }
}

// Many rows sit on either side of a limit. COUNT ends at 2^64-1 and INTEGER starts at -2^63, with
// 2^63 already too large. TIME takes nine decimals but not ten, and prefixes of 33 and 129 exceed
// the 32 and 128 bits of an address. For USTRING, "\xc3" is a UTF-8 sequence cut short and
// "\xc0\xaf" an overlong form of "/". OPAQUE needs whole pairs of hex digits, so "0f0" fails on
// length and "zz" on its characters.
INSTANTIATE_TEST_SUITE_P(
    Types, ValueCheck,
    testing::Values(
        ValueCase{"BOOLEAN", "true", true}, ValueCase{"BOOLEAN", "false", true},
        ValueCase{"BOOLEAN", "yes", false}, ValueCase{"BOOLEAN", "TRUE", false},
        ValueCase{"BOOLEAN", "", false}, ValueCase{"COUNT", "0", true},
        ValueCase{"COUNT", "18446744073709551615", true},
        ValueCase{"COUNT", "18446744073709551616", false}, ValueCase{"COUNT", "-1", false},
        ValueCase{"COUNT", "+1", false}, ValueCase{"COUNT", "12abc", false},
        ValueCase{"COUNT", "", false}, ValueCase{"INTEGER", "-9223372036854775808", true},
        ValueCase{"INTEGER", "9223372036854775808", false}, ValueCase{"INTEGER", "+5", false},
        ValueCase{"INTEGER", "1.5", false}, ValueCase{"TIME", "86400", true},
        ValueCase{"TIME", "1.123456789", true}, ValueCase{"TIME", "1.1234567890", false},
        ValueCase{"TIME", "1.", false}, ValueCase{"TIME", "-1", false},
        ValueCase{"ASTRING", "plain text", true}, ValueCase{"ASTRING", "caf\xc3\xa9", false},
        ValueCase{"USTRING", "caf\xc3\xa9", true}, ValueCase{"USTRING", "\xc3", false},
        ValueCase{"USTRING", "\xc0\xaf", false}, ValueCase{"OPAQUE", "00ff", true},
        ValueCase{"OPAQUE", "0f0", false}, ValueCase{"OPAQUE", "zz", false},
        ValueCase{"URI", "https://example.org/a?b=c", true}, ValueCase{"URI", "mailto:x@y", true},
        ValueCase{"URI", "no scheme", false}, ValueCase{"URI", "1http://x", false},
        ValueCase{"URI", "http:", false}, ValueCase{"FMRI", "qor:/network/web:default", true},
        ValueCase{"FMRI", "qor:/network/web", true}, ValueCase{"FMRI", "network/web", false},
        ValueCase{"FMRI", "qor:/network//web", false}, ValueCase{"FMRI", "qor:/web:", false},
        ValueCase{"HOSTNAME", "www.example.org", true}, ValueCase{"HOSTNAME", "example.org.", true},
        ValueCase{"HOSTNAME", "-bad.example", false}, ValueCase{"HOSTNAME", "a..b", false},
        ValueCase{"HOSTNAME", "under_score", false},
        ValueCase{"HOSTNAME",
                  "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.org", false},
        ValueCase{"HOST", "192.0.2.1", true}, ValueCase{"HOST", "2001:db8::1", true},
        ValueCase{"HOST", "host.example", true}, ValueCase{"HOST", "bad host", false},
        ValueCase{"NET_ADDRESS_V4", "192.0.2.1", true},
        ValueCase{"NET_ADDRESS_V4", "10.0.0.0/8", true},
        ValueCase{"NET_ADDRESS_V4", "10.0.0.0/33", false},
        ValueCase{"NET_ADDRESS_V4", "300.1.1.1", false}, ValueCase{"NET_ADDRESS_V4", "::1", false},
        ValueCase{"NET_ADDRESS_V6", "::1", true},
        ValueCase{"NET_ADDRESS_V6", "2001:db8::/129", false},
        ValueCase{"NET_ADDRESS_V6", "1.2.3.4", false}, ValueCase{"NET_ADDRESS", "1.2.3.4", true},
        ValueCase{"NET_ADDRESS", "fe80::1/64", true}, ValueCase{"NET_ADDRESS", "localhost", false},
        ValueCase{"UNKNOWN", "x", false}, ValueCase{"NOSUCHTYPE", "x", false}));

// An element name is a single segment, so "a/b" is refused, whereas a service name may join
// several with slashes. An empty segment is not allowed at either end of a service name.
TEST(Names, ElementAndServiceNames) {
  EXPECT_TRUE(is_valid_element_name("httpd"));
  EXPECT_TRUE(is_valid_element_name("a.b-c_d"));
  EXPECT_FALSE(is_valid_element_name(""));
  EXPECT_FALSE(is_valid_element_name("1st"));
  EXPECT_FALSE(is_valid_element_name("a/b"));
  // Each character is fine by itself, so it is the length of 256 that gets this name refused.
  EXPECT_FALSE(is_valid_element_name(std::string(256, 'a')));
  EXPECT_TRUE(is_valid_service_name("network/dns/client"));
  EXPECT_FALSE(is_valid_service_name("network/"));
  EXPECT_FALSE(is_valid_service_name("/network"));
}

// Builds both forms and takes them apart again. The service part keeps its inner slashes, and
// neither part keeps the "qor:/" prefix or the colon.
TEST(Fmri, RoundTripsServicesAndInstances) {
  EXPECT_EQ(service_fmri("network/web"), "qor:/network/web");
  EXPECT_EQ(instance_fmri("network/web", "default"), "qor:/network/web:default");
  auto parts = parse_fmri("qor:/network/web:default");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->service, "network/web");
  EXPECT_EQ(parts->instance, "default");
  parts = parse_fmri("qor:/network/web");
  ASSERT_TRUE(parts);
  // A service string is a valid parse with an empty instance, not a failure; callers tell the two
  // kinds apart by that field.
  EXPECT_TRUE(parts->instance.empty());
  // At most one colon may follow the prefix, since a second would leave it unclear where the
  // instance name begins.
  EXPECT_FALSE(parse_fmri("qor:/a:b:c"));
}

}  // namespace
}  // namespace qormgr
