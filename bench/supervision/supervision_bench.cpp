// Supervisors side by side: our supervisor (qor_host) against supervisord,
// runit (runsvdir) and s6 (s6-svscan), each started here on a scratch
// directory with the same COUNT services (bench_service, which writes its pid
// to a file and waits). Rows: time until all run; a killed service running
// again, p50/p99; the state of all with each one's own tool; stop all; the
// supervisor's memory per service (PSS of its processes).
//
//   supervision_bench QOR_HOST BENCH_SERVICE [COUNT [ROUNDS]]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// spawn() passes this on, so the supervisors and shell commands run with the benchmark's own
// environment, PATH included.
extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Reads to the end of the stream, since /proc files report a size of 0. A file that can't be
// opened gives an empty string, which alive() takes as a process that is gone.
std::string text_of(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string &path, const std::string &text, bool executable = false) {
  std::ofstream(path) << text;
  if (executable) chmod(path.c_str(), 0755);
}

pid_t spawn(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A session of its own makes the child leader of a process group numbered like its pid, so that
  // measure() can reach the whole group with kill(-root, ...).
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return pid;
}

double run_shell(const std::string &command) {
  auto start = Clock::now();
  pid_t pid = spawn({"/bin/sh", "-c", command});
  waitpid(pid, nullptr, 0);
  return ms_since(start);
}

// Each thread has its own `children` file, so all task directories are read: the main thread's
// alone would miss processes forked by other threads.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto &task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(task.path() / "children");
    pid_t child;
    while (in >> child) out.push_back(child);
  }
  return out;
}

std::vector<pid_t> tree(pid_t root) {
  std::vector<pid_t> all{root};
  // The vector grows while it is walked, so the loop goes by index: push_back() can invalidate the
  // iterators of a range-for.
  for (std::size_t k = 0; k < all.size(); ++k) {
    std::error_code ignored;
    if (!fs::exists("/proc/" + std::to_string(all[k]), ignored)) continue;
    for (pid_t child : children_of(all[k])) all.push_back(child);
  }
  return all;
}

// PSS splits a shared page among the processes that map it, so the values of several processes can
// be added up without counting it twice. Gives 0 when the file can't be read.
long pss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value;
  std::string unit;
  while (in >> key) {
    if (key == "Pss:") {
      in >> value;
      return value;
    }
    std::getline(in, unit);
  }
  return 0;
}

// The services' pid files, watched through inotify.
class PidFiles {
 public:
  // Build this before the supervisor starts: a pid file moved in before the watch is set raises no
  // event.
  explicit PidFiles(std::string dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    fd_ = inotify_init1(IN_CLOEXEC);
    // Only a rename into the directory counts; a file created and written in place would go
    // unnoticed.
    inotify_add_watch(fd_, dir_.c_str(), IN_MOVED_TO);
  }
  ~PidFiles() { close(fd_); }
  // Waits until `count` distinct services wrote their pid.
  bool wait_count(std::size_t count, double timeout_ms) {
    auto start = Clock::now();
    // A set of names, so a service that restarts during the start still counts once.
    while (seen_.size() < count) {
      if (ms_since(start) > timeout_ms) return false;
      next();
    }
    return true;
  }
  // Waits for service k to write a pid again.
  bool wait_rewrite(const std::string &name, double timeout_ms) {
    auto start = Clock::now();
    // Names of other services are taken off the queue and dropped here. next() can wait 100 ms, so
    // the time limit may be overrun by about that much.
    while (ms_since(start) < timeout_ms)
      if (next() == name) return true;
    return false;
  }
  pid_t pid(int k) const {
    std::ifstream in(dir_ + "/" + std::to_string(k));
    pid_t p = 0;
    in >> p;
    return p;
  }
  const std::string &dir() const { return dir_; }

