// A thousand supervised instances through qord, as its clients see them:
//   qord_supervision_bench BENCH_SERVICE [COUNT]      (BENCH_KILLS: kills, default 50)
// starts a qord of its own on a temporary directory (its own socket,
// repository, runtime and state directories), imports COUNT long-running
// services that run BENCH_SERVICE, and measures, from the events qord pushes
// and from qoradm:
//   - import until every instance is ONLINE in qord's events, and until
//     every instance's process runs (its pid file is there);
//   - a SIGKILLed service process back ONLINE in qord's state, p50 / p99;
//   - `qoradm list` of all instances;
//   - `qoradm disable` of all, until every instance is DISABLED and every
//     process gone;
//   - qord's memory per instance (RSS and PSS, against qord before the import).
// BENCH_PROFILE=DIR records qord with `perf record -g` during the kills and
// during the disable (DIR/kills.data, DIR/disable.data).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon_process.hpp"
#include "evx.h"
#include "qor_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Every state change qord pushes, by instance: its current state and how
// many times it became ONLINE.
struct States {
  std::mutex mu;
  std::condition_variable changed;
  std::map<std::string, qor_QORState_t> state;
  std::map<std::string, int> onlines;
  std::map<qor_QORState_t, int> count;  // instances in each state

  // Waits until `done` holds (checked under the lock); false after `limit`.
  template <typename Done>
  bool wait(Done done, std::chrono::seconds limit) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, limit, [&] { return done(); });
  }
};

void on_change(zc_instance_t *, qor_StateChange_t *event, struct timespec, void *arg) {
  auto *s = static_cast<States *>(arg);
  const char *service = event->ssc_source ? evx_name_get(event->ssc_source, "service") : nullptr;
  const char *instance = event->ssc_source ? evx_name_get(event->ssc_source, "instance") : nullptr;
  if (service && instance) {
    std::string fmri = std::string(service) + ":" + instance;
    std::lock_guard lock(s->mu);
    auto it = s->state.find(fmri);
    if (it != s->state.end()) s->count[it->second]--;
    s->state[fmri] = event->ssc_state;
    s->count[event->ssc_state]++;
    if (event->ssc_state == SQORS_ONLINE) s->onlines[fmri]++;
    if (const char *traced = std::getenv("BENCH_TRACE"); traced && fmri == traced)
      std::fprintf(stderr, "%.3f %s %d %s\n",
                   std::chrono::duration<double>(Clock::now().time_since_epoch()).count(),
                   fmri.c_str(), static_cast<int>(event->ssc_state),
                   event->ssc_reason ? event->ssc_reason : "");
  }
  s->changed.notify_all();
  qor_StateChange_free(event);
}

// Kilobytes of `field` in a /proc file of qord ("VmRSS:" in status, "Pss:"
// in smaps_rollup).
long kilobytes(int pid, const char *file, const std::string &field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string name;
  long value = 0;
  while (in >> name) {
    if (name == field && in >> value) return value;
    in.ignore(1 << 12, '\n');
  }
  return 0;
}

// `perf record -g` of qord until the returned child is sent SIGINT, when
// BENCH_PROFILE names a directory; else nothing.
qortest::Child profile(int pid, const std::string &phase) {
  const char *dir = std::getenv("BENCH_PROFILE");
  if (!dir) return {};
  auto child = qortest::spawn({"/usr/bin/perf", "record", "-q", "-g", "-p", std::to_string(pid),
                               "-o", std::string(dir) + "/" + phase + ".data"},
                              {});
  std::this_thread::sleep_for(300ms);  // attached
  return child;
}

void end_profile(qortest::Child &child) {
  if (child.pid <= 0) return;
  kill(child.pid, SIGINT);
  qortest::finish(child, 30);  // perf exits non-zero when interrupted
}

