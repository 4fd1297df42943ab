// Event subscription and delivery through the loopback transport.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zc_test_util.hpp"

using namespace zct;
using namespace std::chrono_literals;
using qor_test::CallRecorder;

namespace {

// Collects delivered events; the handler releases every payload.
struct Collector {
  // One handler call as seen on the delivery side. The handler fills it as an aggregate, so the
  // field order must match the initialiser there.
  struct Event {
    zc_instance_t *handle;
    struct timespec time;
    std::string label;
    std::thread::id thread;
    int calls_on_thread;  // handler calls on that thread so far, this one included
  };
  std::mutex mu;
  std::condition_variable cv;
  // Grows only under mu, and each push is followed by a notify, so wait_for can sleep on cv
  // instead of polling.
  std::vector<Event> events;

  // Runs on a delivery thread, not on the thread of the test. It looks for "label" first and falls
  // back to "text", which lets one handler serve both the "changed" events and the "noted" events
  // that flush sends.
  static void handler(zc_instance_t *h, struct timespec t, evx_data_t *payload, void *arg) {
    // Counts per thread, not per Collector: every Collector served by the same thread shares the
    // count, and it is never reset. Tests may therefore compare counts with each other, but can
    // expect exactly 1 only on a fresh thread.
    static thread_local int calls_on_thread = 0;
    ++calls_on_thread;
    auto *self = static_cast<Collector *>(arg);
    evx_data_t *l = evx_struct_get(payload, "label");
    if (l == nullptr) l = evx_struct_get(payload, "text");
    char *s = nullptr;
    // The text is copied into a std::string before s is freed. If the conversion fails the label
    // becomes "?", so the event is still counted and shows up as a wrong label instead of
    // vanishing.
    std::string label = evx_to_string(l, &s) == 0 ? s : "?";
    std::free(s);
    evx_data_free(payload);
    std::lock_guard<std::mutex> lock(self->mu);
    self->events.push_back(Event{h, t, label, std::this_thread::get_id(), calls_on_thread});
    self->cv.notify_all();
  }
  // Returns true as soon as at least n events are there, including those that came before the
  // call, and false on timeout. It doesn't rule out extra events, so a test that needs an exact
  // number must also check the size.
  bool wait_for(size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, timeout, [&] { return events.size() >= n; });
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mu);
    return events.size();
  }
};

class Events : public DerivedTest {
 protected:
  // Passes the payload on with release(), so the caller has nothing to free. The result is that of
  // the server's emit: 0 when accepted, also when nobody is subscribed.
  int emit(const char *label, struct timespec t = {0, 0}) {
    return srv().emit(obj_, "changed", status(label, &toy::e_Mood_CALM).release(), t);
  }
  // Every event emitted before this returns has been handled once a "noted"
  // event on a flush subscription arrives (one queue per connection).
  void flush(zc_instance_t *h) {
    // The collector lives on this stack frame, so the subscription has to end before flush
    // returns. The handle must belong to obj_, because that is where "noted" is emitted, and to
    // the connection whose queue is to be drained. The tested subscription may sit on a different
    // handle of that connection.
    Collector c;
    ASSERT_EQ(zc_subscribe(h, "noted", &Collector::handler, &c, nullptr), ZCE_OK);
    ASSERT_EQ(srv().emit(obj_, "noted", note("flush").release()), 0);
    EXPECT_TRUE(c.wait_for(1));
    void *arg = nullptr;
    EXPECT_EQ(zc_unsubscribe(h, "noted", &arg, nullptr), ZCE_OK);
    EXPECT_EQ(arg, &c);
  }
};

