// The daemon's goal workloads on D-Bus, for comparison: a dbus-daemon of its
// own (in a temporary directory) and a small server on it, written with
// sd-bus, answering GetState (a string) and ReadProperties (N records of a
// name, a type and four values, as the manager's properties). Prints, like
// qord_bench's BM_GetState_Clients and BM_ReadProperties: calls/s with 1, 8,
// 64 and 256 clients (each on a connection of its own) with p50 and p99, and
// the time of reading 10,000 properties.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// Forks a private dbus-daemon and an sd-bus server, then times method calls to that server from
// the parent process. Each connection, the server's included, comes from connect_to, and the
// server answers from a single loop. The order in main matters: the daemon's socket must exist
// before the server connects, and a probe call is tried before the measuring starts. clients
// spreads GetState calls over threads and pools their latencies, while read_10k times one large
// reply together with its decoding. Both print their own result line.
constexpr const char *kName = "org.zav.bench", *kPath = "/bench", *kInterface = "org.zav.Bench";

// Takes a copy, so sorting leaves the caller's samples in order. The index is p times the size,
// rounded down: 10 samples at 0.5 give index 5, the sixth smallest. The min keeps p = 1 inside the
// vector.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

int get_state(sd_bus_message *m, void *, sd_bus_error *) {
  return sd_bus_reply_method_return(m, "s", "ONLINE");
}

// r carries the first error through the whole build: once it is negative, the remaining steps are
// skipped and only the unref runs. A negative return makes sd-bus answer the caller with an error.
int read_properties(sd_bus_message *m, void *, sd_bus_error *) {
  uint32_t count = 0;
  int r = sd_bus_message_read(m, "u", &count);
  if (r < 0) return r;
  sd_bus_message *reply = nullptr;
  r = sd_bus_message_new_method_return(m, &reply);
  // An array is opened with its element type, parentheses included, while the struct inside is
  // opened as 'r' with the bare member list.
  if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ssas)");
  for (uint32_t k = 0; r >= 0 && k < count; ++k) {
    const std::string name = "data/p" + std::to_string(k);
    r = sd_bus_message_open_container(reply, 'r', "ssas");
    if (r >= 0) r = sd_bus_message_append(reply, "ss", name.c_str(), "ASTRING");
    // The 4 is the array's length, which sd-bus needs before the strings themselves.
    if (r >= 0) r = sd_bus_message_append(reply, "as", 4, "alpha", "beta", "gamma", "delta");
    if (r >= 0) r = sd_bus_message_close_container(reply);
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  // With a null bus, sd-bus sends on the connection the message belongs to.
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

// sd-bus checks a caller's privileges before it runs a handler unless the method carries the
// unprivileged flag.
const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetState", "", "s", get_state, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ReadProperties", "u", "a(ssas)", read_properties, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

// Returns a connection the caller must release, or null. Being a bus client makes sd_bus_start
// send the Hello call, without which a message bus accepts no other traffic.
sd_bus *connect_to(const std::string &address) {
  sd_bus *bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
      sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    return nullptr;
  }
  return bus;
}

[[noreturn]] void serve(const std::string &address) {
  sd_bus *bus = connect_to(address);
  sd_bus_slot *slot = nullptr;
  if (!bus || sd_bus_add_object_vtable(bus, &slot, kPath, kInterface, kVtable, nullptr) < 0 ||
      sd_bus_request_name(bus, kName, 0) < 0)
    _exit(1);
  // One sd_bus_process call handles at most one message, so the loop waits only after it returns
  // 0, meaning nothing is left to do. UINT64_MAX waits without a timeout.
  for (;;) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) _exit(1);
    if (r == 0 && sd_bus_wait(bus, UINT64_MAX) < 0) _exit(1);
  }
}

bool call_state(sd_bus *bus) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message *reply = nullptr;
  int r = sd_bus_call_method(bus, kName, kPath, kInterface, "GetState", &error, &reply, "");
  // Points into the reply, so it is valid only until the unref below.
  const char *state = nullptr;
  if (r >= 0) r = sd_bus_message_read(reply, "s", &state);
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  return r >= 0;
}

