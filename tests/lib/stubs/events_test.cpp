// Master events: records delivered to the caller's callback on the runtime's
// delivery thread, payloads that cannot be converted dropped without ending
// the subscription, and the argument handed back at unsubscription.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "stub_fixture.h"

namespace stub_test {
namespace {

using namespace std::chrono_literals;

// The arguments of one callback run. The record is kept as void* so that one inbox serves the
// three event types. Nobody frees it here: the test that reads it must release it with the
// function for its type.
struct Delivery {
  zc_instance_t *handle;
  void *record;
  struct timespec time;
  void *arg;
};

// What the callbacks received, filled on the delivery thread.
class Inbox {
 public:
  // Runs inside the callback, before the delivery is recorded.
  std::function<void()> on_push;

  // Runs on whichever thread calls the handler. The hook is called before the lock is taken, so it
  // may use the inbox itself, and the waiter is woken after the lock is let go.
  void push(const Delivery &delivery) {
    if (on_push) on_push();
    {
      std::lock_guard<std::mutex> lock(mu_);
      deliveries_.push_back(delivery);
    }
    cv_.notify_all();
  }
  // Waits until at least n deliveries arrived (false after a few seconds).
  bool wait_for(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate is tested before sleeping and after each wake-up, so deliveries that came
    // before the wait count and a spurious wake-up does not end it. More than n also satisfies it;
    // tests that want an exact number compare the size afterwards.
    return cv_.wait_for(lock, 5s, [&] { return deliveries_.size() >= n; });
  }
  // Returns a copy taken under the lock, so a test can walk it while the delivery thread adds
  // more. The record pointers in it are shared, not copied.
  std::vector<Delivery> deliveries() const {
    std::lock_guard<std::mutex> lock(mu_);
    return deliveries_;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return deliveries_.size();
  }