TEST_F(Events, DeliveredInOrderWithTimeAndHandle) {
  Collector c;
  ASSERT_EQ(zc_subscribe(h_.get(), "changed", &Collector::handler, &c, nullptr), ZCE_OK);
  constexpr int kN = 200;
  // Label and both time fields are derived from i, so a swap or a mixed-up time is visible: event
  // 7 has label "7", 1007 seconds and 7 nanoseconds.
  for (int i = 0; i < kN; i++) ASSERT_EQ(emit(std::to_string(i).c_str(), timespec{1000 + i, i}), 0);
  ASSERT_TRUE(c.wait_for(kN));
  std::lock_guard<std::mutex> lock(c.mu);
  // wait_for is content with 200 or more; this check excludes duplicates.
  ASSERT_EQ(c.events.size(), static_cast<size_t>(kN));
  for (int i = 0; i < kN; i++) {
    EXPECT_EQ(c.events[i].label, std::to_string(i));
    EXPECT_EQ(c.events[i].time.tv_sec, 1000 + i);
    EXPECT_EQ(c.events[i].time.tv_nsec, i);
    EXPECT_EQ(c.events[i].handle, h_.get());
    EXPECT_NE(c.events[i].thread, std::this_thread::get_id());  // the delivery thread
    // One delivery thread for all of them, or (alternative flavour) a fresh
    // thread for each.
    if (std::strcmp(zc_test_flavour(), "alt") == 0) {
      // A new thread starts its thread_local counter at zero, so its first call counts 1. The
      // counter is used because a thread id may be reused once its thread has ended, which makes
      // comparing ids inconclusive.
      EXPECT_EQ(c.events[i].calls_on_thread, 1);
    } else {
      EXPECT_EQ(c.events[i].thread, c.events[0].thread);
      // Compared with the first event and not with a fixed number: if event 0 was call 3 on its
      // thread, event 5 must be call 8. A gap would mean that some other handler call came in
      // between.
      EXPECT_EQ(c.events[i].calls_on_thread, c.events[0].calls_on_thread + i);
    }
  }
}

TEST_F(Events, UnsubscribeHandsTheArgumentBack) {
  Collector c;
  ASSERT_EQ(zc_subscribe(h_.get(), "changed", &Collector::handler, &c, nullptr), ZCE_OK);
  ASSERT_EQ(emit("one"), 0);
  ASSERT_TRUE(c.wait_for(1));
  void *arg = nullptr;
  ASSERT_EQ(zc_unsubscribe(h_.get(), "changed", &arg, nullptr), ZCE_OK);
  EXPECT_EQ(arg, &c);
  // Nothing subscribed any more.
  arg = &c;
  // The argument is preset to a non-null value, so the null check below proves that unsubscribe
  // wrote to it. Unsubscribing with no subscription is a success, not an error.
  EXPECT_EQ(zc_unsubscribe(h_.get(), "changed", &arg, nullptr), ZCE_OK);
  EXPECT_EQ(arg, nullptr);
  ASSERT_EQ(emit("two"), 0);
  // That "two" never arrives can only be checked once the queue has been drained; without the
  // flush the size could be read too early and the test would pass by luck.
  flush(h_.get());
  EXPECT_EQ(c.size(), 1u);
  // Subscribing again works.
  ASSERT_EQ(zc_subscribe(h_.get(), "changed", &Collector::handler, &c, nullptr), ZCE_OK);
  ASSERT_EQ(emit("three"), 0);
  // Two in total: "one" from the first subscription and "three" from this one.
  ASSERT_TRUE(c.wait_for(2));
  EXPECT_EQ(zc_unsubscribe(h_.get(), "changed", nullptr, nullptr), ZCE_OK);  // null out
}