 private:
  // Hands out one name per call and reads from inotify only when the queue is empty. Returns an
  // empty string when nothing came within 100 ms, so that the callers can check their time limits.
  std::string next() {
    alignas(inotify_event) char buffer[4096];
    if (pending_.empty()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) return {};
      ssize_t n = read(fd_, buffer, sizeof buffer);
      // One read can return several events of different sizes: a fixed header, then `len` bytes of
      // padded name, hence the step by both.
      for (ssize_t at = 0; at < n;) {
        auto *e = reinterpret_cast<inotify_event *>(buffer + at);
        if (e->len) pending_.push_back(e->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    if (pending_.empty()) return {};
    std::string name = pending_.front();
    pending_.erase(pending_.begin());
    seen_.insert(name);
    return name;
  }
  std::string dir_;
  int fd_;
  std::set<std::string> seen_;
  std::vector<std::string> pending_;
};

// What measure() needs to drive one supervisor. `command` gives an argument vector that is started
// without a shell; `status` and `stop` give command lines for /bin/sh, so globs and loops work in
// them.
struct Peer {
  std::string name;
  std::function<void(const std::string &dir, int count)> prepare;
  std::function<std::vector<std::string>(const std::string &dir)> command;
  std::function<std::string(const std::string &dir, int count)> status;
  std::function<std::string(const std::string &dir, int count)> stop;
};

// exec puts the service in the shell's place, so the pid the supervisor watches is the service's
// own and no shell stays behind.
std::string run_script(const std::string &service, const std::string &pid_file) {
  return "#!/bin/sh\nexec " + service + " " + pid_file + "\n";
}

std::vector<Peer> peers(const std::string &host, const std::string &service) {
  std::vector<Peer> out;
  out.push_back({"qor", [](const std::string &dir, int) { fs::create_directories(dir + "/state"); },
                 [host, service](const std::string &dir) {
                   // "COUNT" is a placeholder: `command` is not told the count, so measure() puts
                   // the number in.
                   return std::vector<std::string>{host,    "run",   dir + "/state",
                                                   "COUNT", service, dir + "/pids"};
                 },
                 [host](const std::string &dir, int) {
                   return host + " status " + dir + "/state > /dev/null";
                 },
                 [host](const std::string &dir, int) {
                   return host + " stop " + dir + "/state > /dev/null";
                 }});
  out.push_back(
      {"supervisord",
       [service](const std::string &dir, int count) {
         std::string conf =
             "[unix_http_server]\nfile=" + dir + "/sock\n[supervisord]\nlogfile=" + dir +
             "/supervisord.log\npidfile=" + dir + "/supervisord.pid\nchildlogdir=" + dir +
             "\nminfds=16384\n[rpcinterface:supervisor]\n"
             "supervisor.rpcinterface_factory = "
             "supervisor.rpcinterface:make_main_rpcinterface\n[supervisorctl]\n"
             "serverurl=unix://" +
             dir + "/sock\n";
         // autorestart=true brings a program back whatever its exit status, and startsecs=0 counts
         // it as started at once. NONE keeps supervisord from writing log files per service.
         for (int k = 0; k < count; ++k)
           conf += "[program:s" + std::to_string(k) + "]\ncommand=" + service + " " + dir +
                   "/pids/" + std::to_string(k) +
                   "\nautorestart=true\nstartsecs=0\nstdout_logfile=NONE\nstderr_logfile=NONE\n";
         write_file(dir + "/supervisord.conf", conf);
       },
       [](const std::string &dir) {
         return std::vector<std::string>{"supervisord", "-n", "-c", dir + "/supervisord.conf"};
       },
       [](const std::string &dir, int) {
         return "supervisorctl -c " + dir + "/supervisord.conf status > /dev/null";
       },
       [](const std::string &dir, int) {
         return "supervisorctl -c " + dir + "/supervisord.conf stop all > /dev/null";
       }});
  // For runit and s6 alike: both scan a directory that holds one subdirectory per service with an
  // executable `run`. `root` is the scanned directory, `dir` the one above the pid files.
  auto service_dirs = [service](const std::string &root, const std::string &dir, int count) {
    for (int k = 0; k < count; ++k) {
      std::string s = root + "/s" + std::to_string(k);
      fs::create_directories(s);
      write_file(s + "/run", run_script(service, dir + "/pids/" + std::to_string(k)), true);
    }
  };
  out.push_back(
      {"runit (runsvdir)",
       [service_dirs](const std::string &dir, int count) {
         service_dirs(dir + "/service", dir, count);
       },
       [](const std::string &dir) {
         return std::vector<std::string>{"runsvdir", dir + "/service"};
       },
       [](const std::string &dir, int) { return "sv status " + dir + "/service/* > /dev/null"; },
       [](const std::string &dir, int) { return "sv down " + dir + "/service/* > /dev/null"; }});
  out.push_back({"s6 (s6-svscan)",
                 [service_dirs](const std::string &dir, int count) {
                   service_dirs(dir + "/scan", dir, count);
                 },
                 [](const std::string &dir) {
                   // -c: room for more than the default number of services
                   return std::vector<std::string>{"s6-svscan", "-c", "100000", dir + "/scan"};
                 },
                 [](const std::string &dir, int) {
                   // s6-svstat looks at one service directory per call, so the measured time
                   // includes a process start for each service.
                   return "for d in " + dir + "/scan/s*; do s6-svstat $d; done > /dev/null";
                 },
                 [](const std::string &dir, int) {
                   return "for d in " + dir + "/scan/s*; do s6-svc -d $d; done > /dev/null";
                 }});
  return out;
}

// Times are in milliseconds, and `pss_kb` is already divided by the number of services. `ok` turns
// false when a service did not start or come back in time.
struct Round {
  double start_ms = 0, restart_p50 = 0, restart_p99 = 0, status_ms = 0, stop_ms = 0, pss_kb = 0;
  bool ok = true;
};

// A zombie counts as ended: it only waits for its parent to reap it.
bool alive(pid_t pid) {
  std::string stat = text_of("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold spaces or ')', so the last ')' is
  // the one that ends it. In "412 (a) b) S 1" the state letter S follows two characters on.
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.substr(close + 2, 1) != "Z";
}

// Takes one peer through a round: start, kills, memory, status, stop, clean-up. Memory and status
// have to come before the stop, while the services still run. A failed start or restart ends the
// kills but not the round, so the clean-up is still reached.
Round measure(const Peer &peer, const std::string &dir, int count, int kills) {
  Round r;
  fs::remove_all(dir);
  fs::create_directories(dir);
  PidFiles pids(dir + "/pids");
  peer.prepare(dir, count);
  auto args = peer.command(dir);
  for (auto &a : args)
    if (a == "COUNT") a = std::to_string(count);
  auto start = Clock::now();
  pid_t root = spawn(args);
  if (!pids.wait_count(static_cast<std::size_t>(count), 120000)) {
    std::fprintf(stderr, "%s: not all %d services started\n", peer.name.c_str(), count);
    r.ok = false;
  }
  r.start_ms = ms_since(start);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // running a while

  std::vector<double> restarts;
  for (int i = 0; i < kills && r.ok; ++i) {
    // The prime step spreads the kills over the services: with 1000 of them it picks 0, 919, 838,
    // 757 and so on. None is picked twice while there are no more kills than services, unless the
    // count is a multiple of 7919.
    int k = (i * 7919) % count;
    // Read afresh for each kill, as a service that was killed before has a new pid.
    pid_t victim = pids.pid(k);
    auto killed = Clock::now();
    kill(victim, SIGKILL);
    if (!pids.wait_rewrite(std::to_string(k), 10000)) {
      std::fprintf(stderr, "%s: service %d did not come back\n", peer.name.c_str(), k);
      r.ok = false;
      break;
    }
    restarts.push_back(ms_since(killed));
  }
  std::sort(restarts.begin(), restarts.end());
  if (!restarts.empty()) {
    // With 100 restarts these are the sorted values at index 50 and index 99.
    r.restart_p50 = restarts[restarts.size() / 2];
    r.restart_p99 = restarts[std::min(restarts.size() - 1, restarts.size() * 99 / 100)];
  }

  // Read again because the kills changed some pids. The set keeps the services out of the memory
  // sum, tells when the stop is complete and serves the clean-up.
  std::set<pid_t> services;
  for (int k = 0; k < count; ++k) services.insert(pids.pid(k));
  long pss = 0;
  for (pid_t p : tree(root))
    if (!services.count(p)) pss += pss_kb(p);
  r.pss_kb = static_cast<double>(pss) / count;

  r.status_ms = run_shell(peer.status(dir, count));

  // A stop tool may return before the services have ended, so the clock runs on until none is
  // alive, for about 60 s at most.
  auto stopping = Clock::now();
  run_shell(peer.stop(dir, count));
  while (std::any_of(services.begin(), services.end(), alive) && ms_since(stopping) < 60000)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  r.stop_ms = ms_since(stopping);

  // tree() is complete before the first kill. It has to be: the children of a dead process get
  // another parent and could not be found from `root` any more.
  for (pid_t p : tree(root)) kill(p, SIGKILL);
  kill(-root, SIGKILL);
  waitpid(root, nullptr, 0);
  for (pid_t p : services) kill(p, SIGKILL);
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  fs::remove_all(dir);
  return r;
}

// Takes a copy because it sorts. An even number of values gives the upper of the two middle ones:
// of four, the third smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: supervision_bench QOR_HOST BENCH_SERVICE [COUNT [ROUNDS]]\n");
    return 2;
  }
  // Made absolute because a supervisor may start services in another working directory, where a
  // relative path would not lead to the program.
  std::string host = fs::absolute(argv[1]);
  std::string service = fs::absolute(argv[2]);
  int count = argc > 3 ? std::atoi(argv[3]) : 1000;
  int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
  const char *kill_count = std::getenv("BENCH_KILLS");  // per round
  int kills = kill_count ? std::atoi(kill_count) : 100;
  std::string scratch =
      (fs::temp_directory_path() / ("qor-supervision-bench-" + std::to_string(getpid()))).string();
  // `results` sorts by name, so `names` keeps the order of peers() for the table's columns.
  std::vector<std::string> names;
  std::map<std::string, std::vector<Round>> results;
  const char *only = std::getenv("BENCH_ONLY");  // a peer's name, to run it alone
  std::vector<Peer> chosen;
  for (const auto &peer : peers(host, service)) {
    // Part of a name is enough: "runit" picks "runit (runsvdir)".
    if (only && peer.name.find(only) == std::string::npos) continue;
    // Only the program name is wanted here, so "x" stands in for the directory and is never used.
    if (std::system(("command -v " + peer.command("x")[0] + " > /dev/null").c_str()) != 0) {
      std::fprintf(stderr, "%s: not installed (bench/supervision/deps), skipped\n",
                   peer.name.c_str());
      continue;
    }
    names.push_back(peer.name);
    chosen.push_back(peer);
  }
  // Rounds go round the peers, so that a change in the machine's load
  // falls on all of them alike.
  for (int round = 0; round < rounds; ++round)
    for (const auto &peer : chosen) {
      std::fprintf(stderr, "%s: round %d of %d\n", peer.name.c_str(), round + 1, rounds);
      results[peer.name].push_back(
          measure(peer, scratch + "/" + std::to_string(round), count, kills));
    }
  fs::remove_all(scratch);

  auto row = [&](const char *label, std::function<std::string(const std::vector<Round> &)> cell) {
    std::printf("| %s |", label);
    for (const auto &n : names) std::printf(" %s |", cell(results[n]).c_str());
    std::printf("\n");
  };
  // Drops the decimal from 100 up: 12.34 becomes "12.3 ms", 123.4 becomes "123 ms".
  auto fmt = [](double v, const char *unit) {
    char b[64];
    std::snprintf(b, sizeof b, v >= 100 ? "%.0f %s" : "%.1f %s", v, unit);
    return std::string(b);
  };
  // The median over the rounds of one field. The p99 cell is therefore the median of the rounds'
  // p99 values, not the p99 of all restarts together.
  auto pick = [](const std::vector<Round> &rs, double Round::*field) {
    std::vector<double> v;
    for (const auto &r : rs) v.push_back(r.*field);
    return median(v);
  };
  std::printf("\n%d services, %d rounds, medians; %d kills per round\n\n| |", count, rounds, kills);
  for (const auto &n : names) std::printf(" %s |", n.c_str());
  std::printf("\n|---|");
  for (std::size_t k = 0; k < names.size(); ++k) std::printf("---|");
  std::printf("\n");
  row("start until all run", [&](const auto &rs) { return fmt(pick(rs, &Round::start_ms), "ms"); });
  row("killed service running again, p50 / p99", [&](const auto &rs) {
    return fmt(pick(rs, &Round::restart_p50), "ms") + " / " +
           fmt(pick(rs, &Round::restart_p99), "ms");
  });
  row("status of all, own tool",
      [&](const auto &rs) { return fmt(pick(rs, &Round::status_ms), "ms"); });
  row("stop all", [&](const auto &rs) { return fmt(pick(rs, &Round::stop_ms), "ms"); });
  row("memory per service (PSS)",
      [&](const auto &rs) { return fmt(pick(rs, &Round::pss_kb), "kB"); });
  for (const auto &n : names)
    for (const auto &r : results[n])
      if (!r.ok) std::printf("\n%s: a round failed (see above)\n", n.c_str());
  return 0;
}