 private:
  // Mutable so that the const readers can lock it as well.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Delivery> deliveries_;
};

// A callback of the exact type each subscribe function expects, one per record type R. The
// argument given at subscription must be an Inbox, since it is cast back without a check.
template <class R>
void to_inbox(zc_instance_t *handle, R *record, struct timespec time, void *arg) {
  static_cast<Inbox *>(arg)->push({handle, record, time, arg});
}

// What differs between the events, so that each case is written once. Records pass through as
// void*; `subscribe`, `check` and `release` of one row must agree on the same record type.
struct EventRow {
  const char *event;
  zc_err_t (*subscribe)(zc_instance_t *handle, Inbox *inbox);
  zc_err_t (*unsubscribe)(zc_instance_t *handle, void **arg);
  // A function and not a value: each delivery uses up its payload, and some cases need more than
  // one.
  evx_data_t *(*payload)();
  evx_data_t *(*bad_payload)();  // one that cannot be converted
  void (*check)(const void *record);
  void (*release)(void *record);
};

// googletest finds this overload by argument lookup and prints the event name where it would
// otherwise dump the bytes of the row.
void PrintTo(const EventRow &row, std::ostream *os) {
  *os << row.event;
}

const EventRow kEvents[] = {
    {"statechange",
     [](zc_instance_t *h, Inbox *inbox) {
       return qor_Master_subscribe_statechange(h, to_inbox<qor_StateChange_t>, inbox);
     },
     qor_Master_unsubscribe_statechange, [] { return state_change(SQORS_ONLINE, "enabled"); },
     [] {
       // Static, so that it still exists when the payload is converted, after this lambda has
       // returned.
       static ForeignMember foreign("QORState");
       Struct payload("StateChange");
       // The source and the next state are valid; the foreign state alone makes the conversion
       // fail.
       payload.set("source", name_value({{"type", "Instance"}}))
           .poke("state", foreign.get())
           .set("nextState", member("QORState", 0));
       return payload.take();
     },
     [](const void *record) {
       const auto *r = static_cast<const qor_StateChange_t *>(record);
       EXPECT_EQ(r->ssc_state, SQORS_ONLINE);
       EXPECT_EQ(r->ssc_nextState, SQORS_NONE);
       EXPECT_STREQ(r->ssc_reason, "enabled");
       // The payload carries no auxiliary state, which is allowed and gives a null pointer.
       EXPECT_EQ(r->ssc_auxState, nullptr);
       EXPECT_EQ(r->ssc_stateTime.tv_sec, 21);
       EXPECT_EQ(qor_test::name_text(r->ssc_source),
                 std::string(kDomain) + ":type=Instance,service=svc,instance=default");
     },
     [](void *record) { qor_StateChange_free(static_cast<qor_StateChange_t *>(record)); }},
    {"additions",
     [](zc_instance_t *h, Inbox *inbox) {
       return qor_Master_subscribe_additions(h, to_inbox<qor_Addition_t>, inbox);
     },
     qor_Master_unsubscribe_additions, [] { return addition<Carried::instance>(); },
     [] {
       // A nested StructInstance whose state is no singleton.
       static ForeignMember foreign("QORState");
       // The fault sits one level down: the addition's own members are fine, but an instance that
       // cannot be converted must make the whole event fail instead of arriving with a null
       // instance.
       Struct nested("StructInstance");
       nested.set("fmri", text("svc:/x"))
           .set("objectName", name_value({{"type", "Instance"}}))
           .set("stime", evx_data_new_time({1, 2}))
           .poke("state", foreign.get());
       return Struct("Addition")
           .set("name", name_value({{"type", "Instance"}}))
           .set("frmi", text("svc:/x"))
           .poke("instance", nested.take())
           .take();
     },
     [](const void *record) {
       const auto *r = static_cast<const qor_Addition_t *>(record);
       EXPECT_STREQ(r->sa_frmi, "svc:/svc:new");
       ASSERT_NE(r->sa_instance, nullptr);
       EXPECT_STREQ(r->sa_instance->ssi_fmri, "e0");
       EXPECT_EQ(r->sa_instance->ssi_state, SQORS_ONLINE);
       // Only the part the event carries is filled in; the other pointer is null.
       EXPECT_EQ(r->sa_service, nullptr);
     },
     [](void *record) { qor_Addition_free(static_cast<qor_Addition_t *>(record)); }},
    {"removals",
     [](zc_instance_t *h, Inbox *inbox) {
       return qor_Master_subscribe_removals(h, to_inbox<qor_Removal_t>, inbox);
     },
     qor_Master_unsubscribe_removals, [] { return removal("svc:/gone"); },
     [] { return Struct("Removal").take(); },  // no "fmri"
     [](const void *record) {
       EXPECT_STREQ(static_cast<const qor_Removal_t *>(record)->sr_fmri, "svc:/gone");
     },
     [](void *record) { qor_Removal_free(static_cast<qor_Removal_t *>(record)); }},
};

// Seconds and nanoseconds differ and neither is zero, so a swapped or dropped field shows.
const struct timespec kEventTime = {1234, 5678};
// An address that is only compared, never read. It tells an argument out that was left alone from
// one that was set to null.
void *const kStaleArg = reinterpret_cast<void *>(std::uintptr_t{0xa59});

// Subscribes each event on the master handle with the inbox as the caller's argument. Events
// arrive in two ways: through `emit`, on the runtime's delivery thread, or by calling the recorded
// handler directly on the test's own thread.
class EveryEvent : public StubTest, public ::testing::WithParamInterface<EventRow> {
 protected:
  const EventRow &row() const { return GetParam(); }
  void emit() {
    ASSERT_EQ(server.emit(master_object, row().event, row().payload(), kEventTime), 0);
  }
  void release_all() {
    // Frees each record once, so it may be called only once per test, after unsubscribing, when no
    // more records can come in.
    for (const Delivery &d : inbox.deliveries()) row().release(d.record);
  }
  // Destroyed before the members of StubTest, so a case has to end its subscription before it
  // returns; a later delivery would reach a dead inbox.
  Inbox inbox;
};

TEST_P(EveryEvent, DeliversAFreshRecordWithHandleTimeAndArgument) {
  ASSERT_EQ(row().subscribe(master.get(), &inbox), ZCE_OK);
  emit();
  // Delivery is asynchronous. Unsubscribing without this wait could end the subscription before
  // the event got through.
  ASSERT_TRUE(inbox.wait_for(1));
  void *arg = kStaleArg;
  ASSERT_EQ(row().unsubscribe(master.get(), &arg), ZCE_OK);
  // The caller gets back the pointer given at subscription, not the wrapper the runtime held.
  EXPECT_EQ(arg, &inbox);

  const std::vector<Delivery> got = inbox.deliveries();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].handle, master.get());
  EXPECT_EQ(got[0].time.tv_sec, kEventTime.tv_sec);
  EXPECT_EQ(got[0].time.tv_nsec, kEventTime.tv_nsec);
  EXPECT_EQ(got[0].arg, &inbox);
  // The payload is gone by now; the record is the caller's until released.
  row().check(got[0].record);
  release_all();
}