TEST_F(Events, SubscribeRefusals) {
  Collector c;
  EXPECT_EQ(zc_subscribe(h_.get(), "nope", &Collector::handler, &c, nullptr), ZCE_CLIENT_NOTFOUND);
  EXPECT_EQ(zc_subscribe(h_.get(), "changed", nullptr, &c, nullptr), ZCE_CLIENT_MISMATCH);
  if (std::strcmp(zc_test_flavour(), "alt") == 0) {
    // The alternative flavour ignores the trailing parameter.
    ASSERT_EQ(zc_subscribe(h_.get(), "changed", &Collector::handler, &c, &c), ZCE_OK);
    // Must be undone here, or the plain subscribe after the branch would be refused as a
    // duplicate.
    ASSERT_EQ(zc_unsubscribe(h_.get(), "changed", nullptr, &c), ZCE_OK);
  } else {
    EXPECT_EQ(zc_subscribe(h_.get(), "changed", &Collector::handler, &c, &c), ZCE_CLIENT_MISMATCH);
  }
  ASSERT_EQ(zc_subscribe(h_.get(), "changed", &Collector::handler, &c, nullptr), ZCE_OK);
  Collector other;
  // A handle takes one subscription per event name. The second attempt fails even though its
  // argument differs, and it must not replace the argument already held.
  EXPECT_EQ(zc_subscribe(h_.get(), "changed", &Collector::handler, &other, nullptr),
            ZCE_SERVER_EXISTS);
  void *arg = nullptr;
  EXPECT_EQ(zc_unsubscribe(h_.get(), "nope", &arg, nullptr), ZCE_CLIENT_NOTFOUND);
  // The first subscription is intact and its argument is the first one.
  ASSERT_EQ(emit("x"), 0);
  ASSERT_TRUE(c.wait_for(1));
  EXPECT_EQ(zc_unsubscribe(h_.get(), "changed", &arg, nullptr), ZCE_OK);
  EXPECT_EQ(arg, &c);
  EXPECT_EQ(other.size(), 0u);
}

TEST_F(Events, TwoHandlesTwoConnections) {
  HandlePtr second = srv().lookup(&toy::iface_Base, {{"type", "Derived"}});
  zc_conn_t *c2 = nullptr;
  ASSERT_EQ(zc_connect_loopback(srv().server(), &c2), ZCE_OK);
  NamePtr name = qor_test::make_name(toy::kDomain, {{"type", "Derived"}});
  zc_instance_t *third = nullptr;
  ASSERT_EQ(zc_lookup(c2, name.get(), &toy::iface_Base, B_TRUE, &third), ZCE_OK);
  Collector a, b, d;
  ASSERT_EQ(zc_subscribe(h_.get(), "changed", &Collector::handler, &a, nullptr), ZCE_OK);
  // The limit of one subscription per event applies to the handle, not to the object or the
  // connection: this second handle to the same object is accepted alongside h_.
  ASSERT_EQ(zc_subscribe(second.get(), "changed", &Collector::handler, &b, nullptr), ZCE_OK);
  ASSERT_EQ(zc_subscribe(third, "changed", &Collector::handler, &d, nullptr), ZCE_OK);
  for (int i = 0; i < 10; i++) ASSERT_EQ(emit("e"), 0);
  EXPECT_TRUE(a.wait_for(10));
  EXPECT_TRUE(b.wait_for(10));
  EXPECT_TRUE(d.wait_for(10));
  EXPECT_EQ(b.events[0].handle, second.get());
  EXPECT_EQ(d.events[0].handle, third);
  EXPECT_NE(a.events[0].thread, d.events[0].thread);  // one delivery thread per connection
  void *arg;
  EXPECT_EQ(zc_unsubscribe(h_.get(), "changed", &arg, nullptr), ZCE_OK);
  EXPECT_EQ(zc_unsubscribe(second.get(), "changed", &arg, nullptr), ZCE_OK);
  // Closing drops the last subscription; its argument is not handed back.
  zc_close(c2);
  // The handle outlives its connection and still has to be released by its owner after the close.
  zc_instance_rele(third);
  ASSERT_EQ(emit("after"), 0);
  EXPECT_EQ(d.size(), 10u);
}

