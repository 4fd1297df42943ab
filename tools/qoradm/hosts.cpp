#include "hosts.hpp"

#include <cerrno>
#include <fstream>
#include <new>
#include <nlohmann/json.hpp>
#include <system_error>
#include <unordered_set>

#include "controls.hpp"
#include "errors.hpp"
#include "fanout.hpp"

namespace qoradm {

namespace {

// Hosts mostly wait for their daemons: more of them at once than objects.
constexpr std::size_t kHostWorkers = 32;
// A host's complete lines wait for its next flush (or its end) up to this
// much, so that one host's table or block stays together.
constexpr std::size_t kHeldBytes = std::size_t{64} * 1024;

// The result is a view into the caller's text and must not outlive it. Dropping '\r' lets files
// with CRLF line ends work.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::mutex &output_lock() {
  static std::mutex lock;
  return lock;
}

std::vector<std::string> read_hosts_file(const std::string &path) {
  std::ifstream in(path);
  if (!in)
    fail(kExitUsage,
         "--hosts: cannot read " + shown(path) + ": " + std::generic_category().message(errno));
  std::vector<std::string> listed, hosts;
  std::string line;
  // Skipped lines are counted too, so the number in an error matches the file. A '#' further along
  // a line is not a comment and stays in the address.
  for (std::size_t number = 1; std::getline(in, line); ++number) {
    const auto address = trimmed(line);
    if (address.empty() || address.front() == '#') continue;
    listed.emplace_back(address);
    check_address(listed.back(), shown(path) + ":" + std::to_string(number) + ": ");
  }
  // The loop ends the same way at the end of the file and on a read error; this tells them apart,
  // so half a list is not taken for the whole.
  if (in.bad()) fail(kExitUsage, "--hosts: cannot read " + shown(path));
  add_hosts(hosts, listed);
  if (hosts.empty()) fail(kExitUsage, shown(path) + ": no host addresses in the file");
  return hosts;
}

// Keeps the order of first appearance: {a} plus {b, a, b} gives {a, b}. Addresses are compared as
// text, so two spellings of one host both stay.
void add_hosts(std::vector<std::string> &hosts, const std::vector<std::string> &more) {
  std::unordered_set<std::string> seen(hosts.begin(), hosts.end());
  for (const auto &host : more)
    if (seen.insert(host).second) hosts.push_back(host);
}

// The prefix is built from `host_`, as the parameter has been moved from by then; this relies on
// `host_` being declared before `prefix_`.
HostStream::HostStream(std::string host, bool json, std::ostream &sink)
    : host_(std::move(host)), prefix_(printable(host_) + ": "), json_(json), sink_(sink) {}

HostStream::~HostStream() = default;

HostStream::int_type HostStream::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char byte = traits_type::to_char_type(c);
  take(std::string_view(&byte, 1));
  return c;
}

// Reports every byte as taken, since they are only stored or queued; a failing sink shows up in
// sync().
std::streamsize HostStream::xsputn(const char *text, std::streamsize count) {
  take(std::string_view(text, static_cast<std::size_t>(count)));
  return count;
}

// One lock covers both delivery and the sink's flush. An unfinished line or document stays in
// `pending_` and is not written here.
int HostStream::sync() {
  std::lock_guard guard(output_lock());
  deliver();
  return sink_.flush() ? 0 : -1;
}

void HostStream::deliver() {
  sink_ << ready_;
  ready_.clear();
}

// Each byte is looked at once: a line ends at its newline; a JSON document
// ends where its brackets, outside strings, balance.
void HostStream::take(std::string_view bytes) {
  // The mode, depth and string flags persist between calls, so input may be cut anywhere: "ab"
  // followed by "c\n" gives the one line "abc".
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    const char c = bytes[at];
    if (mode_ == Mode::Between) {
      // JSON: blanks between documents are dropped, a bracket begins one.
      if (json_ && (c == '\n' || c == ' ' || c == '\t' || c == '\r')) continue;
      const bool document = json_ && (c == '{' || c == '[');
      mode_ = document ? Mode::Document : Mode::Text;
      depth_ = 0;
      in_string_ = escaped_ = false;
    }
    if (mode_ == Mode::Text) {
      const auto end = bytes.find('\n', at);
      if (end == std::string_view::npos) {
        pending_.append(bytes.substr(at));
        return;
      }
      pending_.append(bytes.substr(at, end - at));
      emit_text(pending_);
      pending_.clear();
      mode_ = Mode::Between;
      // Moves to the newline itself; the loop's increment then steps past it.
      at = end;
      continue;
    }
    // The opening bracket passes through here too and takes the depth from 0 to 1. In {"a":"}"}
    // the quoted brace is skipped, and the last one brings the depth back to 0. Both kinds of
    // bracket share the counter, so mismatched pairs are left for the parser to reject.
    pending_ += c;
    if (in_string_) {
      if (escaped_)
        escaped_ = false;
      else if (c == '\\')
        escaped_ = true;
      else if (c == '"')
        in_string_ = false;
    } else if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if ((c == '}' || c == ']') && --depth_ == 0) {
      emit_document();
      pending_.clear();
      mode_ = Mode::Between;
    }
  }
}