// Looks at the two runtime calls behind one subscribe and unsubscribe, without any event in
// between.
TEST_P(EveryEvent, SubscribeHandsTheRuntimeATrampolineAndAWrapper) {
  ASSERT_EQ(row().subscribe(master.get(), &inbox), ZCE_OK);
  ASSERT_EQ(row().unsubscribe(master.get(), nullptr), ZCE_OK);
  ASSERT_EQ(recorder.size(), 2u);
  const qor_test::RecordedCall &subscribe = recorder[0];
  EXPECT_EQ(subscribe.kind, ZC_CALL_SUBSCRIBE);
  EXPECT_EQ(subscribe.handle, master.get());
  EXPECT_EQ(subscribe.member, row().event);
  EXPECT_NE(subscribe.handler, nullptr);
  EXPECT_NE(subscribe.arg_in, nullptr);
  EXPECT_NE(subscribe.arg_in, &inbox) << "the runtime gets a wrapper, not the caller's argument";
  EXPECT_EQ(subscribe.reserved, nullptr);
  const qor_test::RecordedCall &unsubscribe = recorder[1];
  EXPECT_EQ(unsubscribe.kind, ZC_CALL_UNSUBSCRIBE);
  EXPECT_EQ(unsubscribe.member, row().event);
  // The caller passed null, yet the runtime gets a real slot: the stub needs the wrapper back to
  // free it, whether or not the caller wants the argument.
  EXPECT_NE(unsubscribe.arg_out, nullptr);
  EXPECT_EQ(unsubscribe.reserved, nullptr);
}

// The handler is called directly for the bad payloads. Once it has returned, it is settled that
// the callback did not run; with a real event the test could only wait and hope.
TEST_P(EveryEvent, BadPayloadIsDroppedAndTheSubscriptionStays) {
  ASSERT_EQ(row().subscribe(master.get(), &inbox), ZCE_OK);
  const qor_test::RecordedCall &subscribe = recorder[0];
  {
    qor_test::ReleaseCounter releases;
    // One payload of the right struct with a part that cannot be converted, and one that is no
    // struct at all.
    for (evx_data_t *bad : {row().bad_payload(), evx_data_new_integer(3)}) {
      SCOPED_TRACE(describe(bad));
      subscribe.handler(master.get(), kEventTime, bad, subscribe.arg_in);
      EXPECT_EQ(releases.count(bad), 1) << "payload released once";
      EXPECT_EQ(inbox.size(), 0u) << "callback called for a dropped event";
    }
  }
  // A good event after the two dropped ones shows that the subscription outlived them.
  emit();
  ASSERT_TRUE(inbox.wait_for(1));
  ASSERT_EQ(row().unsubscribe(master.get(), nullptr), ZCE_OK);
  ASSERT_EQ(inbox.size(), 1u);
  row().check(inbox.deliveries()[0].record);
  release_all();
}

// The payload stays alive while the callback runs and is released once when
// it returns: released first, the callback would run after the value it was
// converted from had gone.
TEST_P(EveryEvent, PayloadIsReleasedAfterTheCallbackReturns) {
  ASSERT_EQ(row().subscribe(master.get(), &inbox), ZCE_OK);
  const qor_test::RecordedCall &subscribe = recorder[0];
  {
    qor_test::ReleaseCounter releases;
    evx_data_t *payload = row().payload();
    // Stays -1 if the callback never runs, so the check for 0 also proves that it did.
    int released_in_callback = -1;
    // Captures locals of this block, so no event may arrive after it. The handler below runs on
    // this thread and the hook is done when it returns.
    inbox.on_push = [&] { released_in_callback = releases.count(payload); };
    subscribe.handler(master.get(), kEventTime, payload, subscribe.arg_in);
    EXPECT_EQ(released_in_callback, 0) << "payload released before the callback ran";
    EXPECT_EQ(releases.count(payload), 1) << "payload released once, after the callback";
  }
  ASSERT_EQ(row().unsubscribe(master.get(), nullptr), ZCE_OK);
  ASSERT_EQ(inbox.size(), 1u);
  row().check(inbox.deliveries()[0].record);
  release_all();
}

