// The runtime's limit on the size of one reply (zc_set_max_reply_size,
// ZC_MAX_REPLY_SIZE): a reply beyond it fails the call with
// ZCE_CLIENT_NOMEM, hands nothing out and leaves no value behind; one at
// the limit goes through.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "qor_client.h"
#include "scripted_server.h"
#include "stub_values.h"

namespace {

namespace v = stub_test;
using qor_test::DataPtr;
using qor_test::LiveCheck;

// Measures a value by encoding it into an initially empty buffer, so that the cases can set limits
// exact to the byte. The size must be read before the buffer is released. A failed encoding is
// only recorded, since a fatal assertion cannot be used in a function that returns a value.
size_t encoded_size(const evx_data_t *value) {
  evx_buf_t buf{nullptr, 0, 0};
  EXPECT_EQ(evx_encode(value->d_type, value, &buf), 0);
  const size_t size = buf.size;
  evx_buf_release(&buf);
  return size;
}

// Restores the limit in force before the test.
class ReplyLimit : public ::testing::Test {
 protected:
  // The limit is not tied to a connection, so a value left behind would reach later tests.
  // Restoring it in the destructor also covers a test that stops at a fatal assertion.
  ReplyLimit() : saved_(zc_max_reply_size()) {}
  ~ReplyLimit() override { zc_set_max_reply_size(saved_); }
  void SetUp() override {
    ASSERT_NE(server_.publish(stub_test::interface("Instance"),
                              {{"type", "Instance"}, {"service", "svc"}, {"instance", "i"}}),
              nullptr);
    instance_ = server_.lookup(stub_test::interface("Instance"),
                               {{"type", "Instance"}, {"service", "svc"}, {"instance", "i"}});
    ASSERT_NE(instance_, nullptr);
  }

  // Members are destroyed in reverse order, so the handle goes before the server it was looked up
  // on.
  size_t saved_;
  qor_test::ScriptedServer server_;
  qor_test::HandlePtr instance_;
};

TEST(ReplyLimitDefault, Is256MiB) {
  if (std::getenv("ZC_MAX_REPLY_SIZE") != nullptr) GTEST_SKIP() << "set in the environment";
  EXPECT_EQ(zc_max_reply_size(), size_t{256} << 20);
}

// An array answer and an error object, each at, above and without the
// limit.
TEST_F(ReplyLimit, RepliesBeyondTheLimitFailBeforeDecoding) {
  const DataPtr links(v::three("Doclink_array", v::doclink<>));
  const DataPtr error(
      v::qor_error(SEC_NOTFOUND, SET_PROPERTY, "general/enabled", "no such property"));
  const size_t links_size = encoded_size(links.get());
  const size_t error_size = encoded_size(error.get());
  struct Case {
    const char *what;
    bool as_error;
    size_t limit;
    zc_err_t expected;
  };
  // A limit of 0 means none. For an error object, ZCE_SERVER_OBJECT is the outcome of a reply that
  // got through.
  const Case cases[] = {
      {"array at the limit", false, links_size, ZCE_OK},
      {"array one byte beyond", false, links_size - 1, ZCE_CLIENT_NOMEM},
      {"array, no limit", false, 0, ZCE_OK},
      {"error object at the limit", true, error_size, ZCE_SERVER_OBJECT},
      {"error object one byte beyond", true, error_size - 1, ZCE_CLIENT_NOMEM},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    zc_set_max_reply_size(c.limit);
    // The baseline is taken before the answer is copied, so the copy itself must be gone again for
    // the deltas to be 0.
    const LiveCheck live;
    if (c.as_error)
      server_.answer_error(evx_data_copy(error.get()));
    else
      server_.answer_value(evx_data_copy(links.get()));
    qor_Doclink_t *out = nullptr;
    // Starting from -1 shows that a failed call leaves the count untouched; 0 could be mistaken
    // for an empty array.
    int count = -1;
    qor_QorError_t *error_out = nullptr;
    const zc_err_t st = qor_Entity_get_doclinks(instance_.get(), &out, &count, &error_out);
    EXPECT_EQ(st, c.expected);
    EXPECT_EQ(server_.request_count(), 1u) << "the request was made";
    // Requests accumulate, so they are cleared for the next case to count 1 again.
    server_.clear_requests();
    if (st == ZCE_OK) {
      EXPECT_EQ(count, 3);
      qor_Doclink_array_free(out, count);
    } else {
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(count, -1);
    }
    EXPECT_EQ(error_out != nullptr, st == ZCE_SERVER_OBJECT);
    qor_QorError_free(error_out);
    // The answer was consumed; nothing of the reply is left.
    EXPECT_EQ(live.values_delta(), 0);
    EXPECT_EQ(live.names_delta(), 0);
  }
}

TEST_F(ReplyLimit, ListingBeyondTheLimitFails) {
  for (const char *s : {"a", "b", "c"})
    ASSERT_NE(
        server_.publish(stub_test::interface("Service"), {{"type", "Service"}, {"service", s}}),
        nullptr);
  zc_set_max_reply_size(16);  // not even one name
  const LiveCheck live;
  evx_name_t **names = nullptr;
  int count = -1;
  EXPECT_EQ(
      qor_Service__zav_list(server_.conn(), B_FALSE, NS_GLOB, &names, &count, 1, "service", "*"),
      ZCE_CLIENT_NOMEM);
  EXPECT_EQ(names, nullptr);
  EXPECT_EQ(count, -1);
  EXPECT_EQ(live.names_delta(), 0);
  // The same call succeeds once the limit is lifted, which ties the failure to the limit and shows
  // that the connection still works after it.
  zc_set_max_reply_size(0);
  ASSERT_EQ(
      qor_Service__zav_list(server_.conn(), B_FALSE, NS_GLOB, &names, &count, 1, "service", "*"),
      ZCE_OK);
  EXPECT_EQ(count, 3);
  zc_names_free(names, count);
}

// The environment's value is read at the first call of a process: each
// case runs in a fresh one.
TEST(ReplyLimitEnvironmentDeathTest, SetsTheLimit) {
  // The threadsafe style starts the test binary anew for each child. A plain fork would inherit a
  // limit this process may already have read, and the variable set in the child would have no
  // effect.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char *value;
    size_t expected;
  };
  // K, M and G shift by 10, 20 and 30 bits, so 64K is 65536. Plain 0 is accepted as it is, while
  // text, an unknown suffix, a negative number and one too large for 64 bits fall back to the
  // default of 256 MiB.
  const Case cases[] = {{"4096", 4096},
                        {"64K", size_t{64} << 10},
                        {"3M", size_t{3} << 20},
                        {"1G", size_t{1} << 30},
                        {"0", 0},
                        {"lots", size_t{256} << 20},
                        {"12X", size_t{256} << 20},
                        {"-5", size_t{256} << 20},
                        {"99999999999999999999", size_t{256} << 20}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    // The comparison happens in the child, which can report it only through its exit status: 0 for
    // a match.
    EXPECT_EXIT(
        {
          setenv("ZC_MAX_REPLY_SIZE", c.value, 1);
          std::exit(zc_max_reply_size() == c.expected ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