// The lock is needed only for the sink; `ready_` belongs to this stream alone.
void HostStream::write_line(const std::string &line) {
  ready_ += line;
  ready_ += '\n';
  if (ready_.size() < kHeldBytes) return;
  std::lock_guard guard(output_lock());
  deliver();
}

void HostStream::emit_text(std::string_view text) {
  // A host's text is already escaped by the command that printed it.
  std::string line = prefix_;
  line.append(text);
  write_line(line);
}

void HostStream::emit_lines(std::string_view text) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    emit_text(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
}

void HostStream::emit_document() {
  using Json = nlohmann::ordered_json;
  const Json document = Json::parse(pending_, nullptr, false);
  if (document.is_discarded()) {
    emit_lines(pending_);  // looked like JSON, was not
    return;
  }
  auto line = [&](const Json &value) {
    Json tagged = Json::object();
    tagged["host"] = host_;
    if (value.is_object()) {
      for (const auto &[key, member] : value.items())
        if (key != "host") tagged[key] = member;
    } else {
      tagged["value"] = value;
    }
    write_line(qortext::escape_hidden_controls(
        tagged.dump(-1, ' ', false, Json::error_handler_t::replace)));
  };
  if (document.is_array()) {
    for (const auto &element : document) line(element);
  } else {
    line(document);
  }
}

void HostStream::finish() {
  if (mode_ == Mode::Text) emit_text(pending_);
  if (mode_ == Mode::Document) emit_lines(pending_);  // a document cut short
  pending_.clear();
  mode_ = Mode::Between;
  sync();
}

// The buffers are declared before the streams built on them. The copied style is then pointed at
// this object's own streams, so it must not be used after this object is gone.
HostOutput::HostOutput(const std::string &host, const Style &style)
    : out_buffer_(host, style.json, style.out()),
      err_buffer_(host, style.json, style.err()),
      out_(&out_buffer_),
      err_(&err_buffer_),
      style_(style) {
  style_.output = &out_;
  style_.errors = &err_;
  // Nobody can answer a question meant for one of many hosts.
  style_.can_ask = false;
}

void HostOutput::finish() {
  out_buffer_.finish();
  err_buffer_.finish();
}

Endpoint host_endpoint(const Endpoint &endpoint, const std::string &host) {
  Endpoint one = endpoint;
  one.address = host;
  return one;
}

int on_host(const HostOutput &output, const std::function<int()> &body) {
  const Style &style = output.style();
  try {
    // The inner level turns other exceptions into a ToolError, so that the outer one reports them
    // all in one place.
    try {
      return body();
    } catch (const std::bad_alloc &) {
      throw ToolError{kExitFailed, std::string(), std::nullopt};
    } catch (const std::exception &error) {
      throw ToolError{kExitFailed, printable(error.what(), kMessageLimit), std::nullopt};
    }
  } catch (const ToolError &error) {
    try {
      style.out().flush();
      report(error, style.json, style.err());
    } catch (...) {
      // Out of memory while reporting: the status still counts.
    }
    return error.status;
  } catch (...) {
    return kExitFailed;
  }
}

int run_on_hosts(const std::vector<std::string> &hosts, const Endpoint &endpoint,
                 const Style &style, const HostAction &action, bool all_at_once) {
  std::vector<int> statuses(hosts.size(), kExitFailed);
  for_each_concurrently(
      hosts.size(),
      [&](std::size_t k) {
        HostOutput output(hosts[k], style);
        // The session is created inside the guarded body, so an exception from its constructor
        // counts against this host alone.
        statuses[k] = on_host(output, [&] {
          Session session(host_endpoint(endpoint, hosts[k]), output.style().err());
          int status = action(session, output.style());
          // Flushing within the body turns a failed write into this host's failure even when the
          // action returned 0.
          if (!output.style().out().flush()) fail(kExitFailed, "cannot write to standard output");
          return status;
        });
        // Comes after on_host so that the error it reported is written out as well.
        output.finish();
      },
      all_at_once ? hosts.size() : kHostWorkers);
  return summarise_hosts(hosts, statuses, style);
}

// Statuses {2, 2} give 2, but {0, 2} gives 1: one success shows the command line itself was
// usable.
int summarise_hosts(const std::vector<std::string> &hosts, const std::vector<int> &statuses,
                    const Style &style) {
  std::vector<std::string> failed;
  bool all_usage = true;
  for (std::size_t k = 0; k < hosts.size(); ++k) {
    if (statuses[k] == 0) {
      all_usage = false;
      continue;
    }
    failed.push_back(hosts[k]);
    all_usage = all_usage && statuses[k] == kExitUsage;
  }
  if (failed.empty()) return 0;
  const int status = all_usage ? kExitUsage : kExitFailed;
  std::string names;
  for (const auto &host : failed) names += (names.empty() ? "" : ", ") + printable(host);
  const std::string message = std::to_string(failed.size()) + " of " +
                              std::to_string(hosts.size()) + " hosts failed: " + names;
  style.out().flush();
  if (!style.json) {
    style.err() << "qoradm: " << printable(message, kMessageLimit) << std::endl;
    return status;
  }
  // The error and the host list are members of one object, so the object stays open until both are
  // written.
  JsonWriter out(style.err(), false);
  out.object().key("error");
  write_error(out, ToolError{status, message, std::nullopt});
  // The failed hosts as a list of their own, beside the error.
  out.field("hosts", failed).end();
  return status;
}

}  // namespace qoradm