// The trampoline passes on exactly what the runtime gave it.
TEST_P(EveryEvent, TrampolinePassesHandleAndTimeAsReceived) {
  ASSERT_EQ(row().subscribe(master.get(), &inbox), ZCE_OK);
  const qor_test::RecordedCall &subscribe = recorder[0];
  // A negative second and the largest valid nanosecond value: a trampoline that normalised or
  // recomputed the time would change them.
  const struct timespec odd_time = {-5, 999999999};
  // The handle is not the one subscribed with. The callback must see this one, which shows that
  // the handle is not taken from the wrapper.
  subscribe.handler(instance.get(), odd_time, row().payload(), subscribe.arg_in);
  ASSERT_EQ(row().unsubscribe(master.get(), nullptr), ZCE_OK);
  ASSERT_EQ(inbox.size(), 1u);
  const Delivery d = inbox.deliveries()[0];
  EXPECT_EQ(d.handle, instance.get());
  EXPECT_EQ(d.time.tv_sec, -5);
  EXPECT_EQ(d.time.tv_nsec, 999999999);
  EXPECT_EQ(d.arg, &inbox);
  release_all();
}

// Null is allowed for callers who do not need their argument back. The second subscription would
// be refused with ZCE_SERVER_EXISTS if the first were still in place.
TEST_P(EveryEvent, UnsubscribeWithoutArgumentOut) {
  ASSERT_EQ(row().subscribe(master.get(), &inbox), ZCE_OK);
  EXPECT_EQ(row().unsubscribe(master.get(), nullptr), ZCE_OK);
  // The wrapper is freed all the same (ASan); a new subscription works.
  ASSERT_EQ(row().subscribe(master.get(), &inbox), ZCE_OK);
  void *arg = nullptr;
  EXPECT_EQ(row().unsubscribe(master.get(), &arg), ZCE_OK);
  EXPECT_EQ(arg, &inbox);
}

// Nothing to end is no error. The out is set to null, so the caller cannot take a stale pointer
// for an argument it gets to free.
TEST_P(EveryEvent, UnsubscribeWithoutSubscriptionGivesNull) {
  void *arg = kStaleArg;
  EXPECT_EQ(row().unsubscribe(master.get(), &arg), ZCE_OK);
  EXPECT_EQ(arg, nullptr);

  ASSERT_EQ(row().subscribe(master.get(), &inbox), ZCE_OK);
  ASSERT_EQ(row().unsubscribe(master.get(), &arg), ZCE_OK);
  // Made stale again: the unsubscribe above left the inbox address in it, and the null below has
  // to be written by the second call.
  arg = kStaleArg;
  EXPECT_EQ(row().unsubscribe(master.get(), &arg), ZCE_OK) << "second unsubscribe";
  EXPECT_EQ(arg, nullptr);
}

// Here the out keeps its old value, unlike the case without a subscription, where it becomes null.
// Null means that nothing was subscribed, which would be untrue after a refusal.
TEST_P(EveryEvent, RefusedUnsubscribeLeavesTheArgumentOutAlone) {
  ASSERT_EQ(row().subscribe(master.get(), &inbox), ZCE_OK);
  // Answers only the next unsubscribe. The later one in this test goes to the runtime and
  // succeeds.
  recorder.answer(ZC_CALL_UNSUBSCRIBE, ZCE_SERVER_PRIV);
  void *arg = kStaleArg;
  EXPECT_EQ(row().unsubscribe(master.get(), &arg), ZCE_SERVER_PRIV);
  EXPECT_EQ(arg, kStaleArg);
  // The wrapper stayed with the runtime: still subscribed, argument intact.
  emit();
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(row().unsubscribe(master.get(), &arg), ZCE_OK);
  EXPECT_EQ(arg, &inbox);
  release_all();
}