void clients(const std::string &address, int count) {
  // The total is held near 40,000 calls, with a floor of 200 for each client: 8 clients make 5,000
  // each, but 256 would get 156 and so make 200, 51,200 in all.
  const int calls = std::max(200, 40000 / count);
  std::vector<sd_bus *> buses;
  for (int c = 0; c < count; ++c) buses.push_back(connect_to(address));
  std::vector<double> all;
  std::mutex mu;
  // Holds the threads back until all of them exist, so that connecting and thread creation stay
  // out of the measured time.
  std::atomic<bool> go{false};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < count; ++c)
    threads.emplace_back([&, c] {
      // Samples are gathered per thread and merged once at the end, so the lock never falls
      // between two calls.
      std::vector<double> mine;
      while (!go.load()) std::this_thread::yield();
      for (int k = 0; k < calls; ++k) {
        const auto start = Clock::now();
        if (!buses[static_cast<std::size_t>(c)] || !call_state(buses[static_cast<std::size_t>(c)]))
          ++failed;
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
      std::lock_guard lock(mu);
      all.insert(all.end(), mine.begin(), mine.end());
    });
  const auto start = Clock::now();
  go = true;
  for (auto &thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Closed only after the joins, since a bus connection must not be used from two threads at once.
  for (auto *bus : buses) sd_bus_flush_close_unref(bus);
  std::printf("dbus GetState/%d clients: calls_per_s=%.0f p50_us=%.1f p99_us=%.1f%s\n", count,
              static_cast<double>(count) * calls / seconds, percentile(all, 0.50),
              percentile(all, 0.99), failed ? " (calls failed)" : "");
}

// The time covers the request, the server's building of the reply, the transfer and the decoding.
// Without a connection no round runs, and both figures print as 0.
void read_10k(const std::string &address) {
  sd_bus *bus = connect_to(address);
  std::vector<double> times;
  for (int round = 0; round < 10 && bus; ++round) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *reply = nullptr;
    const auto start = Clock::now();
    int r = sd_bus_call_method(bus, kName, kPath, kInterface, "ReadProperties", &error, &reply, "u",
                               10000u);
    // Read every record as a client would.
    if (r >= 0) r = sd_bus_message_enter_container(reply, 'a', "(ssas)");
    // Entering a container gives a positive value for another record and 0 at the end of the
    // array.
    while (r > 0) {
      r = sd_bus_message_enter_container(reply, 'r', "ssas");
      if (r <= 0) break;
      const char *name = nullptr, *type = nullptr;
      char **values = nullptr;
      sd_bus_message_read(reply, "ss", &name, &type);
      sd_bus_message_read_strv(reply, &values);
      // read_strv allocates the vector and each string, so both are freed here; name and type
      // belong to the message.
      for (char **v = values; v && *v; ++v) free(*v);
      free(values);
      sd_bus_message_exit_container(reply);
    }
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
  }
  sd_bus_flush_close_unref(bus);
  std::printf("dbus ReadProperties/10000: p50_ms=%.2f best_ms=%.2f\n", percentile(times, 0.5),
              times.empty() ? 0.0 : *std::min_element(times.begin(), times.end()));
}

}  // namespace

int main() {
  char dir_template[] = "/tmp/qor-dbus-bench-XXXXXX";
  // mkdtemp fills in the template in place, so dir points into dir_template.
  const char *dir = mkdtemp(dir_template);
  if (!dir) return 1;
  const std::string config = std::string(dir) + "/bus.conf",
                    address = std::string("unix:path=") + dir + "/bus";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the daemon is started.
  std::ofstream(config)
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
         "Configuration 1.0//EN\" "
         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>"
      << address
      << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
         "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
         "<allow own=\"*\"/></policy>"
         "<limit name=\"max_completed_connections\">4096</limit>"
         "<limit name=\"max_connections_per_user\">4096</limit>"
         "<limit name=\"max_incoming_bytes\">1000000000</limit>"
         "<limit name=\"max_outgoing_bytes\">1000000000</limit>"
         "<limit name=\"max_message_size\">1000000000</limit>"
         "</busconfig>\n";
  const pid_t bus = fork();
  if (bus == 0) {
    // With --nofork the daemon keeps the forked pid, which the kill and waitpid below rely on.
    // execlp returns only on failure.
    execlp("dbus-daemon", "dbus-daemon", "--nofork", "--nopidfile", "--config-file", config.c_str(),
           static_cast<char *>(nullptr));
    _exit(127);
  }
  // Waits up to about 2 s (200 times 10 ms), because serve tries to connect once and exits if that
  // fails.
  for (int k = 0; k < 200 && access((std::string(dir) + "/bus").c_str(), F_OK) != 0; ++k)
    usleep(10000);
  const pid_t server = fork();
  if (server == 0) serve(address);
  // Wait until the server owns its name.
  for (int k = 0; k < 200; ++k) {
    sd_bus *probe = connect_to(address);
    const bool up = probe && call_state(probe);
    sd_bus_flush_close_unref(probe);
    if (up) break;
    usleep(10000);
  }
  for (int count : {1, 8, 64, 256}) clients(address, count);
  read_10k(address);
  kill(server, SIGTERM);
  kill(bus, SIGTERM);
  // Both children are reaped before their files go; rmdir removes only an empty directory.
  waitpid(server, nullptr, 0);
  waitpid(bus, nullptr, 0);
  std::remove(config.c_str());
  std::remove((std::string(dir) + "/bus").c_str());
  rmdir(dir);
  return 0;
}
