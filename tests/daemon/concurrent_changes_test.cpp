// Many clients of qord changing configuration at once, each on a connection
// of its own (their changes share commits): every change lands, with its
// own audit entry and its own event, in each instance's order; the changes
// that fail among them answer their own errors and cost the others nothing.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "daemon_process.hpp"
#include "history.hpp"
#include "manifests.hpp"

namespace {

using namespace std::chrono_literals;
using qortest::Conn;
using qortest::DaemonProcess;
using qortest::Instance;

constexpr int kWriters = 8;
constexpr int kRounds = 6;  // disable, enable, ...: each ends enabled

std::string writer_service(int w) {
  return "batch/w" + std::to_string(w);
}

// The states announced, by instance, in the order they arrived.
struct Announced {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::vector<qor_QORState_t>> states;
  int total = 0;
  static void on_change(zc_instance_t *, qor_StateChange_t *event, timespec, void *arg) {
    auto *self = static_cast<Announced *>(arg);
    {
      std::lock_guard lock(self->mu);
      const char *service = evx_name_get(event->ssc_source, "service");
      self->states[service ? service : ""].push_back(event->ssc_state);
      self->total++;
    }
    self->cv.notify_all();
    qor_StateChange_free(event);
  }
};

TEST(DaemonConcurrentChanges, EveryChangeLandsWithItsAuditEntryAndEventAndFailuresStayTheirOwn) {
  qortest::TempDir dir;
  DaemonProcess daemon(dir);
  Conn setup(daemon.address());
  ASSERT_EQ(setup.status, ZCE_OK);
  std::string manifest = "bundle = \"batch\"\n";
  for (int w = 0; w < kWriters; ++w)
    manifest += "[[service]]\nname = \"" + writer_service(w) +
                "\"\n[[service.instance]]\nname = \"default\"\nenabled = true\n";
  ASSERT_EQ(qormgr::import_manifest(*setup, manifest, "batch.toml").status, ZCE_OK);

  zc_instance_t *master = nullptr;
  ASSERT_EQ(qor_Master__zav_lookup(*setup, B_FALSE, &master, 0), ZCE_OK);
  Announced announced;
  ASSERT_EQ(qor_Master_subscribe_statechange(master, &Announced::on_change, &announced), ZCE_OK);

  // Every writer toggles its own instance for good; the odd ones also ask
  // for a restart of it while it is disabled, which is refused.
  std::vector<std::string> problems(kWriters);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      Conn conn(daemon.address());
      Instance instance(*conn, writer_service(w).c_str(), "default");
      for (int round = 0; round < kRounds && problems[w].empty(); ++round) {
        qor_QorError_t *error = nullptr;
        const bool disabling = round % 2 == 0;
        auto status = (disabling ? qor_Instance_disable : qor_Instance_enable)(instance.handle,
                                                                               B_FALSE, &error);
        qor_QorError_free(error);
        error = nullptr;
        if (status != ZCE_OK) problems[w] = "round " + std::to_string(round) + " failed";
        if (w % 2 == 1 && disabling) {
          status = qor_Instance_restart(instance.handle, &error);
          if (status != ZCE_SERVER_OBJECT || !error || error->sqe_error != SEC_BADSTATE)
            problems[w] = "restart of a disabled instance: status " + std::to_string(status);
          qor_QorError_free(error);
        }
      }
    });
  for (auto &thread : threads) thread.join();
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(problems[w], "") << writer_service(w);

  // Each instance announced each of its changes once, in its order.
  {
    std::unique_lock lock(announced.mu);
    announced.cv.wait_for(lock, 10s, [&] { return announced.total >= kWriters * kRounds; });
  }
  std::this_thread::sleep_for(50ms);  // anything beyond the expected would show now
  std::vector<qor_QORState_t> toggled;
  for (int round = 0; round < kRounds; ++round)
    toggled.push_back(round % 2 == 0 ? SQORS_DISABLED : SQORS_ONLINE);
  {
    std::lock_guard lock(announced.mu);
    for (int w = 0; w < kWriters; ++w)
      EXPECT_EQ(announced.states[writer_service(w)], toggled) << writer_service(w);
  }
  void *arg = nullptr;
  qor_Master_unsubscribe_statechange(master, &arg);
  zc_instance_rele(master);

  // One audit entry per change that landed, none for the refused restarts.
  auto history = qormgr::fetch_history(*setup, std::nullopt, std::nullopt);
  ASSERT_EQ(history.status, ZCE_OK);
  std::map<std::string, std::vector<std::string>> audited;
  for (const auto &entry : history.entries)
    if (entry.object.service.rfind("batch/", 0) == 0 && entry.operation != "import")
      audited[entry.object.service].push_back(entry.operation);
  std::vector<std::string> operations;
  for (int round = 0; round < kRounds; ++round)
    operations.push_back(round % 2 == 0 ? "disable" : "enable");
  for (int w = 0; w < kWriters; ++w)
    EXPECT_EQ(audited[writer_service(w)], operations) << writer_service(w);
}

}  // namespace