TEST_F(Events, UnsubscribeFromAnotherThreadWaitsForTheRunningHandler) {
  // Sets entered before the sleep and finished after it. An unsubscribe that didn't wait would
  // return within those 150 ms and find finished still false.
  struct Slow {
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
    static void handler(zc_instance_t *, struct timespec, evx_data_t *payload, void *arg) {
      auto *self = static_cast<Slow *>(arg);
      evx_data_free(payload);
      self->entered = true;
      std::this_thread::sleep_for(150ms);
      self->finished = true;
    }
  } slow;
  ASSERT_EQ(zc_subscribe(h_.get(), "changed", &Slow::handler, &slow, nullptr), ZCE_OK);
  ASSERT_EQ(emit("x"), 0);
  // The wait is bounded, so an event that never arrives fails the assertion below after 5 seconds
  // instead of hanging the test run.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (!slow.entered && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_TRUE(slow.entered);
  void *arg = nullptr;
  ASSERT_EQ(zc_unsubscribe(h_.get(), "changed", &arg, nullptr), ZCE_OK);
  EXPECT_TRUE(slow.finished);  // the handler had finished before unsubscribe returned
  EXPECT_EQ(arg, &slow);
}

TEST_F(Events, UnsubscribeFromInsideTheHandler) {
  // Unsubscribes from within its own call. Waiting for the running handler, as another thread
  // does, would here mean waiting for itself.
  struct Self {
    std::atomic<int> calls{0};
    std::atomic<int> status{-1};
    void *arg_back = nullptr;
    static void handler(zc_instance_t *h, struct timespec, evx_data_t *payload, void *arg) {
      auto *self = static_cast<Self *>(arg);
      evx_data_free(payload);
      self->calls++;
      void *back = nullptr;
      self->status = zc_unsubscribe(h, "changed", &back, nullptr);  // returns at once
      self->arg_back = back;
    }
  } self;
  ASSERT_EQ(zc_subscribe(h_.get(), "changed", &Self::handler, &self, nullptr), ZCE_OK);
  // Several of these may already be queued when the first handler call unsubscribes. They must be
  // discarded, so calls ends at 1 and not at 20.
  for (int i = 0; i < 20; i++) ASSERT_EQ(emit("x"), 0);
  flush(h_.get());
  EXPECT_EQ(self.calls.load(), 1);
  EXPECT_EQ(self.status.load(), ZCE_OK);
  // arg_back is a plain pointer, unlike its neighbours; it is read only after the flush, when the
  // handler that wrote it has finished.
  EXPECT_EQ(self.arg_back, &self);
  void *arg = &self;
  EXPECT_EQ(zc_unsubscribe(h_.get(), "changed", &arg, nullptr), ZCE_OK);
  EXPECT_EQ(arg, nullptr);
}

// The library frees its wrapper as soon as unsubscribe hands it back; under
// ASan a later handler call would be a use after free. The emitter runs all
// the time, so unsubscription races with delivery.
TEST_F(Events, NoHandlerCallAfterUnsubscribeStress) {
  struct Wrapper {
    std::atomic<int> calls{0};
    std::atomic<bool> dead{false};
  };
  // Static so that the lambda can use it without a capture; only a captureless lambda converts to
  // the plain function pointer that subscribe takes. Being static it survives a repeated run of
  // the test, hence the reset that follows.
  static std::atomic<int> violations{0};
  violations = 0;
  auto handler = [](zc_instance_t *, struct timespec, evx_data_t *payload, void *arg) {
    auto *w = static_cast<Wrapper *>(arg);
    evx_data_free(payload);
    // Checked at both ends of the call: the first check catches a call that starts after
    // unsubscribe returned, the second one that was still running at that moment.
    if (w->dead) violations++;
    w->calls++;
    if (w->dead) violations++;
  };
  std::atomic<bool> stop{false};
  std::thread emitter([&] {
    while (!stop) {
      emit("s");
      std::this_thread::yield();
    }
  });
  int delivered = 0;
  auto until = std::chrono::steady_clock::now() + 3s;
  int i = 0;
  // Stops at 2000 rounds or after 3 seconds, whichever comes first. The check for more than 50
  // rounds at the end keeps a very slow run from passing with next to no races tried.
  for (; i < 2000 && std::chrono::steady_clock::now() < until; i++) {
    auto *w = new Wrapper;
    ASSERT_EQ(zc_subscribe(h_.get(), "changed", handler, w, nullptr), ZCE_OK);
    // Every fourth round leaves time for deliveries to get going; the others unsubscribe
    // immediately, so both a busy and a barely started subscription are hit.
    if (i % 4 == 0) std::this_thread::sleep_for(100us);
    void *arg = nullptr;
    ASSERT_EQ(zc_unsubscribe(h_.get(), "changed", &arg, nullptr), ZCE_OK);
    ASSERT_EQ(arg, w);
    // Set only after unsubscribe has returned, the point from which no handler may touch the
    // wrapper, and before the delete, so that a late call can be counted.
    w->dead = true;
    delivered += w->calls.load();
    delete w;
  }
  stop = true;
  emitter.join();
  flush(h_.get());
  EXPECT_EQ(violations.load(), 0);
  EXPECT_GT(i, 50);
  // Recorded but not asserted, because the number depends on thread timing.
  RecordProperty("delivered", delivered);
}

