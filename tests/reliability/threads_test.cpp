// Concurrent use of one connection and one handle: worker threads read,
// write and list while subscriber threads subscribe and unsubscribe to the
// master's three events and the server emits a numbered sequence of them.
// Every event emitted while a subscription is live must reach it exactly
// once, and no callback may follow a returned unsubscription.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qor_client.h"
#include "scripted_server.h"
#include "stub_values.h"

namespace {

namespace v = stub_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
// How long a callback may take to return once its subscription has ended.
constexpr auto kSettleWait = 10s;

// ---------------------------------------------------------------------------
// A server object that answers every member with a copy of a value built
// once, from any number of threads at once (it changes no state).
// ---------------------------------------------------------------------------
struct Answers {
  qor_test::DataPtr state{stub_test::member("QORState", 5)};
  qor_test::DataPtr ex_state{v::extended_state<v::kEvery>()};
  qor_test::DataPtr services{v::three("StructService_array", v::struct_service<v::kEvery>)};
  qor_test::DataPtr properties{v::three("Property_array", v::property<v::kEvery>)};
  qor_test::DataPtr error{
      v::qor_error(SEC_NOTFOUND, SET_PROPERTY, "general/enabled", "no such property")};
  // Event payloads.
  qor_test::DataPtr state_change{
      v::state_change<v::kEvery>(SQORS_ONLINE, "administrative request")};
  qor_test::DataPtr addition{v::addition<v::Carried::instance>()};
  qor_test::DataPtr removal{v::removal("svc:/svc-a:i1")};
};
const Answers *g_answers = nullptr;

evx_data_t *copy_of(const qor_test::DataPtr &value) {
  return evx_data_copy(value.get());
}

bool is_text(const evx_data_t *value, const char *expected) {
  char *text = nullptr;
  if (value == nullptr || evx_to_string(const_cast<evx_data_t *>(value), &text) != 0) return false;
  const bool same = std::strcmp(text, expected) == 0;
  std::free(text);
  return same;
}

zc_err_t answer_get(void *, zs_object_t *object, const char *attribute, evx_data_t **result,
                    evx_data_t **) {
  const bool master = std::strcmp(zs_object_interface(object)->ao_ifname, "Master") == 0;
  if (std::strcmp(attribute, "state") == 0) {
    *result = copy_of(g_answers->state);
  } else if (std::strcmp(attribute, "ex_state") == 0) {
    *result = copy_of(g_answers->ex_state);
  } else if (master && std::strcmp(attribute, "services") == 0) {
    *result = copy_of(g_answers->services);
  } else {
    return ZCE_SERVER_NOTFOUND;
  }
  return *result != nullptr ? ZCE_OK : ZCE_SERVER_NOMEM;
}

zc_err_t answer_invoke(void *, zs_object_t *, const char *method, int argc, evx_data_t **argv,
                       evx_data_t **result, evx_data_t **error) {
  if (std::strcmp(method, "readProperties") == 0) {
    *result = copy_of(g_answers->properties);
    return *result != nullptr ? ZCE_OK : ZCE_SERVER_NOMEM;
  }
  if (std::strcmp(method, "writeProperty") == 0) {
    const bool sent_whole =
        argc == 3 && is_text(argv[0], "general/values") && evx_array_count(argv[2]) == 5;
    return sent_whole ? ZCE_OK : ZCE_SERVER_MISMATCH;
  }
  if (std::strcmp(method, "writeProperties") == 0)
    return argc == 1 && evx_array_count(argv[0]) == 2 ? ZCE_OK : ZCE_SERVER_MISMATCH;
  if (std::strcmp(method, "createPG") == 0) {
    *error = copy_of(g_answers->error);
    return *error != nullptr ? ZCE_SERVER_OBJECT : ZCE_SERVER_NOMEM;
  }
  return ZCE_SERVER_NOTFOUND;
}

// ---------------------------------------------------------------------------
// Emission: rounds numbered from 1, each one event of every kind stamped
// with the round number as its time.
// ---------------------------------------------------------------------------
struct Emission {
  std::atomic<long> started{0};   // the round being emitted (or last emitted)
  std::atomic<long> finished{0};  // every event of rounds up to this one was emitted
  std::atomic<bool> over{false};
};

struct EventKind;

// One subscription's view of the deliveries.
struct Subscription {
  zc_instance_t *handle = nullptr;
  std::atomic<bool> ended{false};  // set once unsubscribe returned
  std::atomic<long> late{0};       // callbacks after that
  std::atomic<long> wrong{0};      // wrong handle, or a record that is not the one sent
  std::mutex mu;
  std::vector<long> rounds;  // as delivered
  // With end_after non-zero, the callback that delivers that many events
  // unsubscribes from inside itself.
  const EventKind *kind = nullptr;
  std::size_t end_after = 0;
  std::atomic<int> own_status{-1};
  std::atomic<void *> handed_back{nullptr};