// Three refusals from different places: a scripted connection error, a duplicate subscription and
// a handle whose interface lacks the event. In each the stub still owns the wrapper it made, as
// the runtime did not keep it.
TEST_P(EveryEvent, FailedSubscribeReturnsTheRuntimesStatus) {
  recorder.answer(ZC_CALL_SUBSCRIBE, ZCE_CLIENT_CONNERR);
  EXPECT_EQ(row().subscribe(master.get(), &inbox), ZCE_CLIENT_CONNERR);
  // Refused by the runtime itself: a second subscription to the same event.
  ASSERT_EQ(row().subscribe(master.get(), &inbox), ZCE_OK);
  EXPECT_EQ(row().subscribe(master.get(), &inbox), ZCE_SERVER_EXISTS);
  // An interface without the event.
  EXPECT_EQ(row().subscribe(instance.get(), &inbox), ZCE_CLIENT_NOTFOUND);
  void *arg = nullptr;
  EXPECT_EQ(row().unsubscribe(master.get(), &arg), ZCE_OK);
  // The refused attempts in between did not disturb the subscription that succeeded.
  EXPECT_EQ(arg, &inbox);
  // The wrappers of the refused subscriptions are freed (ASan would say).
}

// The event name becomes the test's suffix, so it has to be unique in the table and made of
// characters googletest accepts in a name.
INSTANTIATE_TEST_SUITE_P(Stubs, EveryEvent, ::testing::ValuesIn(kEvents),
                         [](const auto &test_case) { return std::string(test_case.param.event); });

// ---------------------------------------------------------------------------
// Particular cases
// ---------------------------------------------------------------------------
using Events = StubTest;

// Both parts are optional, so an addition with neither is still delivered, with two null pointers,
// and is not dropped as unconvertible.
TEST_F(Events, AdditionWithNeitherInstanceNorService) {
  Inbox inbox;
  ASSERT_EQ(qor_Master_subscribe_additions(master.get(), to_inbox<qor_Addition_t>, &inbox), ZCE_OK);
  ASSERT_EQ(server.emit(master_object, "additions", addition<Carried::nothing>()), 0);
  ASSERT_TRUE(inbox.wait_for(1));
  ASSERT_EQ(qor_Master_unsubscribe_additions(master.get(), nullptr), ZCE_OK);
  auto *record = static_cast<qor_Addition_t *>(inbox.deliveries()[0].record);
  EXPECT_EQ(record->sa_instance, nullptr);
  EXPECT_EQ(record->sa_service, nullptr);
  EXPECT_STREQ(record->sa_frmi, "svc:/svc:new");
  qor_Addition_free(record);
}

// A callback that ends its own subscription: the argument comes back inside
// the callback and no later event reaches it. A removal subscribed behind it
// marks when the later state change would have been delivered.
struct SelfEnding {
  zc_instance_t *master;
  // Starts as a failure, so the check for ZCE_OK also fails when the callback never ran.
  zc_err_t status = ZCE_CLIENT_SYSTEM;
  void *arg_back = nullptr;
  int calls = 0;
  // Receives the marker event only; state changes go to the callback's own fields.
  Inbox removals;
};

void end_own_subscription(zc_instance_t * /*handle*/, qor_StateChange_t *record,
                          struct timespec /*time*/, void *arg) {
  auto *self = static_cast<SelfEnding *>(arg);
  ++self->calls;
  // Runs on the delivery thread inside the very subscription it ends, so the stub must neither
  // wait for this callback to finish nor pull the wrapper away from the trampoline still using it.
  self->status = qor_Master_unsubscribe_statechange(self->master, &self->arg_back);
  // The record is the callback's own, so it is still valid after the subscription has ended.
  qor_StateChange_free(record);
}