TEST_F(Events, FailedSubscribeKeepsNoReference) {
  Collector c;
  // Withdrawn object: the server refuses.
  zs_object_t *gone = srv().publish(&toy::iface_Base, {{"type", "Gone"}});
  // The lookup has to come before the withdrawal: the test needs a valid handle whose object is
  // gone.
  HandlePtr hg = srv().lookup(&toy::iface_Base, {{"type", "Gone"}});
  ASSERT_TRUE(hg);
  srv().withdraw(gone);
  EXPECT_EQ(zc_subscribe(hg.get(), "changed", &Collector::handler, &c, nullptr),
            ZCE_SERVER_NOTFOUND);
  void *arg = &c;
  EXPECT_EQ(zc_unsubscribe(hg.get(), "changed", &arg, nullptr), ZCE_OK);
  EXPECT_EQ(arg, nullptr);
  // Answered by the observer: nothing kept either.
  {
    // The recorder lives only in this block, so it answers just the one subscribe. The calls after
    // it, including those in flush, need the real path.
    CallRecorder rec;
    rec.answer(ZC_CALL_SUBSCRIBE, ZCE_CLIENT_CONNERR);
    EXPECT_EQ(zc_subscribe(h_.get(), "changed", &Collector::handler, &c, nullptr),
              ZCE_CLIENT_CONNERR);
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].handler, &Collector::handler);
    EXPECT_EQ(rec[0].arg_in, &c);
    EXPECT_EQ(rec[0].reserved, nullptr);
  }
  arg = &c;
  EXPECT_EQ(zc_unsubscribe(h_.get(), "changed", &arg, nullptr), ZCE_OK);
  EXPECT_EQ(arg, nullptr);
  ASSERT_EQ(emit("x"), 0);
  flush(h_.get());
  EXPECT_EQ(c.size(), 0u);
  // A closed connection.
  zc_conn_t *c2 = nullptr;
  ASSERT_EQ(zc_connect_loopback(srv().server(), &c2), ZCE_OK);
  NamePtr name = qor_test::make_name(toy::kDomain, {{"type", "Derived"}});
  zc_instance_t *h2 = nullptr;
  ASSERT_EQ(zc_lookup(c2, name.get(), &toy::iface_Base, B_TRUE, &h2), ZCE_OK);
  zc_close(c2);
  EXPECT_EQ(zc_subscribe(h2, "changed", &Collector::handler, &c, nullptr), ZCE_CLIENT_CONNERR);
  zc_instance_rele(h2);
}

TEST_F(Events, ObserverSeesUnsubscribe) {
  Collector c;
  ASSERT_EQ(zc_subscribe(h_.get(), "changed", &Collector::handler, &c, nullptr), ZCE_OK);
  // Created after the subscribe, so the unsubscribe is the only call recorded.
  CallRecorder rec;
  void *arg = nullptr;
  ASSERT_EQ(zc_unsubscribe(h_.get(), "changed", &arg, nullptr), ZCE_OK);
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].kind, ZC_CALL_UNSUBSCRIBE);
  EXPECT_EQ(rec[0].member, "changed");
  EXPECT_EQ(rec[0].arg_out, &arg);
}

