// Allocation failure: malloc, calloc, realloc and the aligned allocators are
// interposed in this executable (qor_fail_alloc); the k-th allocation on the
// calling thread fails. Every operation is run once to count its allocations,
// then once for each k: a clean status is a pass, a crash or a leak
// (outstanding heap blocks or live evx values/names) a failure. Skipped where
// the allocator is not interposed (sanitizers, valgrind).
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "fail_alloc.h"
#include "zc_test_util.hpp"

using namespace zct;

namespace {

// A snapshot of what is currently alive. Leaks are found by comparing two of them, and the
// comparison is exact, so having fewer than before counts as a difference too.
struct Counts {
  long heap, values, names;
  static Counts now() {
    return {fail_alloc::outstanding_blocks(), evx_stats_live_values(), evx_stats_live_names()};
  }
  bool operator==(const Counts &o) const {
    return heap == o.heap && values == o.values && names == o.names;
  }
};

// Runs `op` with the k-th allocation failing (0: none); returns the number of
// allocations it made. Everything on this thread counts, the C library's own
// allocations too.
long run(const std::function<void(bool injected)> &op, long k) {
  // The operation is told whether a failure is armed. With k = 0 it must succeed and checks its
  // results; otherwise it may fail and only has to clean up.
  fail_alloc::arm(k, 1, /*inside_libc=*/true);
  op(k != 0);
  return fail_alloc::disarm();
}

// Waits for the counts to return to the wanted ones, for at most two seconds. Another thread may
// still be freeing memory when an operation returns, so a single immediate comparison could report
// a leak that is not there.
bool settle(const Counts &want) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!(Counts::now() == want)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Takes an operation that can be repeated and leaves nothing behind. After a warm-up run and a
// counting run it repeats the operation with each allocation failing in turn, going back to the
// same baseline every time.
void exhaust(const char *what, const std::function<void(bool)> &op) {
  run(op, 0);  // warm the runtime's per-thread buffers
  // Taken after the warm-up, so that buffers the runtime keeps for later calls are part of the
  // baseline and do not look like leaks.
  Counts base = Counts::now();
  long n = run(op, 0);
  ASSERT_TRUE(settle(base)) << what << ": leaks without injection";
  // With no allocations counted, the loop below would prove nothing.
  ASSERT_GT(n, 0) << what;
  // With n = 3, the runs fail allocation 1, 2 and 3 in turn, and the fourth asks for one beyond
  // the number counted.
  for (long k = 1; k <= n + 1; k++) {
    run(op, k);
    // Read before the wait, so the message shows the state right after the run, while the verdict
    // depends on the settled counts.
    Counts c = Counts::now();
    ASSERT_TRUE(settle(base)) << what << ": allocation " << k << " of " << n << " failing leaves "
                              << c.heap - base.heap << " blocks, " << c.values - base.values
                              << " values, " << c.names - base.names << " names";
  }
  ::testing::Test::RecordProperty(what, static_cast<int>(n));
}

// A server that answers from its own state, allocating as little as the
// values need.
zc_err_t answer_get(void *, zs_object_t *, const char *attribute, evx_data_t **result,
                    evx_data_t **error) {
  // "status" gives a structure and "extra" an error object; any other attribute gets a plain
  // string.
  if (std::strcmp(attribute, "status") == 0) {
    int count = 3;
    *result = status("label", &toy::e_Mood_ANGRY, &count).release();
    // The builder itself may be hit by the injected failure. The null is then reported as lack of
    // memory and not passed on as a successful result.
    return *result != nullptr ? ZCE_OK : ZCE_SERVER_NOMEM;
  }
  if (std::strcmp(attribute, "extra") == 0) {
    *error = fault(1, "failed").release();
    // The object error is claimed only when there is an error value to go with it.
    return *error != nullptr ? ZCE_SERVER_OBJECT : ZCE_SERVER_NOMEM;
  }
  *result = evx_data_new_string("title");
  return *result != nullptr ? ZCE_OK : ZCE_SERVER_NOMEM;
}

zc_err_t answer_invoke(void *, zs_object_t *, const char *method, int argc, evx_data_t **argv,
                       evx_data_t **result, evx_data_t **) {
  if (std::strcmp(method, "echo") == 0 && argc == 2) {
    *result = evx_data_copy(argv[0]);
    return *result != nullptr ? ZCE_OK : ZCE_SERVER_NOMEM;
  }
  if (std::strcmp(method, "tags") == 0) {
    evx_data_t *a = evx_data_new_array(&toy::t_array_Status, 2);
    if (a == nullptr) return ZCE_SERVER_NOMEM;
    // If either element cannot be stored, the array is freed as a whole, along with whatever it
    // already holds.
    if (evx_array_set(a, 0, status("a", &toy::e_Mood_CALM).release()) != 0 ||
        evx_array_set(a, 1, status("b", &toy::e_Mood_ANGRY).release()) != 0) {
      evx_data_free(a);
      return ZCE_SERVER_NOMEM;
    }
    *result = a;
    return ZCE_OK;
  }
  *result = evx_data_new_integer(argc);
  return *result != nullptr ? ZCE_OK : ZCE_SERVER_NOMEM;
}

// Gives each test a server with three Derived objects, a loopback connection and a handle on
// object "a". All of it is set up before a failure is armed, so only the operation under test is
// affected.
class Alloc : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { toy::register_all(); }
  void SetUp() override {
    // Skipping leaves SetUp at once, but TearDown still runs.
    if (!fail_alloc::available()) GTEST_SKIP() << fail_alloc::unavailable_reason();
    server_ = zs_server_create();
    ASSERT_NE(server_, nullptr);
    ASSERT_EQ(zc_connect_loopback(server_, &conn_), ZCE_OK);
    // List expects exactly these three objects, and the event test relies on index 2 being "c".
    for (const char *k : {"a", "b", "c"}) {
      NamePtr n = qor_test::make_name(toy::kDomain, {{"type", "Derived"}, {"k", k}});
      objs_.push_back(zs_publish(server_, n.get(), &toy::iface_Derived, nullptr, &answer_get,
                                 &answer_invoke, nullptr));
    }
    NamePtr n = qor_test::make_name(toy::kDomain, {{"type", "Derived"}, {"k", "a"}});
    ASSERT_EQ(zc_lookup(conn_, n.get(), &toy::iface_Derived, B_TRUE, &h_), ZCE_OK);
  }
  void TearDown() override {
    // Null when the test was skipped or the server could not be created.
    if (server_ == nullptr) return;
    // Released from the inside out: the handle uses the connection, and the connection uses the
    // server.
    zc_instance_rele(h_);
    zc_close(conn_);
    zs_server_destroy(server_);
  }
  zs_server_t *server_ = nullptr;
  zc_conn_t *conn_ = nullptr;
  std::vector<zs_object_t *> objs_;
  zc_instance_t *h_ = nullptr;
};

