/*
 * Turns the rows and details an Overview supplies into JSON and answers the page's requests with
 * them. A browser gets the full list from one request and later changes from the event stream. For
 * the stream, the object remembers the rows as last sent; each refresh compares a new reading with
 * them, broadcasts the differences and then keeps the new reading. That memory has no lock, so
 * refreshes must not overlap.
 */
#include "status_page.hpp"

#include <ctime>
#include <nlohmann/json.hpp>

namespace qord {

namespace {

using nlohmann::json;

// Always UTC, in whole seconds: a tv_sec of 0 gives 1970-01-01T00:00:00Z. The nanoseconds are
// dropped.
std::string iso_time(const timespec &time) {
  tm utc{};
  gmtime_r(&time.tv_sec, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

json row_json(const InstanceRow &row) {
  return {{"fmri", row.fmri},
          {"state", row.state},
          {"since", iso_time(row.since)},
          {"why", row.why},
          {"name", row.name}};
}

json detail_json(const InstanceDetail &detail) {
  json out = row_json(detail.row);
  out["description"] = detail.description;
  out["enabled"] = detail.enabled;
  out["aux_state"] = detail.aux_state;
  // Made an array explicitly, so that an instance without dependencies shows [] and not null.
  json deps = json::array();
  for (const auto &dep : detail.dependencies) {
    json targets = json::array();
    for (const auto &[fmri, state] : dep.targets)
      targets.push_back({{"fmri", fmri}, {"state", state}});
    deps.push_back({{"name", dep.name},
                    {"grouping", dep.grouping},
                    {"restart_on", dep.restart_on},
                    {"inherited", dep.inherited},
                    {"targets", targets}});
  }
  out["dependencies"] = deps;
  json properties = json::array();
  for (const auto &property : detail.properties)
    properties.push_back({{"owner", property.owner},
                          {"name", property.name},
                          {"type", property.type},
                          {"values", property.values}});
  out["properties"] = properties;
  out["log"] = detail.log_lines;
  return out;
}

// JSON text: control characters escaped, bytes that are no UTF-8 replaced.
std::string text_of(const json &value) {
  // An indent of -1 keeps the text on one line, as a line break would end a data line in an event
  // stream. With its default handler dump would throw on bad UTF-8.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Only these built-in files are marked for caching; data() leaves the flag alone because its
// answers change with the instances.
http::Response file(std::string_view body, const char *type) {
  http::Response response;
  response.content_type = type;
  response.body = std::string(body);
  response.cache = true;
  return response;
}

http::Response data(const json &value) {
  http::Response response;
  response.content_type = "application/json";
  response.body = text_of(value);
  return response;
}

// The FMRI is not compared, as refresh() pairs rows by it. Nanoseconds count although the page
// shows whole seconds, so a second change within the same second is still sent.
bool same(const InstanceRow &a, const InstanceRow &b) {
  return a.state == b.state && a.why == b.why && a.name == b.name &&
         a.since.tv_sec == b.since.tv_sec && a.since.tv_nsec == b.since.tv_nsec;
}

}  // namespace

StatusPage::StatusPage(Overview &overview, http::Server &server, int channel)
    : overview_(overview), server_(server), channel_(channel) {
  // The rows present now count as sent, so the first refresh() broadcasts only what changed since.
  for (auto &row : overview_.instances()) sent_[row.fmri] = row;
}

http::Response StatusPage::handle(const http::Request &request) {
  if (request.path == "/" || request.path == "/index.html")
    return file(web::index_html(), "text/html; charset=utf-8");
  if (request.path == "/app.js") return file(web::app_js(), "text/javascript; charset=utf-8");
  if (request.path == "/style.css") return file(web::style_css(), "text/css; charset=utf-8");
  if (request.path == "/api/instances") {
    json rows = json::array();
    for (const auto &row : overview_.instances()) rows.push_back(row_json(row));
    return data({{"instances", rows}});
  }
  if (request.path == "/api/instance") {
    auto detail = overview_.detail(request.parameter("fmri"));
    // Both cases get the same answer, so a client cannot tell an instance it may not read from one
    // that does not exist.
    if (!detail) return http::error_response(404, "no such instance, or not one everyone may read");
    return data(detail_json(*detail));
  }
  // The stream opens without any rows; they come from /api/instances, and refresh() supplies the
  // changes.
  if (request.path == "/events") {
    http::Response response;
    response.content_type = "text/event-stream";
    response.stream = true;
    response.body = "retry: 2000\n\n";  // how soon a browser reconnects
    return response;
  }
  return http::error_response(404, "not found");
}

void StatusPage::refresh() {
  std::map<std::string, InstanceRow> now;
  for (auto &row : overview_.instances()) now[row.fmri] = row;
  for (const auto &[fmri, row] : now) {
    auto before = sent_.find(fmri);
    // If a and b were sent, and now a has a new state, b is gone and c is new, then a and c go out
    // as "row" and b as "removed".
    if (before == sent_.end() || !same(before->second, row))
      server_.broadcast(channel_, "row", text_of(row_json(row)));
  }
  for (const auto &[fmri, row] : sent_)
    if (now.count(fmri) == 0) server_.broadcast(channel_, "removed", text_of(json{{"fmri", fmri}}));
  // Replaced last, since both loops above still need the old rows.
  sent_ = std::move(now);
}

}  // namespace qord