TEST_F(Events, UnsubscribeFromInsideTheCallback) {
  SelfEnding self{master.get()};
  ASSERT_EQ(qor_Master_subscribe_statechange(master.get(), end_own_subscription, &self), ZCE_OK);
  ASSERT_EQ(qor_Master_subscribe_removals(master.get(), to_inbox<qor_Removal_t>, &self.removals),
            ZCE_OK);
  ASSERT_EQ(server.emit(master_object, "statechange", state_change(SQORS_ONLINE, "first")), 0);
  // Sent whether or not the first has been delivered yet. It must not reach the callback even if
  // it was already queued.
  ASSERT_EQ(server.emit(master_object, "statechange", state_change(SQORS_OFFLINE, "second")), 0);
  ASSERT_EQ(server.emit(master_object, "removals", removal("svc:/marker")), 0);
  ASSERT_TRUE(self.removals.wait_for(1));
  ASSERT_EQ(qor_Master_unsubscribe_removals(master.get(), nullptr), ZCE_OK);
  qor_Removal_free(static_cast<qor_Removal_t *>(self.removals.deliveries()[0].record));

  // These are plain fields written by the delivery thread. They can be read here because the
  // marker was pushed after them and wait_for takes the same mutex as that push.
  EXPECT_EQ(self.calls, 1);
  EXPECT_EQ(self.status, ZCE_OK);
  EXPECT_EQ(self.arg_back, &self);
}

// Many events in a row on one subscription, each a record of its own.
TEST_F(Events, ManyEventsInOrder) {
  Inbox inbox;
  ASSERT_EQ(qor_Master_subscribe_removals(master.get(), to_inbox<qor_Removal_t>, &inbox), ZCE_OK);
  constexpr int kCount = 50;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(server.emit(master_object, "removals", removal(tag(i).c_str())), 0);
  }
  // Waits for all 50 before unsubscribing, which would cut off those still on their way.
  ASSERT_TRUE(inbox.wait_for(kCount));
  ASSERT_EQ(qor_Master_unsubscribe_removals(master.get(), nullptr), ZCE_OK);
  const std::vector<Delivery> got = inbox.deliveries();
  ASSERT_EQ(got.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    auto *record = static_cast<qor_Removal_t *>(got[static_cast<size_t>(i)].record);
    // Each payload carries its number in the text, so position i must hold tag(i): no event lost,
    // doubled or out of order.
    EXPECT_STREQ(record->sr_fmri, tag(i).c_str());
    qor_Removal_free(record);
  }
}

// Unsubscribing on the caller's thread while events keep arriving: once
// unsubscribe has returned, the callback never runs again (the wrapper it
// would read is freed by then; ASan and TSan watch the trampoline).
struct Counting {
  // Atomic because the delivery thread counts while the test thread reads the counts and sets
  // `ended`.
  std::atomic<int> calls{0};
  std::atomic<bool> ended{false};
  std::atomic<int> after_end{0};
};

void count_removal(zc_instance_t * /*handle*/, qor_Removal_t *record, struct timespec /*time*/,
                   void *arg) {
  auto *counting = static_cast<Counting *>(arg);
  // `ended` is set only after unsubscribe has returned, so a run that finds it true started too
  // late.
  if (counting->ended.load()) ++counting->after_end;
  ++counting->calls;
  qor_Removal_free(record);
}

TEST_F(Events, UnsubscribeWhileEventsArrive) {
  Counting counting;
  ASSERT_EQ(qor_Master_subscribe_removals(master.get(), count_removal, &counting), ZCE_OK);
  std::atomic<bool> stop{false};
  std::thread emitter([&] {
    // Bounded, so the thread ends even if nobody sets `stop`; normally the flag stops it long
    // before 2000.
    for (int i = 0; i < 2000 && !stop.load(); ++i) {
      server.emit(master_object, "removals", removal("svc:/x"));
    }
  });
  while (counting.calls.load() < 5) std::this_thread::sleep_for(1ms);
  void *arg = nullptr;
  // At least five events have come through by now, so this cuts into a running stream and not an
  // idle subscription.
  ASSERT_EQ(qor_Master_unsubscribe_removals(master.get(), &arg), ZCE_OK);
  counting.ended = true;
  EXPECT_EQ(arg, &counting);
  // The emitter goes on for a while after the end, which gives a late callback the chance to show
  // itself.
  std::this_thread::sleep_for(20ms);
  stop = true;
  // Joined before the locals it uses go out of scope, and before the final count is read.
  emitter.join();
  EXPECT_EQ(counting.after_end.load(), 0);
}

}  // namespace
}  // namespace stub_test
