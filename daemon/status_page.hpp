// The status page: a table of the instances everyone may read, with their
// state, since when and why, a detail view of one instance, and a stream of
// server-sent events that keeps an open page up to date. Read-only: it
// offers no action.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "http_server.hpp"
#include "overview.hpp"

namespace qord {

// The page's files, shipped inside qord (daemon/web/).
namespace web {
std::string_view index_html();
std::string_view app_js();
std::string_view style_css();
}  // namespace web

class StatusPage {
 public:
  // Reads through `overview`; streams go to `channel` of `server`.
  StatusPage(Overview &overview, http::Server &server, int channel);

  // GET /, /app.js, /style.css, /api/instances, /api/instance?fmri=FMRI,
  // /events. The server's thread.
  http::Response handle(const http::Request &request);

  // Something changed in the manager: on the server's thread, the rows that
  // differ from what the streams were last sent go out ("row" events with
  // an instance's row, "removed" with its FMRI).
  void refresh();

 private:
  Overview &overview_;
  http::Server &server_;
  int channel_;
  std::map<std::string, InstanceRow> sent_;  // what the streams last saw
};

}  // namespace qord