pid_t read_pid(const std::string &path) {
  std::ifstream in(path);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

std::string manifest(int count, const std::string &service, const std::string &pids) {
  std::string out = "bundle = \"bench\"\n";
  for (int k = 0; k < count; ++k) {
    auto prop = [](const std::string &name, const std::string &type, const std::string &values) {
      return "[[service.pg.property]]\nname = \"" + name + "\"\ntype = \"" + type +
             "\"\nvalues = [" + values + "]\n";
    };
    out +=
        "[[service]]\nname = \"bench/s" + std::to_string(k) +
        "\"\n[[service.pg]]\nname = \"run\"\ntype = \"application\"\n" +
        prop("exec", "astring", "\"" + service + "\", \"" + pids + "/" + std::to_string(k) + "\"") +
        prop("restart_delay", "count", "\"0\"") + prop("restart_burst", "count", "\"1000000\"") +
        "[[service.instance]]\nname = \"default\"\nenabled = true\n";
  }
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: qord_supervision_bench BENCH_SERVICE [COUNT]\n");
    return 2;
  }
  const std::string service = argv[1];
  const int count = argc > 2 ? std::atoi(argv[2]) : 1000;
  const char *kills_env = std::getenv("BENCH_KILLS");
  const int kills = kills_env ? std::atoi(kills_env) : 50;

  qortest::TempDir dir;
  // Children (qord, qoradm) see only this directory's state.
  for (const char *name : {"XDG_RUNTIME_DIR", "XDG_STATE_HOME", "HOME"})
    setenv(name, dir.path().c_str(), 1);
  const std::string pids = dir.file("pids");
  std::filesystem::create_directories(pids);
  std::ofstream(dir.file("site.toml")) << manifest(count, service, pids);

  qortest::DaemonProcess daemon(dir);
  if (!daemon.running()) {
    std::fprintf(stderr, "qord did not start: %s\n", daemon.log_text().c_str());
    return 1;
  }
  auto qoradm = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {QORADM_PATH, "--connect", daemon.address()});
    return qortest::run(args, {{"LC_ALL", "C"}, {"NO_COLOR", "1"}}, 120);
  };
  const long rss_before = kilobytes(daemon.pid(), "status", "VmRSS:");
  const long pss_before = kilobytes(daemon.pid(), "smaps_rollup", "Pss:");

  qortest::Conn conn(daemon.address());
  zc_instance_t *master = nullptr;
  States states;
  if (conn.status != ZCE_OK || qor_Master__zav_lookup(conn.conn, B_FALSE, &master, 0) != ZCE_OK ||
      qor_Master_subscribe_statechange(master, &on_change, &states) != ZCE_OK) {
    std::fprintf(stderr, "cannot subscribe to qord's events\n");
    return 1;
  }
  auto online = [&] { return states.count[SQORS_ONLINE]; };

  // ---- start ----
  const auto import_start = Clock::now();
  auto imported = qoradm({"import", dir.file("site.toml")});
  const double import_ms = ms_since(import_start);
  if (imported.status != 0) {
    std::fprintf(stderr, "import failed: %s\n", imported.err.c_str());
    return 1;
  }
  bool all_online = states.wait(
      [&] {
        int n = 0;
        for (int k = 0; k < count; ++k) {
          auto it = states.state.find("bench/s" + std::to_string(k) + ":default");
          n += it != states.state.end() && it->second == SQORS_ONLINE;
        }
        return n == count;
      },
      120s);
  const double online_ms = ms_since(import_start);
  if (!all_online) {
    std::fprintf(stderr, "not all online after 120 s: %d\n", online());
    return 1;
  }
  for (int k = 0; k < count; ++k)
    while (read_pid(pids + "/" + std::to_string(k)) <= 0 && ms_since(import_start) < 120000)
      std::this_thread::sleep_for(1ms);
  const double running_ms = ms_since(import_start);
  std::this_thread::sleep_for(500ms);  // the last events' work settles
  const long rss_after = kilobytes(daemon.pid(), "status", "VmRSS:");
  const long pss_after = kilobytes(daemon.pid(), "smaps_rollup", "Pss:");

  // ---- a killed process back ONLINE ----
  auto profiler = profile(daemon.pid(), "kills");
  std::vector<double> back;
  for (int k = 0; k < kills; ++k) {
    const int which = (k * 7919) % count;
    const std::string fmri = "bench/s" + std::to_string(which) + ":default";
    const pid_t pid = read_pid(pids + "/" + std::to_string(which));
    int before;
    {
      std::lock_guard lock(states.mu);
      before = states.onlines[fmri];
    }
    const auto killed = Clock::now();
    if (pid <= 0 || kill(pid, SIGKILL) != 0) continue;
    if (!states.wait([&] { return states.onlines[fmri] > before; }, 10s)) {
      std::fprintf(stderr, "%s not back ONLINE within 10 s\n", fmri.c_str());
      continue;
    }
    back.push_back(ms_since(killed));
    std::this_thread::sleep_for(20ms);
  }
  end_profile(profiler);

  // ---- list ----
  std::vector<double> lists;
  std::size_t lines = 0;
  for (int k = 0; k < 5; ++k) {
    const auto asked = Clock::now();
    auto listed = qoradm({"list"});
    lists.push_back(ms_since(asked));
    lines = static_cast<std::size_t>(std::count(listed.out.begin(), listed.out.end(), '\n'));
  }

  // ---- disable all ----
  std::vector<pid_t> processes;
  for (int k = 0; k < count; ++k) processes.push_back(read_pid(pids + "/" + std::to_string(k)));
  profiler = profile(daemon.pid(), "disable");
  const auto disable_start = Clock::now();
  auto disabled = qoradm({"disable", "--force", "bench/*:default"});
  const double disable_answer_ms = ms_since(disable_start);
  bool all_disabled = states.wait([&] { return states.count[SQORS_DISABLED] >= count; }, 120s);
  for (pid_t pid : processes)
    while (pid > 0 && kill(pid, 0) == 0 && ms_since(disable_start) < 120000)
      std::this_thread::sleep_for(1ms);
  const double disable_ms = ms_since(disable_start);
  end_profile(profiler);

  void *arg = nullptr;
  qor_Master_unsubscribe_statechange(master, &arg);
  zc_instance_rele(master);
  daemon.stop();

  std::printf("qord with %d supervised instances (%d kills)\n", count, kills);
  std::printf("  import until all ONLINE (events)   %9.0f ms  (import answered after %.0f ms)\n",
              online_ms, import_ms);
  std::printf("  import until every process runs    %9.0f ms\n", running_ms);
  std::printf("  killed process back ONLINE         p50 %.1f ms / p99 %.1f ms (%zu measured)\n",
              percentile(back, 0.5), percentile(back, 0.99), back.size());
  std::printf("  qoradm list of all (%zu lines)      %9.1f ms  (median of 5)\n", lines,
              percentile(lists, 0.5));
  std::printf("  disable of all until all DISABLED  %9.0f ms  (qoradm answered after %.0f ms%s)\n",
              disable_ms, disable_answer_ms,
              disabled.status == 0 && all_disabled ? "" : ", NOT ALL DISABLED");
  std::printf("  qord memory per instance           RSS %.1f kB, PSS %.1f kB\n",
              static_cast<double>(rss_after - rss_before) / count,
              static_cast<double>(pss_after - pss_before) / count);
  return all_disabled ? 0 : 1;
}