  // Callbacks run between enter() and leave(); `active` counts them.
  void enter() { active.fetch_add(1); }
  void note(zc_instance_t *h, long round, bool intact);
  // At the end of a callback: one still running once unsubscribe returned is
  // as late as one that starts after it. Every fourth callback lingers a
  // little, so that unsubscriptions meet running callbacks. The decrement is
  // the callback's last touch of the record.
  void leave() {
    if (lingering.fetch_add(1) % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
    if (ended.load() && end_after == 0) late.fetch_add(1);
    active.fetch_sub(1);
  }
  std::atomic<unsigned> lingering{0};
  std::atomic<int> active{0};
  // Once the subscription has ended, no callback can start; the one that
  // ended it from inside (or one whose unsubscription raced with it) may
  // still be on its way out. True when none runs any more: only then may the
  // record go. Bounded, so that a runtime that keeps calling cannot hang us.
  bool settled() {
    const auto deadline = Clock::now() + kSettleWait;
    while (active.load() != 0) {
      if (Clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }
  // Have all rounds in (lo, hi] arrived?
  bool holds(long lo, long hi) {
    std::lock_guard<std::mutex> lock(mu);
    long seen = 0;
    for (long r : rounds) seen += r > lo && r <= hi;
    return seen >= hi - lo;
  }
};

void on_statechange(zc_instance_t *h, qor_StateChange_t *e, struct timespec t, void *arg) {
  auto *sub = static_cast<Subscription *>(arg);
  sub->enter();
  sub->note(h, t.tv_sec, e->ssc_state == SQORS_ONLINE && e->ssc_auxState != nullptr);
  qor_StateChange_free(e);
  sub->leave();
}
void on_addition(zc_instance_t *h, qor_Addition_t *e, struct timespec t, void *arg) {
  auto *sub = static_cast<Subscription *>(arg);
  sub->enter();
  sub->note(h, t.tv_sec, e->sa_instance != nullptr && e->sa_frmi != nullptr);
  qor_Addition_free(e);
  sub->leave();
}
void on_removal(zc_instance_t *h, qor_Removal_t *e, struct timespec t, void *arg) {
  auto *sub = static_cast<Subscription *>(arg);
  sub->enter();
  sub->note(h, t.tv_sec, e->sr_fmri != nullptr);
  qor_Removal_free(e);
  sub->leave();
}

struct EventKind {
  const char *name;
  zc_err_t (*subscribe)(zc_instance_t *, Subscription *);
  zc_err_t (*unsubscribe)(zc_instance_t *, void **);
};

void Subscription::note(zc_instance_t *h, long round, bool intact) {
  if (ended.load()) late.fetch_add(1);
  if (h != handle || !intact) wrong.fetch_add(1);
  std::size_t delivered;
  {
    std::lock_guard<std::mutex> lock(mu);
    rounds.push_back(round);
    delivered = rounds.size();
  }
  if (end_after != 0 && delivered == end_after) {
    void *arg = nullptr;
    own_status.store(kind->unsubscribe(h, &arg));
    handed_back.store(arg);
    ended.store(true);
  }
}
const EventKind kEvents[] = {
    {"statechange",
     [](zc_instance_t *h, Subscription *s) {
       return qor_Master_subscribe_statechange(h, on_statechange, s);
     },
     qor_Master_unsubscribe_statechange},
    {"additions",
     [](zc_instance_t *h, Subscription *s) {
       return qor_Master_subscribe_additions(h, on_addition, s);
     },
     qor_Master_unsubscribe_additions},
    {"removals",
     [](zc_instance_t *h, Subscription *s) {
       return qor_Master_subscribe_removals(h, on_removal, s);
     },
     qor_Master_unsubscribe_removals},
};

// ---------------------------------------------------------------------------
// Worker calls: each returns true when the stub answered as the server does.
// ---------------------------------------------------------------------------
struct Handles {
  zc_conn_t *conn;
  zc_instance_t *instance;
  zc_instance_t *master;
};

bool call_once(const Handles &h, int which) {
  switch (which) {
    case 0: {
      qor_QORState_t state = SQORS_NONE;
      qor_QorError_t *error = nullptr;
      return qor_Instance_get_state(h.instance, &state, &error) == ZCE_OK &&
             state == SQORS_ONLINE && error == nullptr;
    }
    case 1: {
      qor_ExtendedState_t *state = nullptr;
      qor_QorError_t *error = nullptr;
      const bool ok = qor_Instance_get_ex_state(h.instance, &state, &error) == ZCE_OK &&
                      state != nullptr && state->ses_contractid == 42 &&
                      state->ses_auxstate != nullptr;
      qor_ExtendedState_free(state);
      return ok;
    }
    case 2: {
      static const char *groups[] = {"general", "start"};
      qor_Property_t *props = nullptr;
      int count = 0;
      qor_QorError_t *error = nullptr;
      const bool ok =
          qor_Entity_readProperties(h.instance, groups, 2, &props, &count, &error) == ZCE_OK &&
          count == 3 && props[2].sp_values_count == 3;
      qor_Property_array_free(props, count);
      return ok;
    }
    case 3: {
      static const char *values[] = {"a", "b", "c", "d", "e"};
      qor_QorError_t *error = nullptr;
      return qor_Entity_writeProperty(h.instance, "general/values", SPT_ASTRING, values, 5,
                                      &error) == ZCE_OK;
    }
    case 4: {
      static char name1[] = "a/b", name2[] = "c/d", value[] = "v";
      static char *values[] = {value};
      const qor_PropChange_t changes[] = {{name1, SPT_ASTRING, values, 1},
                                          {name2, SPT_COUNT, values, 1}};
      qor_QorError_t *error = nullptr;
      return qor_Entity_writeProperties(h.instance, changes, 2, &error) == ZCE_OK;
    }
    case 5: {
      qor_QorError_t *error = nullptr;
      const bool ok =
          qor_Entity_createPG(h.instance, "pg", "application", 0, &error) == ZCE_SERVER_OBJECT &&
          error != nullptr && error->sqe_error == SEC_NOTFOUND;
      qor_QorError_free(error);
      return ok;
    }
    case 6: {
      evx_name_t **names = nullptr;
      int count = 0;
      const bool ok = qor_Instance__zav_list(h.conn, B_FALSE, NS_GLOB, &names, &count, 1, "service",
                                             "svc-*") == ZCE_OK &&
                      count == 3;
      zc_names_free(names, count);
      return ok;
    }
    case 7: {
      qor_StructService_t *services = nullptr;
      int count = 0;
      qor_QorError_t *error = nullptr;
      const bool ok = qor_Master_get_services(h.master, &services, &count, &error) == ZCE_OK &&
                      count == 3 && services[1].sss_objectName != nullptr;
      qor_StructService_array_free(services, count);
      return ok;
    }
    default: {
      zc_instance_t *handle = nullptr;
      const bool ok = qor_Instance__zav_lookup(h.conn, B_TRUE, &handle, 2, "service", "svc-b",
                                               "instance", "i1") == ZCE_OK &&
                      handle != nullptr;
      zc_instance_rele(handle);
      return ok;
    }
  }
}
constexpr int kCallKinds = 9;  // call_once's cases

// ---------------------------------------------------------------------------
// The tests: a server with three instances and the master, one handle to an
// instance and one to the master, on one connection.
// ---------------------------------------------------------------------------
constexpr int kWorkers = 4;
// Emission lasts kEmitFor, and longer on a slow machine until every thread
// has done its minimum, but never beyond kEmitAtMost.
constexpr auto kEmitFor = 1500ms;
constexpr auto kEmitAtMost = 20s;
constexpr int kMinCycles = 3;               // subscriptions per subscriber thread
constexpr long kMinCalls = 2 * kCallKinds;  // calls per worker thread
constexpr long kLiveRounds = 12;            // rounds a subscription stays live for, at least
constexpr auto kDeliveryWait = 10s;         // for the rounds of one live period to arrive

class Threads : public ::testing::Test {
 protected:
  void SetUp() override {
    g_answers = &answers_;
    evx_object_t *instance_iface = stub_test::interface("Instance");
    evx_object_t *master_iface = stub_test::interface("Master");
    for (auto [s, i] : {std::pair{"svc-a", "i1"}, {"svc-a", "i2"}, {"svc-b", "i1"}}) {
      qor_test::NamePtr name =
          qor_test::make_name(v::kDomain, {{"type", "Instance"}, {"service", s}, {"instance", i}});
      ASSERT_NE(zs_publish(server_.server(), name.get(), instance_iface, nullptr, answer_get,
                           answer_invoke, nullptr),
                nullptr);
    }
    qor_test::NamePtr name = qor_test::make_name(v::kDomain, {{"type", "Master"}});
    master_object_ = zs_publish(server_.server(), name.get(), master_iface, nullptr, answer_get,
                                answer_invoke, nullptr);
    ASSERT_NE(master_object_, nullptr);
    instance_ = server_.lookup(instance_iface,
                               {{"type", "Instance"}, {"service", "svc-a"}, {"instance", "i1"}});
    master_ = server_.lookup(master_iface, {{"type", "Master"}});
    ASSERT_TRUE(instance_ && master_);
  }
  void TearDown() override { g_answers = nullptr; }

  Handles handles() const { return {server_.conn(), instance_.get(), master_.get()}; }
  zc_instance_t *master() const { return master_.get(); }

  // Emits rounds until kEmitFor has passed and no thread is short of its
  // minimum any more (or kEmitAtMost has passed).
  std::thread emitter(Emission &emission, std::atomic<int> &short_of_minimum) {
    return std::thread([this, &emission, &short_of_minimum] {
      const auto start = Clock::now();
      auto going = [&] {
        const auto now = Clock::now();
        return now < start + kEmitAtMost && (now < start + kEmitFor || short_of_minimum.load() > 0);
      };
      for (long round = 1; going(); ++round) {
        emission.started.store(round);
        const struct timespec t { static_cast<time_t>(round), 0 };
        zs_emit_at(master_object_, "statechange", t, copy_of(answers_.state_change));
        zs_emit_at(master_object_, "additions", t, copy_of(answers_.addition));
        zs_emit_at(master_object_, "removals", t, copy_of(answers_.removal));
        emission.finished.store(round);
        std::this_thread::sleep_for(100us);
      }
      emission.over.store(true);
    });
  }

  // Calls the stubs in turn until the emission is over.
  std::thread worker(int w, const Emission &emission, std::atomic<int> &short_of_minimum,
                     std::atomic<long> &calls, std::atomic<long> &failed) {
    return std::thread([this, w, &emission, &short_of_minimum, &calls, &failed] {
      const Handles h = handles();
      for (long i = 0; !emission.over.load(); ++i) {
        if (!call_once(h, static_cast<int>((i + w) % kCallKinds))) failed.fetch_add(1);
        calls.fetch_add(1);
        if (i + 1 == kMinCalls) short_of_minimum.fetch_sub(1);
      }
    });
  }

  const Answers answers_{};
  qor_test::ScriptedServer server_;
  zs_object_t *master_object_ = nullptr;
  qor_test::HandlePtr instance_, master_;
};

// Sorted copy of the rounds a subscription received, and how many of them
// arrived more than once.
long duplicates_of(Subscription &sub, std::vector<long> *sorted) {
  std::lock_guard<std::mutex> lock(sub.mu);
  *sorted = sub.rounds;
  std::sort(sorted->begin(), sorted->end());
  const long unique = std::unique(sorted->begin(), sorted->end()) - sorted->begin();
  return static_cast<long>(sub.rounds.size()) - unique;
}

using SubscriptionLists = std::vector<std::unique_ptr<Subscription>>[std::size(kEvents)];

// Waits until no callback runs on any of the ended subscriptions. A record
// whose callback is still running after that is let go of (left allocated,
// counted): freeing it would pull it from under the callback.
long forget_unsettled(SubscriptionLists &lists) {
  long unsettled = 0;
  for (auto &list : lists) {
    for (auto &sub : list) {
      if (sub->settled()) continue;
      ++unsettled;
      (void)sub.release();
    }
    list.erase(std::remove(list.begin(), list.end(), nullptr), list.end());
  }
  return unsettled;
}

TEST_F(Threads, StubsAndEventsOnOneConnectionAndHandle) {
  Emission emission;
  std::atomic<int> short_of_minimum{kWorkers + static_cast<int>(std::size(kEvents))};
  std::atomic<long> calls{0}, failed_calls{0};
  std::atomic<long> failed_subscriptions{0}, missing_deliveries{0}, duplicates{0};
  std::atomic<long> wrong_arguments{0};
  SubscriptionLists subscriptions;
  std::vector<std::thread> threads;
  threads.push_back(emitter(emission, short_of_minimum));
  for (int w = 0; w < kWorkers; ++w)
    threads.push_back(worker(w, emission, short_of_minimum, calls, failed_calls));

  for (size_t e = 0; e < std::size(kEvents); ++e) {
    threads.emplace_back([&, e] {
      const EventKind &kind = kEvents[e];
      while (!emission.over.load()) {
        auto sub = std::make_unique<Subscription>();
        sub->handle = master();
        if (kind.subscribe(master(), sub.get()) != ZCE_OK) {
          failed_subscriptions.fetch_add(1);
          break;
        }
        // Rounds begun after subscribe returned reach this subscription.
        const long lo = emission.started.load();
        while (emission.finished.load() < lo + kLiveRounds && !emission.over.load())
          std::this_thread::sleep_for(50us);
        const long hi = emission.finished.load();
        const auto deadline = Clock::now() + kDeliveryWait;
        while (!sub->holds(lo, hi) && Clock::now() < deadline) std::this_thread::sleep_for(50us);
        void *arg = nullptr;
        if (kind.unsubscribe(master(), &arg) != ZCE_OK) {
          failed_subscriptions.fetch_add(1);
          (void)sub.release();  // still subscribed: the runtime may call it yet
          break;
        }
        sub->ended.store(true);
        if (arg != sub.get()) wrong_arguments.fetch_add(1);
        std::vector<long> rounds;
        duplicates.fetch_add(duplicates_of(*sub, &rounds));
        for (long r = lo + 1; r <= hi; ++r)
          if (!std::binary_search(rounds.begin(), rounds.end(), r)) missing_deliveries.fetch_add(1);
        subscriptions[e].push_back(std::move(sub));
        if (subscriptions[e].size() == kMinCycles) short_of_minimum.fetch_sub(1);
      }
    });
  }
  for (std::thread &t : threads) t.join();

  long cycles = 0, delivered = 0, late = 0, wrong = 0;
  const long unsettled = forget_unsettled(subscriptions);
  for (auto &list : subscriptions) {
    for (auto &sub : list) {
      ++cycles;
      std::lock_guard<std::mutex> lock(sub->mu);
      delivered += static_cast<long>(sub->rounds.size());
      late += sub->late.load();
      wrong += sub->wrong.load();
    }
  }
  std::printf(
      "threads: %d workers made %ld calls, %ld rounds of 3 events emitted, %ld "
      "subscriptions cycled on 3 subscriber threads, %ld events delivered\n",
      kWorkers, calls.load(), emission.finished.load(), cycles, delivered);
  EXPECT_EQ(failed_calls.load(), 0);
  EXPECT_EQ(failed_subscriptions.load(), 0);
  EXPECT_EQ(missing_deliveries.load(), 0) << "events of live subscriptions lost";
  EXPECT_EQ(duplicates.load(), 0) << "events delivered twice";
  EXPECT_EQ(late, 0) << "callbacks after unsubscribe returned";
  EXPECT_EQ(wrong, 0) << "wrong handle or record";
  EXPECT_EQ(wrong_arguments.load(), 0) << "unsubscribe handed back another argument";
  EXPECT_EQ(unsettled, 0) << "callbacks still running long after their subscription ended";
  EXPECT_GE(cycles, static_cast<long>(std::size(kEvents)) * kMinCycles);
  EXPECT_GE(calls.load(), kWorkers * kMinCalls);
}

// Callbacks that end their own subscription after a few events, while the
// other subscriber threads and the workers go on: the unsubscription from
// inside the callback hands the argument back and no callback follows it.
TEST_F(Threads, CallbacksEndTheirOwnSubscriptions) {
  constexpr std::size_t kEndAfter = 5;
  Emission emission;
  std::atomic<int> short_of_minimum{2 + static_cast<int>(std::size(kEvents))};
  std::atomic<long> calls{0}, failed_calls{0}, failed{0}, not_ended{0};
  SubscriptionLists subscriptions;
  std::vector<std::thread> threads;
  threads.push_back(emitter(emission, short_of_minimum));
  for (int w = 0; w < 2; ++w)
    threads.push_back(worker(w, emission, short_of_minimum, calls, failed_calls));
  for (size_t e = 0; e < std::size(kEvents); ++e) {
    threads.emplace_back([&, e] {
      while (!emission.over.load()) {
        auto sub = std::make_unique<Subscription>();
        sub->handle = master();
        sub->kind = &kEvents[e];
        sub->end_after = kEndAfter;
        if (kEvents[e].subscribe(master(), sub.get()) != ZCE_OK) {
          failed.fetch_add(1);
          break;
        }
        const auto deadline = Clock::now() + kDeliveryWait;
        while (!sub->ended.load() && !emission.over.load() && Clock::now() < deadline)
          std::this_thread::sleep_for(50us);
        if (!sub->ended.load()) {
          // Emission ended first: end it from here. A callback ending it at
          // the same moment leaves this call nothing to hand back.
          not_ended.fetch_add(1);
          if (kEvents[e].unsubscribe(master(), nullptr) != ZCE_OK) {
            failed.fetch_add(1);
            (void)sub.release();  // still subscribed: the runtime may call it yet
            break;
          }
          sub->ended.store(true);
        } else if (sub->own_status.load() != ZCE_OK || sub->handed_back.load() != sub.get()) {
          failed.fetch_add(1);
        }
        subscriptions[e].push_back(std::move(sub));
        if (subscriptions[e].size() == kMinCycles) short_of_minimum.fetch_sub(1);
      }
    });
  }
  for (std::thread &t : threads) t.join();

  long ended_inside = 0, late = 0, wrong = 0, duplicates = 0, beyond = 0;
  const long unsettled = forget_unsettled(subscriptions);
  for (auto &list : subscriptions) {
    for (auto &sub : list) {
      std::vector<long> rounds;
      duplicates += duplicates_of(*sub, &rounds);
      ended_inside += sub->own_status.load() == ZCE_OK;
      late += sub->late.load();
      wrong += sub->wrong.load();
      beyond += rounds.size() > kEndAfter;
    }
  }
  std::printf(
      "threads: %ld subscriptions ended inside their callback, %ld from outside, %ld "
      "calls alongside\n",
      ended_inside, not_ended.load(), calls.load());
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(failed_calls.load(), 0);
  EXPECT_EQ(late, 0) << "callbacks after the callback's own unsubscription";
  EXPECT_EQ(beyond, 0) << "events after the callback's own unsubscription";
  EXPECT_EQ(unsettled, 0) << "callbacks still running long after their subscription ended";
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(duplicates, 0);
  EXPECT_GE(ended_inside, static_cast<long>(std::size(kEvents)) * (kMinCycles - 1));
}

}  // namespace
