// What calls keep from one to the next: members found by name per handle
// and published object, the connection's receive buffer.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "zc_test_util.hpp"

using namespace zct;

namespace {

using Reuse = DerivedTest;

// `n` Status records "status<i>".
DataPtr statuses(int n) {
  DataPtr list(evx_data_new_array(&toy::t_array_Status, n));
  for (int i = 0; i < n; i++) {
    const std::string label = "status" + std::to_string(i);
    evx_array_set(list.get(), i, status(label.c_str(), &toy::e_Mood_CALM, &i).release());
  }
  return list;
}

int count_hook(size_t /*size*/, void *context) {
  ++*static_cast<long *>(context);
  return 0;
}

// A caller may pass the same buffer with other contents each time: every
// call finds the member its name names now.
TEST_F(Reuse, MembersAreFoundByTheNameAsItIsNow) {
  char name[16];
  DataPtr n = integer(21);
  evx_data_t *twice_args[1] = {n.get()};
  DataPtr text(evx_data_new_string("hi"));
  evx_data_t *echo_args[2] = {text.get(), nullptr};
  evx_data_t *r = nullptr;
  evx_data_t *e = nullptr;
  for (int round = 0; round < 2; round++) {
    std::strcpy(name, "twice");  // the derived interface's own
    srv().answer_value(integer(42).release());
    ASSERT_EQ(zc_invoke(h_.get(), name, &r, &e, 1, twice_args), ZCE_OK);
    evx_data_free(r);
    std::strcpy(name, "echo");  // inherited
    srv().answer_value(evx_data_new_string("hi"));
    ASSERT_EQ(zc_invoke(h_.get(), name, &r, &e, 2, echo_args), ZCE_OK);
    EXPECT_STREQ(r->d_data.string, "hi");
    evx_data_free(r);
    std::strcpy(name, "nosuch");
    EXPECT_EQ(zc_invoke(h_.get(), name, &r, &e, 0, nullptr), ZCE_CLIENT_NOTFOUND);
    std::strcpy(name, "extra");
    srv().answer_value(integer(5).release());
    ASSERT_EQ(zc_get(h_.get(), name, &r, &e), ZCE_OK);
    EXPECT_EQ(r->d_data.integer, 5);
    evx_data_free(r);
    std::strcpy(name, "title");
    srv().answer_value(evx_data_new_string("t"));
    ASSERT_EQ(zc_get(h_.get(), name, &r, &e), ZCE_OK);
    EXPECT_STREQ(r->d_data.string, "t");
    evx_data_free(r);
  }
  EXPECT_EQ(srv().request(1).member, "echo");
}

// After the first large reply, the next ones of that size need no buffer:
// what the data library allocates is the decoded tree's few blocks.
TEST_F(Reuse, TheReceiveBufferIsKeptAcrossCalls) {
  DataPtr answer = statuses(2000);
  evx_data_t *args[1] = {nullptr};
  long allocations[3] = {};
  for (long &count : allocations) {
    srv().answer_value(evx_data_hold(answer.get()));
    evx_data_t *r = nullptr;
    evx_data_t *e = nullptr;
    evx_set_alloc_hook(count_hook, &count);
    const zc_err_t st = zc_invoke(h_.get(), "tags", &r, &e, 1, args);
    evx_set_alloc_hook(nullptr, nullptr);
    ASSERT_EQ(st, ZCE_OK);
    EXPECT_EQ(evx_data_equal(r, answer.get()), B_TRUE);
    evx_data_free(r);
  }
  EXPECT_GT(allocations[0], allocations[1]) << "the first reply grows the buffer";
  EXPECT_LE(allocations[1], 4);
  EXPECT_EQ(allocations[2], allocations[1]);
}

// Calls on several threads share one connection: each gets its own reply
// whether it has the connection's buffer or one of its own.
TEST_F(Reuse, ConcurrentCallsEachGetTheirReply) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 50;
  std::vector<DataPtr> answers;
  for (int t = 0; t < kThreads; t++) answers.push_back(statuses(10 + 40 * t));
  // The scripted server answers in request order; a call recognises its
  // answer by its size, so every thread asks until it has had each once.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  srv().set_default_status(ZCE_SERVER_PRIV);
  for (int i = 0; i < kThreads * kCalls; i++)
    srv().answer_value(evx_data_hold(answers[i % kThreads].get()));
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      evx_data_t *args[1] = {nullptr};
      for (int i = 0; i < kCalls; i++) {
        evx_data_t *r = nullptr;
        evx_data_t *e = nullptr;
        if (zc_invoke(h_.get(), "tags", &r, &e, 1, args) != ZCE_OK) {
          mismatches++;
          continue;
        }
        const int n = evx_array_count(r);
        const int which = (n - 10) / 40;
        if (which < 0 || which >= kThreads || evx_data_equal(r, answers[which].get()) != B_TRUE)
          mismatches++;
        evx_data_free(r);
      }
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
