// Running a command on several hosts at once: one session and one thread
// per host, every line a host prints prefixed by its address (text) or
// carrying it as a "host" member (JSON Lines), and a summary of the hosts
// that failed at the end.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "output.hpp"
#include "session.hpp"

namespace qoradm {

// The addresses in a hosts file: one a line, blank lines and lines starting
// with '#' left out. Every address is checked before anything runs; a bad
// one is a usage error naming FILE:LINE.
std::vector<std::string> read_hosts_file(const std::string &path);

// Appends the addresses of `more` not yet in `hosts` (a host runs once).
void add_hosts(std::vector<std::string> &hosts, const std::vector<std::string> &more);

// One of a host's output streams: what the command writes goes on to `sink`
// (the real standard output or error) in complete lines, at each flush (a
// command that follows output flushes each line), at the end, or when 64 KiB
// have gathered, under one lock shared by all hosts. Text: each line as "HOST: line". JSON: each
// document the command writes as one line with "host" as its first member;
// an array becomes one line per element (an element that is not an object
// as {"host", "value"}); a line that is not JSON passes as "HOST: line".
class HostStream : public std::streambuf {
 public:
  HostStream(std::string host, bool json, std::ostream &sink);
  ~HostStream() override;
  HostStream(const HostStream &) = delete;
  HostStream &operator=(const HostStream &) = delete;
  // Writes what is left (a line without its newline, an unfinished document).
  void finish();

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char *text, std::streamsize count) override;
  int sync() override;

 private:
  enum class Mode { Between, Text, Document };
  void take(std::string_view bytes);
  void emit_text(std::string_view text);
  void emit_lines(std::string_view text);
  void emit_document();
  void write_line(const std::string &line);
  void deliver();  // under the lock

  std::string host_;
  std::string prefix_;  // "HOST: ", escaped
  bool json_;
  std::ostream &sink_;
  Mode mode_ = Mode::Between;
  std::string ready_;    // complete lines not yet delivered
  std::string pending_;  // the line or document begun
  std::size_t depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
};

// A host's standard output and error, and the style that writes to them.
class HostOutput {
 public:
  HostOutput(const std::string &host, const Style &style);
  HostOutput(const HostOutput &) = delete;
  HostOutput &operator=(const HostOutput &) = delete;
  const Style &style() const { return style_; }
  // Writes what is left on both streams.
  void finish();

 private:
  HostStream out_buffer_, err_buffer_;
  std::ostream out_, err_;
  Style style_;
};

// The session to a host (its daemon at `host`).
Endpoint host_endpoint(const Endpoint &endpoint, const std::string &host);

// Runs `body` for one host and returns its exit status; a ToolError (or
// anything else that escapes) is reported on the host's error stream.
int on_host(const HostOutput &output, const std::function<int()> &body);

using HostAction = std::function<int(Session &, const Style &)>;

// Runs `action` on every host concurrently, each with a session and output
// of its own; `all_at_once` for a command that does not end by itself
// (log --follow), else a bounded number of hosts at a time. Returns the
// exit status of summarise_hosts.
int run_on_hosts(const std::vector<std::string> &hosts, const Endpoint &endpoint,
                 const Style &style, const HostAction &action, bool all_at_once);

// The end of a run on several hosts: "qoradm: N of M hosts failed: A, B"
// (a JSON error with the failed hosts under "hosts") when any failed.
// Returns 0 when every host succeeded, 2 when every host reported a usage
// error, else 1.
int summarise_hosts(const std::vector<std::string> &hosts, const std::vector<int> &statuses,
                    const Style &style);

// The lock every host's stream writes under.
std::mutex &output_lock();

}  // namespace qoradm
