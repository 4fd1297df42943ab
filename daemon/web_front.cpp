/*
 * Sets up one HTTP server for the metrics and the status page and connects it to the manager
 * through at most two Overviews, one for everyone and one with the daemon's own identity. Requests
 * read from these views. Changes in the public view are posted to the server as page refreshes.
 * Everything is put in place before the server starts, and the server is stopped before any of it
 * is destroyed.
 */
#include "web_front.hpp"

#include <time.h>

#include <atomic>
#include <optional>

#include "status_page.hpp"

namespace qord {

namespace {

constexpr int kStatusChannel = 1;

double seconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

std::string shown(const http::Endpoint &endpoint, int port, const char *path) {
  if (endpoint.unix_socket) return endpoint.text;
  const bool v6 = endpoint.host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" + std::to_string(port) +
         path;
}

}  // namespace

struct WebFront::Impl {
  Impl(zs_server_t *s, const Daemon &d, const RequestMetrics &r, Log &l)
      : manager(s), daemon(d), requests(r), log(l), server(l) {}

  zs_server_t *manager;
  const Daemon &daemon;
  const RequestMetrics &requests;
  Log &log;
  // Uptime is measured on the monotonic clock, which setting the system time does not disturb; the
  // start time shown needs the real one.
  const double started = seconds(CLOCK_MONOTONIC);
  const double started_at = seconds(CLOCK_REALTIME);
  // Declared before the views and the page, so it is destroyed after them: the views' callbacks
  // post to it and the page holds a reference to it.
  http::Server server;
  // What everyone may read, and (for a reserved metrics socket) everything.
  std::unique_ptr<Overview> public_view;
  std::unique_ptr<Overview> owner_view;
  std::unique_ptr<StatusPage> page;
  std::atomic<bool> refresh_pending{false};

  // Each view is made on first use and then shared by every address that needs it. There is no
  // lock, because the constructor makes these calls before the server starts.
  Overview &view(bool owner) {
    auto &slot = owner ? owner_view : public_view;
    if (!slot) {
      slot = std::make_unique<Overview>(
          manager, owner
                       ? std::make_shared<const qoraccess::Identity>(qoraccess::process_identity())
                       : everyone());
      // Counted for the metrics, and for the page a refresh per burst of
      // changes: events that come while one is pending join it.
      slot->follow([this, owner](const Overview::Change &) {
        // exchange() returns the old value, so the first change of a burst sees false and posts,
        // while the rest see true and return. The owner's view feeds no page and stops here.
        if (owner || refresh_pending.exchange(true)) return;
        server.post([this] {
          // Cleared before the refresh reads the rows: a change arriving during the refresh then
          // posts another one. Cleared afterwards, it could be missed.
          refresh_pending.store(false);
          // There is no page when only metrics are served.
          if (page) page->refresh();
        });
      });
    }
    return *slot;
  }

  http::Response metrics(Overview &overview, const http::Request &request) {
    if (request.path != "/metrics") return http::error_response(404, "the metrics are at /metrics");
    MetricsScrape scrape;
    scrape.uptime_seconds = seconds(CLOCK_MONOTONIC) - started;
    scrape.start_time = started_at;
    scrape.instances = overview.states();
    scrape.state_changes = overview.state_changes();
    scrape.requests = &requests;
    scrape.usage = daemon.usage();
    http::Response response;
    response.content_type = "text/plain; version=0.0.4; charset=utf-8";
    response.body = render_metrics(scrape);
    return response;
  }
};

WebFront::WebFront(zs_server_t *manager, const Daemon &daemon, const RequestMetrics &requests,
                   Log &log, const std::vector<std::string> &http,
                   const std::vector<std::string> &metrics)
    : impl_(std::make_unique<Impl>(manager, daemon, requests, log)) {
  Impl &d = *impl_;
  for (const auto &address : metrics) {
    const auto endpoint = http::parse_endpoint(address);
    // The kind of address decides what is shown: a Unix socket gets the owner's view, any other
    // the public one. The handler keeps a reference, valid as long as Impl holds the view.
    Overview &overview = d.view(endpoint.unix_socket);
    const int port = d.server.listen(endpoint, [&d, &overview](const http::Request &request) {
      return d.metrics(overview, request);
    });
    log.line("metrics on %s%s", shown(endpoint, port, "/metrics").c_str(),
             endpoint.unix_socket ? " (every instance: the socket is the daemon's account's)"
                                  : " (what everyone may read)");
  }
  if (!http.empty()) {
    Overview &overview = d.view(false);
    // Made before its addresses are bound, as their handlers use d.page without a check.
    d.page = std::make_unique<StatusPage>(overview, d.server, kStatusChannel);
    for (const auto &address : http) {
      const auto endpoint = http::parse_endpoint(address);
      const int port = d.server.listen(
          endpoint, [&d](const http::Request &request) { return d.page->handle(request); },
          kStatusChannel);
      log.line("status page on %s", shown(endpoint, port, "/").c_str());
    }
  }
  d.server.start();
}

WebFront::~WebFront() {
  // Comes before the members are destroyed, since handlers and posted refreshes use the views and
  // the page.
  impl_->server.stop();
}

}  // namespace qord
