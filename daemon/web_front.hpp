// qord's pages for people and monitoring: the status page (--http) and the
// metrics (--metrics), served on loopback addresses or Unix sockets by a
// thread of their own, reading the manager as any client would.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "daemon.hpp"
#include "metrics.hpp"
#include "zavserver.h"

namespace qord {

class WebFront {
 public:
  // Binds every address (throws StartError for one that is no loopback
  // address or Unix socket, or cannot be bound) and starts serving.
  // Metrics on a Unix socket (made 0600: the daemon's account and root
  // alone can connect) show every instance; elsewhere, and on the status
  // page always, only what the policy lets everyone read. Destroy it before
  // `daemon` and the manager behind `server`.
  WebFront(zs_server_t *server, const Daemon &daemon, const RequestMetrics &requests, Log &log,
           const std::vector<std::string> &http, const std::vector<std::string> &metrics);
  ~WebFront();
  WebFront(const WebFront &) = delete;
  WebFront &operator=(const WebFront &) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qord
