// qoradm log: an instance's log, its last lines, or followed as it grows.
#include <chrono>
#include <climits>
#include <iostream>
#include <thread>

#include "commands.hpp"
#include "errors.hpp"
#include "stop.hpp"

namespace qoradm {

namespace {

struct Snapshot {
  std::string name;
  std::string contents;
  timespec modified{};
  unsigned long long size = 0;
};

Snapshot read_log(zc_instance_t *handle, int max_bytes, const std::string &what) {
  qor::LogInfo log;
  check(qor::call(qor_Instance_getLogInfo, handle, max_bytes, qor::out(log)), what);
  Snapshot snapshot{
      or_empty(log->sli_name), {}, log->sli_MTime, static_cast<unsigned long long>(log->sli_size)};
  if (log->sli_contents && log->sli_contents->zco_data)
    snapshot.contents.assign(static_cast<const char *>(log->sli_contents->zco_data),
                             log->sli_contents->zco_size);
  return snapshot;
}

// The last `lines` lines of a text (all of it for 0).
std::string_view last_lines(std::string_view text, int lines) {
  if (lines <= 0) return text;
  std::size_t end = text.size();
  if (end > 0 && text[end - 1] == '\n') --end;
  for (int k = 0; k < lines; ++k) {
    auto newline = text.rfind('\n', end == 0 ? 0 : end - 1);
    if (newline == std::string_view::npos || end == 0) return text;
    end = newline;
  }
  return text.substr(end + 1);
}

// What was added to a log since `before`. The log keeps only its end, so
// the old text's last line is looked for in the new one.
std::string_view appended(const std::string &before, const std::string &now) {
  if (now.size() >= before.size() && now.compare(0, before.size(), before) == 0)
    return std::string_view(now).substr(before.size());
  auto tail = last_lines(before, 1);
  auto at = tail.empty() ? std::string::npos : now.rfind(tail);
  return at == std::string::npos ? std::string_view(now)
                                 : std::string_view(now).substr(at + tail.size());
}

void print_text(const Style &style, const Snapshot &log, std::string_view contents) {
  if (style.json) {
    JsonWriter out(style.out(), false);
    out.object()
        .field("name", log.name)
        .field("size", log.size)
        .field("modified", iso_time(log.modified))
        .field("contents", contents)
        .end();
    return;
  }
  // Line by line through the one escaping: a log line cannot steer the terminal.
  for (std::size_t start = 0; start < contents.size();) {
    auto end = contents.find('\n', start);
    if (end == std::string_view::npos) end = contents.size();
    style.out() << printable(contents.substr(start, end - start)) << '\n';
    start = end + 1;
  }
}

}  // namespace

std::vector<std::string> recent_log(zc_instance_t *instance, int lines, const std::string &what) {
  auto log = read_log(instance, 4096, what + ": log");
  auto tail = last_lines(log.contents, lines);
  std::vector<std::string> out;
  for (std::size_t start = 0; start < tail.size();) {
    auto end = tail.find('\n', start);
    if (end == std::string_view::npos) end = tail.size();
    if (end > start) out.emplace_back(tail.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

void log_command(Session &session, const Style &style, const Target &target,
                 const LogRequest &request) {
  auto handle = session.open_instance(target);
  auto what = shown(target.fmri()) + ": log";
  auto log = read_log(handle.get(), request.max_bytes, what);
  if (!request.follow && style.json && request.lines == 0) {
    JsonWriter out(style.out());
    out.object()
        .field("name", log.name)
        .field("size", log.size)
        .field("modified", iso_time(log.modified))
        .field("contents", log.contents)
        .end();
    return;
  }
  print_text(style, log, last_lines(log.contents, request.lines));
  if (!request.follow) return;
  catch_stop_signals();
  style.out().flush();
  style.err() << "qoradm: following " << shown(target.fmri()) << "'s log" << std::endl;
  // The manager has no log events: the log is read again every 200 ms.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<long long>(request.timeout * 1000));
  while (!stop_requested() && style.out() &&
         (request.timeout <= 0 || std::chrono::steady_clock::now() < deadline)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto now = read_log(handle.get(), 0, what);
    if (now.contents == log.contents) continue;
    auto added = appended(log.contents, now.contents);
    if (!added.empty()) print_text(style, now, added);
    style.out().flush();
    log = std::move(now);
  }
}

void declare_log(CLI::App &parent, Invocation &chosen) {
  auto *command = parent.add_subcommand("log", "Print an instance's log, or follow it");
  struct Request {
    std::string fmri;
    LogRequest log;
  };
  auto request = std::make_shared<Request>();
  command->add_option("FMRI", request->fmri)->required();
  command->add_option("--max-bytes", request->log.max_bytes, "Only the last N bytes (0: all)")
      ->check(whole_number(INT_MAX));
  command->add_option("-n,--lines", request->log.lines, "Only the last N lines (0: all)")
      ->check(whole_number(INT_MAX));
  command->add_flag("-f,--follow", request->log.follow,
                    "Keep printing what is added, until SIGINT or SIGTERM");
  command
      ->add_option("--timeout", request->log.timeout, "Stop following after S seconds (0: never)")
      ->check(seconds());
  command->callback([request, &chosen] {
    chosen.endless = request->log.follow;
    chosen.paged = true;
    chosen.run = succeeds([request](Session &s, const Style &st) {
      log_command(s, st, parse_target(request->fmri), request->log);
    });
  });
}

}  // namespace qoradm