TEST_F(Alloc, Lookup) {
  // Object "b" is not the one h_ already refers to. It was published as Derived and is looked up
  // through its parent interface.
  NamePtr n = qor_test::make_name(toy::kDomain, {{"type", "Derived"}, {"k", "b"}});
  exhaust("lookup", [&](bool injected) {
    zc_instance_t *h = nullptr;
    zc_err_t st = zc_lookup(conn_, n.get(), &toy::iface_Base, B_TRUE, &h);
    // A handle exists only after a successful lookup, so only then is there one to release.
    if (st == ZCE_OK) zc_instance_rele(h);
    if (!injected) {
      EXPECT_EQ(st, ZCE_OK);
    }
  });
}

TEST_F(Alloc, List) {
  exhaust("list", [&](bool injected) {
    evx_name_t *p = evx_glob_create(toy::kDomain, 0, nullptr, nullptr);
    evx_version_t v{1, -1};
    evx_name_t **names = nullptr;
    int count = 0;
    // Creating the pattern can be the allocation that fails; this is turned into a status so that
    // the rest of the operation has one path.
    zc_err_t st = p != nullptr ? zc_list(conn_, p, &v, &names, &count) : ZCE_CLIENT_NOMEM;
    if (st == ZCE_OK) zc_names_free(names, count);
    if (!injected) {
      EXPECT_EQ(st, ZCE_OK);
      EXPECT_EQ(count, 3);
    }
  });
}

TEST_F(Alloc, GetAndErrors) {
  exhaust("get", [&](bool injected) {
    evx_data_t *r = nullptr, *e = nullptr;
    // "status" is inherited from Base and succeeds; "extra" is Derived's own and is answered with
    // an error object. Together they cover both kinds of reply.
    zc_err_t st = zc_get(h_, "status", &r, &e);
    if (!injected) {
      EXPECT_EQ(st, ZCE_OK);
    }
    evx_data_free(r);
    // Cleared so that the check at the end shows that the failed read did not hand out a result.
    r = nullptr;
    st = zc_get(h_, "extra", &r, &e);
    if (!injected) {
      EXPECT_EQ(st, ZCE_SERVER_OBJECT);
    }
    evx_data_free(e);
    EXPECT_EQ(r, nullptr);
  });
}