TEST_F(Events, UndecodablePayloadIsDropped) {
  // The server's descriptor lets the event carry a mood the client lacks.
  zs_object_t *skew = srv().publish(&toy::iface_BaseSkew, {{"type", "Skew"}});
  HandlePtr h = srv().lookup(&toy::iface_Base, {{"type", "Skew"}});
  ASSERT_TRUE(h);
  Collector c;
  ASSERT_EQ(zc_subscribe(h.get(), "changed", &Collector::handler, &c, nullptr), ZCE_OK);
  auto payload = [](const char *label, evx_data_t *mood) {
    evx_data_t *s = evx_data_new_struct(&toy::t_Status3);
    evx_struct_set(s, "label", evx_data_new_string(label));
    evx_struct_set(s, "mood", mood);
    return s;
  };
  // The server accepts both events since they fit its own descriptor; the mismatch shows only on
  // the client. Sending the bad one first proves that dropping it leaves the subscription working
  // for the good one.
  ASSERT_EQ(srv().emit(skew, "changed", payload("bad", &toy::e_Mood3_BORED)), 0);
  ASSERT_EQ(srv().emit(skew, "changed", payload("good", &toy::e_Mood3_CALM)), 0);
  ASSERT_TRUE(c.wait_for(1));
  flush(h_.get());
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c.events[0].label, "good");
  EXPECT_EQ(zc_unsubscribe(h.get(), "changed", nullptr, nullptr), ZCE_OK);
}

