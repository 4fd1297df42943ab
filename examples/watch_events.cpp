// Watches a daemon's state changes through the C++ layer: connects to the
// address given (or $QOR_ADDRESS), subscribes a lambda to the master's
// "statechange" events and prints each one, until COUNT events were seen
// or, with a TIMEOUT in seconds, that long passed without one.
//
//   qor_example_watch ADDRESS [COUNT [TIMEOUT]]
//
// The lambda runs on the client runtime's delivery thread; it hands each
// line to the main thread under a mutex, and the main thread prints.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>

#include "qor_client.hpp"

namespace {

const char *state_name(qor_QORState_t state) {
  switch (state) {
    case SQORS_ONLINE:
      return "ONLINE";
    case SQORS_OFFLINE:
      return "OFFLINE";
    case SQORS_DISABLED:
      return "DISABLED";
    case SQORS_DEGRADED:
      return "DEGRADED";
    case SQORS_MAINT:
      return "MAINTENANCE";
    case SQORS_UNINIT:
      return "UNINITIALIZED";
    case SQORS_LEGACY:
      return "LEGACY";
    case SQORS_NONE:
      break;
  }
  return "NONE";
}

struct Lines {
  std::mutex mu;
  std::condition_variable arrived;
  std::deque<std::string> queue;
};

}  // namespace

int main(int argc, char **argv) {
  const char *address = argc > 1 ? argv[1] : std::getenv("QOR_ADDRESS");
  const long count = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 10;
  const long timeout = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 0;
  if (address == nullptr || count < 1) {
    std::fputs("usage: qor_example_watch ADDRESS [COUNT [TIMEOUT]]\n", stderr);
    return 2;
  }
  if (std::string why = qor::address_problem(address); !why.empty()) {
    std::fprintf(stderr, "%s: %s\n", address, why.c_str());
    return 2;
  }

  // Owners in the order they are made, so they end in the reverse order:
  // the subscription before the master's handle before the connection.
  auto [conn, connected] = qor::connect(address);
  if (!connected) {
    std::fprintf(stderr, "connect %s: %s\n", address, connected.message().c_str());
    return 1;
  }
  auto [master, found] = qor::lookup_master(conn.get());
  if (!found) {
    std::fprintf(stderr, "master: %s\n", found.message().c_str());
    return 1;
  }
  Lines lines;
  auto [subscription, subscribed] =
      qor::subscribe_statechange(master.get(), [&lines](qor::StateChange event, timespec) {
        std::string line = state_name(event->ssc_state);
        line += ' ';
        line += evx_name_get(event->ssc_source, "service") != nullptr
                    ? evx_name_get(event->ssc_source, "service")
                    : "?";
        if (const char *instance = evx_name_get(event->ssc_source, "instance")) {
          line += ':';
          line += instance;
        }
        if (event->ssc_reason != nullptr) {
          line += " (";
          line += event->ssc_reason;
          line += ')';
        }
        {
          std::lock_guard<std::mutex> lock(lines.mu);
          lines.queue.push_back(std::move(line));
        }
        lines.arrived.notify_one();
      });
  if (!subscribed) {
    std::fprintf(stderr, "subscribe: %s\n", subscribed.message().c_str());
    return 1;
  }
  std::puts("watching");
  std::fflush(stdout);

  for (long seen = 0; seen < count; ++seen) {
    std::unique_lock<std::mutex> lock(lines.mu);
    auto ready = [&] { return !lines.queue.empty(); };
    if (timeout > 0) {
      if (!lines.arrived.wait_for(lock, std::chrono::seconds(timeout), ready)) {
        std::fprintf(stderr, "no event within %ld s\n", timeout);
        return 1;
      }
    } else {
      lines.arrived.wait(lock, ready);
    }
    std::puts(lines.queue.front().c_str());
    std::fflush(stdout);
    lines.queue.pop_front();
  }
  return 0;
}