TEST_F(Alloc, Invoke) {
  exhaust("invoke", [&](bool injected) {
    evx_data_t *a0 = evx_data_new_string("text");
    // The second argument, "note", may be null.
    evx_data_t *argv[2] = {a0, nullptr};
    evx_data_t *r = nullptr, *e = nullptr;
    zc_err_t st = a0 != nullptr ? zc_invoke(h_, "echo", &r, &e, 2, argv) : ZCE_CLIENT_NOMEM;
    if (!injected) {
      EXPECT_EQ(st, ZCE_OK);
    }
    evx_data_free(r);
    evx_data_free(a0);
    r = nullptr;
    evx_data_t *tags[1] = {nullptr};
    // Runs even if the first call failed, so an injected failure is also followed by an ordinary
    // call on the same connection.
    st = zc_invoke(h_, "tags", &r, &e, 1, tags);
    if (!injected) {
      EXPECT_EQ(st, ZCE_OK);
    }
    evx_data_free(r);
  });
}

TEST_F(Alloc, SubscribeEmitUnsubscribe) {
  // Static because the handler captures nothing, and atomic because it may run on another thread.
  static std::atomic<int> handled{0};
  auto handler = [](zc_instance_t *, struct timespec, evx_data_t *payload, void *) {
    // The handler owns the payload and must free it, or each delivered event would show up as a
    // leak.
    evx_data_free(payload);
    handled++;
  };
  exhaust("events", [&](bool injected) {
    // Every run opens its own connection, so whatever it sets up is gone again before the counts
    // are compared.
    zc_conn_t *c = nullptr;
    if (zc_connect_loopback(server_, &c) != ZCE_OK) return;
    static const char *keys[] = {"type", "k"}, *values[] = {"Derived", "c"};
    NamePtr n(evx_name_create(toy::kDomain, 2, keys, values));
    zc_instance_t *h = nullptr;
    zc_err_t st = n ? zc_lookup(c, n.get(), &toy::iface_Base, B_TRUE, &h) : ZCE_CLIENT_NOMEM;
    if (st == ZCE_OK) {
      // Earlier runs have already raised the counter, so the test looks for an increase and not
      // for a fixed number.
      int before = handled;
      st = zc_subscribe(h, "changed", handler, nullptr, nullptr);
      if (!injected) {
        EXPECT_EQ(st, ZCE_OK);
      }
      int emitted = zs_emit(objs_[2], "changed", status("e", &toy::e_Mood_CALM).release());
      // A delivery is awaited only when both the subscription and the emission worked; otherwise
      // each run with a failure could cost the full two seconds.
      if (st == ZCE_OK && emitted == 0) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (handled == before && std::chrono::steady_clock::now() < until)
          std::this_thread::yield();
        EXPECT_EQ(handled, before + 1);
      }
      void *arg = nullptr;
      // Expected to succeed whether or not the subscription did.
      EXPECT_EQ(zc_unsubscribe(h, "changed", &arg, nullptr), ZCE_OK);
      // The handle goes first, as it belongs to the connection closed below.
      zc_instance_rele(h);
    }
    zc_close(c);
  });
}

TEST_F(Alloc, Conversions) {
  exhaust("conversions", [&](bool injected) {
    const char *s[] = {"a", "bb", "ccc"};
    evx_data_t *v = nullptr;
    int rc = string_array_to_evx_array(s, 3, &v);
    if (!injected) {
      EXPECT_EQ(rc, 0);
    }
    // Nothing was produced, so there is nothing to free.
    if (rc != 0) return;
    // Zeroed so that string_array_free finds null in the slots a failed conversion did not fill.
    // This calloc can itself be the one that fails.
    char **out = static_cast<char **>(std::calloc(3, sizeof(char *)));
    if (out != nullptr) {
      rc = evx_array_to_string_array(v, out);
      if (!injected) {
        EXPECT_EQ(rc, 0);
      }
      string_array_free(out, 3);
    }
    evx_data_free(v);
    // The cast only satisfies the member's type; the literal must not be written to or freed, so
    // op never goes to opaque_free.
    zc_opaque_t op{const_cast<char *>("xy"), 2};
    if (opaque_to_evx(&op, &v) == 0) {
      // Starts zeroed, so after a failed conversion the data pointer has to be null still, and
      // opaque_free has no stale pointer to follow.
      auto *holder = static_cast<zc_opaque_t *>(std::calloc(1, sizeof(zc_opaque_t)));
      if (holder != nullptr && evx_to_opaque(v, holder) != 0) {
        EXPECT_EQ(holder->zco_data, nullptr);
      }
      opaque_free(holder);
      evx_data_free(v);
    }
  });
}

}  // namespace