TEST_F(Events, WithdrawnObjectDeliversNothingMore) {
  zs_object_t *w = srv().publish(&toy::iface_Base, {{"type", "W"}});
  HandlePtr hw = srv().lookup(&toy::iface_Base, {{"type", "W"}});
  ASSERT_TRUE(hw);
  // Holds the delivery thread inside the handler until open is set, or for at most 5 seconds, so
  // that further events pile up behind it.
  struct Gate {
    std::atomic<int> calls{0};
    std::atomic<bool> entered{false}, open{false};
    static void handler(zc_instance_t *, struct timespec, evx_data_t *payload, void *arg) {
      auto *g = static_cast<Gate *>(arg);
      evx_data_free(payload);
      g->calls++;
      g->entered = true;
      auto until = std::chrono::steady_clock::now() + 5s;
      while (!g->open && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    }
  } gate;
  ASSERT_EQ(zc_subscribe(hw.get(), "changed", &Gate::handler, &gate, nullptr), ZCE_OK);
  ASSERT_EQ(srv().emit(w, "changed", status("1", &toy::e_Mood_CALM).release()), 0);
  auto until = std::chrono::steady_clock::now() + 5s;
  while (!gate.entered && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_TRUE(gate.entered);
  for (int i = 0; i < 5; i++)  // queued behind the running handler
    ASSERT_EQ(srv().emit(w, "changed", status("q", &toy::e_Mood_CALM).release()), 0);
  // Withdrawn while the gate is still shut, so the five queued events are certainly undelivered at
  // that point. Opening first would let some through, and calls could end anywhere from 1 to 6.
  srv().withdraw(w);
  gate.open = true;
  flush(h_.get());
  EXPECT_EQ(gate.calls.load(), 1);
  void *arg = nullptr;
  EXPECT_EQ(zc_unsubscribe(hw.get(), "changed", &arg, nullptr), ZCE_OK);  // still hands it back
  EXPECT_EQ(arg, &gate);
}

// A subscription keeps its handle usable after the caller released it; the
// connection's close ends both.
TEST_F(Events, SubscriptionOutlivesTheCallersHandle) {
  zc_conn_t *c2 = nullptr;
  ASSERT_EQ(zc_connect_loopback(srv().server(), &c2), ZCE_OK);
  NamePtr name = qor_test::make_name(toy::kDomain, {{"type", "Derived"}});
  zc_instance_t *h2 = nullptr;
  ASSERT_EQ(zc_lookup(c2, name.get(), &toy::iface_Base, B_TRUE, &h2), ZCE_OK);
  struct Seen {
    std::atomic<int> calls{0};
    std::atomic<bool> name_ok{false};
    static void handler(zc_instance_t *h, struct timespec, evx_data_t *payload, void *arg) {
      auto *self = static_cast<Seen *>(arg);
      evx_data_free(payload);
      // Stored before calls is raised, because the test polls calls and then reads name_ok.
      // Reading the name through h shows that the handle is still usable after its release.
      self->name_ok = std::string(evx_name_get(zc_instance_name(h), "type")) == "Derived";
      self->calls++;
    }
  } seen;
  ASSERT_EQ(zc_subscribe(h2, "changed", &Seen::handler, &seen, nullptr), ZCE_OK);
  zc_instance_rele(h2);
  ASSERT_EQ(emit("x"), 0);
  auto until = std::chrono::steady_clock::now() + 5s;
  while (seen.calls == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(seen.calls.load(), 1);
  EXPECT_TRUE(seen.name_ok);
  zc_close(c2);
}

TEST_F(Events, EmitRefusals) {
  EXPECT_EQ(srv().emit(obj_, "nope", status("x", &toy::e_Mood_CALM).release()), -1);
  // The event exists, but the payload is of the type that "noted" carries.
  EXPECT_EQ(srv().emit(obj_, "changed", note("wrong type").release()), -1);
  EXPECT_EQ(srv().emit(obj_, "changed", nullptr), -1);
  EXPECT_EQ(zs_emit(nullptr, "changed", status("x", &toy::e_Mood_CALM).release()), -1);
  // No subscriber: fine.
  EXPECT_EQ(emit("nobody"), 0);
}

TEST_F(Events, CloseWithPendingEventsAndFromAHandler) {
  for (int round = 0; round < 20; round++) {
    zc_conn_t *c2 = nullptr;
    ASSERT_EQ(zc_connect_loopback(srv().server(), &c2), ZCE_OK);
    NamePtr name = qor_test::make_name(toy::kDomain, {{"type", "Derived"}});
    zc_instance_t *h2 = nullptr;
    ASSERT_EQ(zc_lookup(c2, name.get(), &toy::iface_Base, B_TRUE, &h2), ZCE_OK);
    Collector c;
    ASSERT_EQ(zc_subscribe(h2, "changed", &Collector::handler, &c, nullptr), ZCE_OK);
    for (int i = 0; i < 50; i++) emit("p");
    zc_close(c2);  // pending events are dropped with the queue
    // Taken after zc_close has returned. From then on the count must stand still, and c goes out
    // of scope at the end of the round, so a later handler call would write to a dead object.
    size_t seen = c.size();
    emit("after");
    std::this_thread::sleep_for(1ms);
    EXPECT_EQ(c.size(), seen);
    zc_instance_rele(h2);
  }
  // zc_close from inside a handler on the delivery thread.
  struct Closer {
    zc_conn_t *conn;
    std::atomic<bool> done{false};
    static void handler(zc_instance_t *, struct timespec, evx_data_t *payload, void *arg) {
      auto *self = static_cast<Closer *>(arg);
      evx_data_free(payload);
      // The exchange lets only the first call close the connection; a further event would
      // otherwise close it twice.
      if (!self->done.exchange(true)) zc_close(self->conn);
    }
  };
  zc_conn_t *c3 = nullptr;
  ASSERT_EQ(zc_connect_loopback(srv().server(), &c3), ZCE_OK);
  NamePtr name = qor_test::make_name(toy::kDomain, {{"type", "Derived"}});
  zc_instance_t *h3 = nullptr;
  ASSERT_EQ(zc_lookup(c3, name.get(), &toy::iface_Base, B_TRUE, &h3), ZCE_OK);
  Closer closer{c3};
  ASSERT_EQ(zc_subscribe(h3, "changed", &Closer::handler, &closer, nullptr), ZCE_OK);
  emit("close");
  auto until = std::chrono::steady_clock::now() + 5s;
  while (!closer.done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(closer.done);
  zc_instance_rele(h3);  // the last reference; the detached thread holds its own
}

}  // namespace

namespace {

// An event filter that holds up the event labelled "slow" until opened.
struct SlowFilter {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;

  // Hands the context through unchanged and allocates nothing, so release has nothing to free. The
  // filter can thus cast its context straight back to SlowFilter.
  static void *capture(void *context) { return context; }
  static void release(void *, void *) {}
  static int filter(void *context, void *, zs_object_t *, const char *, const evx_data_t *payload) {
    auto *self = static_cast<SlowFilter *>(context);
    char *label = nullptr;
    // The label is compared only if the conversion succeeded; on failure the event counts as not
    // slow and passes at once.
    const bool slow =
        evx_to_string(evx_struct_get(const_cast<evx_data_t *>(payload), "label"), &label) == 0 &&
        std::strcmp(label, "slow") == 0;
    std::free(label);
    if (!slow) return 1;
    std::unique_lock<std::mutex> lock(self->mu);
    self->entered = true;
    self->cv.notify_all();
    // Gives up the mutex while waiting, which is what lets the test take it and set open. There is
    // no timeout, so the test must open the filter before it joins the emitting thread.
    self->cv.wait(lock, [self] { return self->open; });
    return 1;
  }
};

}  // namespace

// While the filter takes its time over one subscriber, the server goes on
// for everyone else: another object's subscription, events and unsubscribe.
TEST_F(Events, ASlowFilterHoldsUpNobodyElse) {
  SlowFilter slow;
  zs_server_set_event_filter(srv().server(), &SlowFilter::capture, &SlowFilter::release,
                             &SlowFilter::filter, &slow);
  Collector first;
  ASSERT_EQ(zc_subscribe(h_.get(), "changed", &Collector::handler, &first, nullptr), ZCE_OK);
  std::thread emitter([this] { EXPECT_EQ(emit("slow"), 0); });
  {
    std::unique_lock<std::mutex> lock(slow.mu);
    // Goes on only once the filter is really blocked; otherwise the work below might run before
    // there is anything to hold it up.
    ASSERT_TRUE(slow.cv.wait_for(lock, 5s, [&] { return slow.entered; }));
  }
  zs_object_t *other = srv().publish(&toy::iface_Base, {{"type", "Other"}});
  HandlePtr h_other = srv().lookup(&toy::iface_Base, {{"type", "Other"}});
  ASSERT_TRUE(h_other);
  Collector second;
  // Runs asynchronously so that a stalled server shows up as a timeout below and not as a hang of
  // the test itself.
  auto meanwhile = std::async(std::launch::async, [&] {
    if (zc_subscribe(h_other.get(), "changed", &Collector::handler, &second, nullptr) != ZCE_OK)
      return false;
    if (srv().emit(other, "changed", status("quick", &toy::e_Mood_CALM).release()) != 0)
      return false;
    if (!second.wait_for(1)) return false;
    void *arg = nullptr;
    return zc_unsubscribe(h_other.get(), "changed", &arg, nullptr) == ZCE_OK && arg == &second;
  });
  EXPECT_EQ(meanwhile.wait_for(2s), std::future_status::ready)
      << "one subscriber's filter held up the server";
  {
    // Must come before the join and the get, which both wait without limit: the emitter needs the
    // filter to return, and so would the other task if it had been held up.
    std::lock_guard<std::mutex> lock(slow.mu);
    slow.open = true;
  }
  slow.cv.notify_all();
  emitter.join();
  EXPECT_TRUE(meanwhile.get());
  EXPECT_TRUE(first.wait_for(1));
  void *arg = nullptr;
  EXPECT_EQ(zc_unsubscribe(h_.get(), "changed", &arg, nullptr), ZCE_OK);
  h_other.reset();
  // The server was given a pointer to slow, which lives on this stack frame, so the filter is
  // removed before the test returns.
  zs_server_set_event_filter(srv().server(), nullptr, nullptr, nullptr, nullptr);
}
