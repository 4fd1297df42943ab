// Benchmarks of the socket transport and the qord daemon, each against its
// floor measured in the same run:
//   - a small call (qor_Instance_get_state) over the daemon's socket against
//     a bare ping-pong of the same bytes with a child process over a socket
//     pair;
//   - qor_Entity_readProperties of 100 / 10k / 100k records over the socket
//     against the loopback transport to a manager in this process, on the
//     same repository;
//   - event latency from the commit in the daemon to the callback here
//     (p50, p99);
//   - 64 connections with two threads each (pipelined calls): throughput,
//     p99 latency, and the daemon's memory per idle connection;
//   - `qoradm show` at 100 / 2k / 16k objects, embedded and against the daemon;
//   - importing a manifest of 100 / 1000 new services, each with an instance
//     and four properties, through the daemon against the loopback
//     transport to a manager in this process.
// The daemons run on repositories seeded from generated manifests in a
// temporary directory, built once per run.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_process.hpp"
#include "manager.hpp"
#include "manifests.hpp"
#include "qor_client.h"
#include "zavclient.h"
#include "zavserver.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ns_since(Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Runs a program to its end, quietly; its exit status.
int run_quiet(const std::vector<std::string> &argv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// A manifest of `services` services with one instance each, and one service
// "bench/props" whose property group "data" holds `properties` properties of
// four values.
std::string manifest(int services, int properties) {
  std::string text = "bundle = \"bench\"\n";
  for (int k = 0; k < services; ++k)
    text += "[[service]]\nname = \"bench/s" + std::to_string(k) +
            "\"\n[[service.instance]]\nname = \"default\"\nenabled = true\n";
  if (properties > 0) {
    text +=
        "[[service]]\nname = \"bench/props\"\n[[service.pg]]\nname = \"data\"\n"
        "type = \"application\"\n";
    for (int k = 0; k < properties; ++k)
      text += "[[service.pg.property]]\nname = \"p" + std::to_string(k) +
              "\"\ntype = \"astring\"\nvalues = [\"alpha\", \"beta\", \"gamma\", \"delta\"]\n";
  }
  return text;
}

// A repository seeded from a manifest and a daemon serving it (the test
// suite's DaemonProcess, in a temporary directory of its own).
class Site {
 public:
  Site(int services, int properties) {
    std::ofstream(dir_.file("manifest.toml")) << manifest(services, properties);
    run_quiet({QORADM_PATH, "--repository", repository(), "--manifest", dir_.file("manifest.toml"),
               "list"});
    // Every client of the benchmark runs as one user.
    daemon_.emplace(dir_, "[limits]\nconnections_per_uid = 4096\nrequests_per_uid = 4096\n");
  }
  std::string repository() const { return dir_.file("repository.db"); }
  // Another repository seeded from the same manifest, for a manager of this
  // process to own alone.
  std::string own_copy() const {
    const auto copy = dir_.file("own-copy.db");
    if (!fs::exists(copy))
      run_quiet(
          {QORADM_PATH, "--repository", copy, "--manifest", dir_.file("manifest.toml"), "list"});
    return copy;
  }
  std::string address() const { return daemon_->address(); }
  pid_t daemon() const { return daemon_->pid(); }

 private:
  qortest::TempDir dir_;
  std::optional<qortest::DaemonProcess> daemon_;
};

Site &site(const std::string &name, int services, int properties) {
  static std::map<std::string, std::unique_ptr<Site>> sites;
  auto &slot = sites[name];
  if (!slot) slot = std::make_unique<Site>(services, properties);
  return *slot;
}

Site &small_site() {
  return site("small", 4, 0);
}

struct Conn {
  zc_conn_t *conn = nullptr;
  explicit Conn(const std::string &address, int timeout_ms = 0) {
    if (zc_connect_timeout(address.c_str(), timeout_ms, &conn) != ZCE_OK) conn = nullptr;
  }
  explicit Conn(zs_server_t *server) {
    if (zc_connect_loopback(server, &conn) != ZCE_OK) conn = nullptr;
  }
  ~Conn() { zc_close(conn); }
};

zc_instance_t *instance(zc_conn_t *conn, const char *service) {
  zc_instance_t *handle = nullptr;
  qor_Instance__zav_lookup(conn, B_FALSE, &handle, 2, "service", service, "instance", "default");
  return handle;
}

// ---- a small call against a bare ping-pong --------------------------------

// Sizes of a get_state request and its answer on the wire: header (9), object
// (8), the attribute "state" (4 + 6); header, status (4), the enumeration slot
// (1 + 4).
constexpr std::size_t kRequestBytes = 27;
constexpr std::size_t kAnswerBytes = 18;

bool read_n(int fd, char *p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Also through the loopback transport to a manager in this process on the
// same repository: what the call costs without any transport (the manager
// reads the state from the repository), so that the transport's own share
// (socket - loopback) can be set against the ping-pong.
void BM_SmallCall_SocketVsPingPong(benchmark::State &state) {
  Site &s = small_site();
  Conn conn(s.address());
  zc_instance_t *handle = instance(conn.conn, "bench/s0");
  auto manager = qormgr::Manager::open(s.repository());
  Conn loop_conn(manager->server());
  zc_instance_t *loop_handle = instance(loop_conn.conn, "bench/s0");
  int pair[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
  const pid_t echo = ::fork();
  if (echo == 0) {
    ::close(pair[0]);
    char buffer[64] = {};
    while (read_n(pair[1], buffer, kRequestBytes))
      if (::write(pair[1], buffer, kAnswerBytes) != static_cast<ssize_t>(kAnswerBytes)) break;
    ::_exit(0);
  }
  ::close(pair[1]);
  double call_ns = 0, pingpong_ns = 0, loop_ns = 0;
  long rounds = 0;
  char buffer[64] = {};
  auto calls = [&](zc_instance_t *h) {
    for (int k = 0; k < 16; ++k) {
      qor_QORState_t st;
      qor_QorError_t *error = nullptr;
      if (qor_Instance_get_state(h, &st, &error) != ZCE_OK) state.SkipWithError("call failed");
      qor_QorError_free(error);
    }
  };
  for (auto _ : state) {
    auto start = Clock::now();
    calls(handle);
    call_ns += ns_since(start);
    start = Clock::now();
    calls(loop_handle);
    loop_ns += ns_since(start);
    start = Clock::now();
    for (int k = 0; k < 16; ++k) {
      (void)!::write(pair[0], buffer, kRequestBytes);
      read_n(pair[0], buffer, kAnswerBytes);
    }
    pingpong_ns += ns_since(start);
    rounds += 16;
  }
  ::close(pair[0]);
  ::waitpid(echo, nullptr, 0);
  zc_instance_rele(handle);
  zc_instance_rele(loop_handle);
  state.counters["call_ns"] = call_ns / static_cast<double>(rounds);
  state.counters["loopback_ns"] = loop_ns / static_cast<double>(rounds);
  state.counters["pingpong_ns"] = pingpong_ns / static_cast<double>(rounds);
  state.counters["ratio"] = call_ns / pingpong_ns;
  state.counters["transport_ratio"] = (call_ns - loop_ns) / pingpong_ns;
}
BENCHMARK(BM_SmallCall_SocketVsPingPong)->UseRealTime();

// ---- readProperties over the socket against loopback ------------------------

void BM_ReadProperties_SocketVsLoopback(benchmark::State &state) {
  const int records = static_cast<int>(state.range(0));
  Site &s = site("props" + std::to_string(records), 1, records);
  // The same content, once through the daemon and once through a manager in
  // this process that owns a copy alone and so answers from memory, as qord
  // does (an embedded manager reads the entity from the file on every call).
  auto manager = qormgr::Manager::open(s.own_copy());
  manager->set_sole_owner();
  Conn socket_conn(s.address(), 600000);  // the manager takes long over 100k records
  Conn loop_conn(manager->server());
  zc_instance_t *over_socket = nullptr, *over_loopback = nullptr;
  qor_Service__zav_lookup(socket_conn.conn, B_FALSE, &over_socket, 1, "service", "bench/props");
  qor_Service__zav_lookup(loop_conn.conn, B_FALSE, &over_loopback, 1, "service", "bench/props");
  const char *groups[] = {"data"};
  auto read = [&](zc_instance_t *handle) {
    qor_Property_t *props = nullptr;
    int count = 0;
    qor_QorError_t *error = nullptr;
    if (qor_Entity_readProperties(handle, groups, 1, &props, &count, &error) != ZCE_OK ||
        count != records)
      state.SkipWithError("readProperties failed");
    qor_Property_array_free(props, count);
    qor_QorError_free(error);
  };
  // What the servers keep of a group is made by its first read: timed are
  // the reads after it.
  read(over_socket);
  read(over_loopback);
  double socket_ns = 0, loop_ns = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    read(over_socket);
    socket_ns += ns_since(start);
    start = Clock::now();
    read(over_loopback);
    loop_ns += ns_since(start);
  }
  zc_instance_rele(over_socket);
  zc_instance_rele(over_loopback);
  const auto n = static_cast<double>(state.iterations());
  state.counters["socket_ms"] = socket_ns / n / 1e6;
  state.counters["loopback_ms"] = loop_ns / n / 1e6;
  state.counters["ratio"] = socket_ns / loop_ns;
}
BENCHMARK(BM_ReadProperties_SocketVsLoopback)
    ->Arg(100)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- event latency ----------------------------------------------------------------

// The repository stamps a change when the action starts, before its
// transaction commits (with its fsyncs), so the stamp is no commit time.
// What is measured instead: from sending the change to the callback, and to
// the change's own answer. The daemon emits right after the commit and
// before it answers, so the callback's lead over the answer is the push.
struct Latencies {
  std::mutex mu;
  std::condition_variable cv;
  Clock::time_point sent;
  std::vector<double> to_callback, to_answer, callback_after_answer;
  Clock::time_point last_callback;
  long seen = 0;
};

void on_change(zc_instance_t *, qor_StateChange_t *event, struct timespec, void *arg) {
  const auto now = Clock::now();
  auto *l = static_cast<Latencies *>(arg);
  {
    std::lock_guard lock(l->mu);
    l->to_callback.push_back(std::chrono::duration<double, std::nano>(now - l->sent).count());
    l->last_callback = now;
    l->seen++;
  }
  l->cv.notify_all();
  qor_StateChange_free(event);
}

// Argument 0: configuration changes (enable and disable for good, one fsync
// each); 1: running-state changes (temporary enable and disable, none).
void event_latency(benchmark::State &state, Site &s, bool running_state) {
  Conn watcher(s.address()), actor(s.address());
  zc_instance_t *master = nullptr;
  qor_Master__zav_lookup(watcher.conn, B_FALSE, &master, 0);
  Latencies latencies;
  qor_Master_subscribe_statechange(master, &on_change, &latencies);
  zc_instance_t *target = instance(actor.conn, "bench/s1");
  bool enable = false;
  for (auto _ : state) {
    long before;
    {
      std::lock_guard lock(latencies.mu);
      before = latencies.seen;
    }
    qor_QorError_t *error = nullptr;
    {
      std::lock_guard lock(latencies.mu);
      latencies.sent = Clock::now();
    }
    (enable ? qor_Instance_enable : qor_Instance_disable)(target, running_state ? B_TRUE : B_FALSE,
                                                          &error);
    const auto answered = Clock::now();
    qor_QorError_free(error);
    enable = !enable;
    std::unique_lock lock(latencies.mu);
    latencies.cv.wait_for(lock, std::chrono::seconds(2), [&] { return latencies.seen > before; });
    latencies.to_answer.push_back(
        std::chrono::duration<double, std::nano>(answered - latencies.sent).count());
    latencies.callback_after_answer.push_back(
        std::chrono::duration<double, std::nano>(latencies.last_callback - answered).count());
  }
  void *arg;
  qor_Master_unsubscribe_statechange(master, &arg);
  zc_instance_rele(master);
  zc_instance_rele(target);
  state.counters["callback_p50_us"] = percentile(latencies.to_callback, 0.50) / 1e3;
  state.counters["callback_p99_us"] = percentile(latencies.to_callback, 0.99) / 1e3;
  state.counters["answer_p50_us"] = percentile(latencies.to_answer, 0.50) / 1e3;
  state.counters["after_answer_p50_us"] = percentile(latencies.callback_after_answer, 0.50) / 1e3;
  state.counters["after_answer_p99_us"] = percentile(latencies.callback_after_answer, 0.99) / 1e3;
  state.SetLabel(running_state ? "running state" : "configuration");
}

void BM_EventLatency_CommitToCallback(benchmark::State &state) {
  event_latency(state, small_site(), state.range(0) != 0);
}
BENCHMARK(BM_EventLatency_CommitToCallback)->Arg(0)->Arg(1)->Iterations(2000)->UseRealTime();

// ---- many connections ----------------------------------------------------------------

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

void BM_ManyConnections_Pipelined(benchmark::State &state) {
  Site &s = small_site();
  constexpr int kConnections = 64, kThreadsPerConnection = 2, kCalls = 500;
  double calls = 0, seconds = 0;
  std::vector<double> all;
  for (auto _ : state) {
    std::vector<std::unique_ptr<Conn>> conns;
    for (int c = 0; c < kConnections; ++c) conns.push_back(std::make_unique<Conn>(s.address()));
    std::mutex mu;
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (int c = 0; c < kConnections; ++c)
      for (int t = 0; t < kThreadsPerConnection; ++t)
        threads.emplace_back([&, c] {
          zc_instance_t *handle = instance(conns[c]->conn, "bench/s2");
          std::vector<double> mine;
          mine.reserve(kCalls);
          while (!go.load()) std::this_thread::yield();
          for (int k = 0; k < kCalls; ++k) {
            const auto start = Clock::now();
            qor_QORState_t st;
            qor_QorError_t *error = nullptr;
            qor_Instance_get_state(handle, &st, &error);
            qor_QorError_free(error);
            mine.push_back(ns_since(start));
          }
          zc_instance_rele(handle);
          std::lock_guard lock(mu);
          all.insert(all.end(), mine.begin(), mine.end());
        });
    const auto start = Clock::now();
    go = true;
    for (auto &thread : threads) thread.join();
    seconds += ns_since(start) / 1e9;
    calls += kConnections * kThreadsPerConnection * kCalls;
  }
  state.counters["calls_per_s"] = calls / seconds;
  state.counters["p99_us"] = percentile(all, 0.99) / 1e3;

  // Memory per idle connection: 1000 connections that only sit there.
  const long before = rss_kib(s.daemon());
  std::vector<std::unique_ptr<Conn>> idle;
  for (int k = 0; k < 1000; ++k) idle.push_back(std::make_unique<Conn>(s.address()));
  {
    // Each is accepted and has its session once it answered a call.
    zc_instance_t *handle = instance(idle.back()->conn, "bench/s3");
    zc_instance_rele(handle);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  state.counters["idle_conn_bytes"] =
      static_cast<double>(rss_kib(s.daemon()) - before) * 1024.0 / 1000.0;
}
BENCHMARK(BM_ManyConnections_Pipelined)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- calls/s by the number of clients ----------------------------------------------

// `clients` threads, each with a handle on a connection of its own to the
// instance `instance_of(c)` names, released together; each makes `calls`
// calls of `call(handle, k)`, timed one by one. The time of every call (into
// `all` where given), the wall time of the whole, and how many calls failed.
struct ClientRound {
  double seconds = 0;
  long failed = 0;
};
template <class InstanceOf, class Call>
ClientRound run_clients(Site &s, int clients, int calls, InstanceOf &&instance_of, Call &&call,
                        std::vector<double> *all) {
  std::vector<std::unique_ptr<Conn>> conns;
  std::vector<zc_instance_t *> handles;
  for (int c = 0; c < clients; ++c) {
    conns.push_back(std::make_unique<Conn>(s.address()));
    handles.push_back(instance(conns.back()->conn, instance_of(c).c_str()));
  }
  std::mutex mu;
  std::atomic<bool> go{false};
  std::atomic<long> failed{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      std::vector<double> mine;
      mine.reserve(static_cast<std::size_t>(calls));
      while (!go.load()) std::this_thread::yield();
      for (int k = 0; k < calls; ++k) {
        const auto start = Clock::now();
        if (!call(handles[static_cast<std::size_t>(c)], k)) ++failed;
        mine.push_back(ns_since(start));
      }
      std::lock_guard lock(mu);
      if (all) all->insert(all->end(), mine.begin(), mine.end());
    });
  const auto start = Clock::now();
  go = true;
  for (auto &thread : threads) thread.join();
  ClientRound round{ns_since(start) / 1e9, failed.load()};
  for (auto *handle : handles) zc_instance_rele(handle);
  return round;
}

// `clients` clients, each on a connection of its own, call get_state as fast
// as they can: calls/s over all, each call's p50 and p99.
void BM_GetState_Clients(benchmark::State &state) {
  Site &s = small_site();
  const int clients = static_cast<int>(state.range(0));
  const int calls = std::max(200, 40000 / clients);
  double total = 0, seconds = 0;
  std::vector<double> all;
  for (auto _ : state) {
    const auto round = run_clients(
        s, clients, calls, [](int) { return std::string("bench/s2"); },
        [](zc_instance_t *handle, int) {
          qor_QORState_t st;
          qor_QorError_t *error = nullptr;
          const bool ok = qor_Instance_get_state(handle, &st, &error) == ZCE_OK;
          qor_QorError_free(error);
          return ok;
        },
        &all);
    seconds += round.seconds;
    total += static_cast<double>(clients) * calls;
  }
  state.counters["calls_per_s"] = total / seconds;
  state.counters["p50_us"] = percentile(all, 0.50) / 1e3;
  state.counters["p99_us"] = percentile(all, 0.99) / 1e3;
}
BENCHMARK(BM_GetState_Clients)
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->Arg(256)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- qoradm show ----------------------------------------------------------------------

// A repository of `objects` objects (services with an instance each) that
// no daemon serves, for the embedded tool: qoradm refuses a file a daemon
// holds.
std::string unserved_repository(int objects) {
  static std::map<int, std::unique_ptr<qortest::TempDir>> dirs;
  auto &dir = dirs[objects];
  if (!dir) {
    dir = std::make_unique<qortest::TempDir>();
    std::ofstream(dir->file("manifest.toml")) << manifest(objects / 2, 0);
    run_quiet({QORADM_PATH, "--repository", dir->file("repository.db"), "--manifest",
               dir->file("manifest.toml"), "list"});
  }
  return dir->file("repository.db");
}

void BM_QoradmShow(benchmark::State &state) {
  const int objects = static_cast<int>(state.range(0));
  const bool daemon = state.range(1) != 0;
  std::vector<std::string> argv{QORADM_PATH};
  if (daemon)
    argv.insert(argv.end(),
                {"--connect", site("show" + std::to_string(objects), objects / 2, 0).address()});
  else
    argv.insert(argv.end(), {"--repository", unserved_repository(objects)});
  argv.insert(argv.end(), {"show", "bench/s0:default"});
  for (auto _ : state)
    if (run_quiet(argv) != 0) state.SkipWithError("qoradm show failed");
  state.SetLabel(daemon ? "daemon" : "embedded");
}
BENCHMARK(BM_QoradmShow)
    ->ArgsProduct({{100, 2000, 16000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- importing a manifest ---------------------------------------------------------

// `services` new services under bench/ROUND/, each with an instance and a
// property group of four properties.
std::string import_manifest_text(int round, int services) {
  std::string text = "bundle = \"bench\"\n";
  for (int k = 0; k < services; ++k) {
    text += "[[service]]\nname = \"bench/r" + std::to_string(round) + "/s" + std::to_string(k) +
            "\"\n[[service.pg]]\nname = \"config\"\n";
    for (int p = 0; p < 4; ++p)
      text += "[[service.pg.property]]\nname = \"p" + std::to_string(p) +
              "\"\ntype = \"astring\"\nvalues = [\"value\"]\n";
    text += "[[service.instance]]\nname = \"default\"\nenabled = true\n";
  }
  return text;
}

void BM_Import_DaemonVsEmbedded(benchmark::State &state) {
  const int services = static_cast<int>(state.range(0));
  const bool daemon = state.range(1) != 0;
  const std::string name = "import" + std::to_string(services);
  std::unique_ptr<qormgr::Manager> manager;
  std::unique_ptr<Conn> conn;
  const auto embedded_repository =
      fs::temp_directory_path() / ("qord-bench-" + std::to_string(::getpid()) + "-" + name + ".db");
  if (daemon) {
    conn = std::make_unique<Conn>(site(name, 4, 0).address());
  } else {
    manager = qormgr::Manager::open(embedded_repository.string());
    conn = std::make_unique<Conn>(manager->server());
  }
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto text = import_manifest_text(round++, services);
    state.ResumeTiming();
    auto answer = qormgr::import_manifest(conn->conn, text, "bench.toml");
    if (answer.status != ZCE_OK || answer.outcome.added.size() != 2u * services)
      state.SkipWithError("the import failed");
  }
  state.counters["services/s"] =
      benchmark::Counter(static_cast<double>(services) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.SetLabel(daemon ? "daemon" : "embedded");
  conn.reset();
  manager.reset();
  std::error_code ignored;
  for (const char *suffix : {"", "-wal", "-shm", "-journal"})
    fs::remove(embedded_repository.string() + suffix, ignored);
}
BENCHMARK(BM_Import_DaemonVsEmbedded)
    ->ArgsProduct({{100, 1000}, {0, 1}})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- running-state event latency by the size of the repository ---------------------

// The running-state change of BM_EventLatency_CommitToCallback/1 in a
// repository of `services` services with an instance each: what a change
// costs that grows with the repository.
void BM_EventLatency_RunningState_Services(benchmark::State &state) {
  const int services = static_cast<int>(state.range(0));
  event_latency(state, site("services" + std::to_string(services), services, 0), true);
}
BENCHMARK(BM_EventLatency_RunningState_Services)
    ->Arg(4)
    ->Arg(1000)
    ->Iterations(1000)
    ->UseRealTime();

// ---- configuration changes by the number of writers ------------------------------

// How many fdatasync and fsync calls `pid` makes while `work` runs, counted
// by strace attached to every thread of it; nullopt without strace.
std::optional<long> syncs_during(pid_t pid, const std::function<void()> &work) {
  const std::string out =
      (fs::temp_directory_path() / ("qord-bench-syncs-" + std::to_string(::getpid()))).string();
  const pid_t tracer = ::fork();
  if (tracer == 0) {
    std::freopen("/dev/null", "w", stderr);
    ::execlp("strace", "strace", "-f", "-c", "-e", "trace=fdatasync,fsync", "-o", out.c_str(), "-p",
             std::to_string(pid).c_str(), static_cast<char *>(nullptr));
    ::_exit(127);
  }
  // strace attaches to each thread in turn: let it get there before the work.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int status = 0;
  if (::waitpid(tracer, &status, WNOHANG) == tracer) return std::nullopt;  // no strace
  work();
  ::kill(tracer, SIGINT);
  ::waitpid(tracer, &status, 0);
  std::ifstream in(out);
  long syncs = 0;
  for (std::string line; std::getline(in, line);) {
    // "% time seconds usecs/call calls [errors] syscall": calls is the 4th.
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    if (words.size() >= 5 && (words.back() == "fdatasync" || words.back() == "fsync"))
      syncs += std::stol(words[3]);
  }
  fs::remove(out);
  return syncs;
}

// `writers` clients, each on a connection of its own, disable and enable
// for good an instance of their own (configuration: durable before its
// answer) as fast as they can: changes/s over all, each change's p50 and
// p99, and, in one more round with strace attached to the daemon, the
// daemon's fdatasync and fsync calls per change.
void BM_ConfigChanges_Writers(benchmark::State &state) {
  const int writers = static_cast<int>(state.range(0));
  Site &s = site("writers", 64, 0);
  const int changes = std::max(40, 1600 / writers);
  // One round: every writer makes `changes` changes; the times of each.
  auto round = [&](std::vector<double> *all) {
    return run_clients(
        s, writers, changes, [](int c) { return "bench/s" + std::to_string(c); },
        [](zc_instance_t *handle, int k) {
          qor_QorError_t *error = nullptr;
          const auto change = k % 2 == 0 ? qor_Instance_disable : qor_Instance_enable;
          const bool ok = change(handle, B_FALSE, &error) == ZCE_OK;
          qor_QorError_free(error);
          return ok;
        },
        all);
  };
  double total = 0, seconds = 0;
  std::vector<double> all;
  for (auto _ : state) {
    const auto taken = round(&all);
    if (taken.failed != 0) state.SkipWithError("a change failed");
    seconds += taken.seconds;
    total += static_cast<double>(writers) * changes;
  }
  state.counters["changes_per_s"] = total / seconds;
  state.counters["p50_us"] = percentile(all, 0.50) / 1e3;
  state.counters["p99_us"] = percentile(all, 0.99) / 1e3;
  if (auto syncs = syncs_during(s.daemon(), [&] { round(nullptr); }))
    state.counters["syncs_per_change"] =
        static_cast<double>(*syncs) / (static_cast<double>(writers) * changes);
}
BENCHMARK(BM_ConfigChanges_Writers)
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
