/*
 * Turns SIGINT and SIGTERM into a flag that a command polls, so it can leave its loop normally.
 */
#include "stop.hpp"

#include <signal.h>

namespace qoradm {

namespace {

volatile sig_atomic_t requested = 0;

void on_stop_signal(int) {
  requested = 1;
}

}  // namespace

void catch_stop_signals() {
  // Zeroed flags leave out SA_RESTART, so a signal can interrupt a blocking wait.
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool stop_requested() {
  return requested != 0;
}

}  // namespace qoradm
