/*
 * Counts requests by method, outcome and duration, and writes the totals in the Prometheus text
 * format. A Timer held around a request's handling puts itself in a thread-local slot, where
 * note_answer(), called on the same thread, finds it and stores the answer's status. When the
 * Timer ends it passes method, status and elapsed time to record(), which adds them up under the
 * mutex that render() also takes. A request whose answer was not noted by then counts as
 * "no_answer".
 */
#include "request_metrics.hpp"

#include <sys/uio.h>

#include <algorithm>
#include <cstdio>

#include "wire.hpp"
#include "zavclient.h"

namespace qord {

namespace {

// Upper bounds of the latency buckets, in seconds.
constexpr double kBuckets[] = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                               0.025,  0.05,    0.1,    0.25,  0.5,    1,     2.5};
// Each method keeps one bucket more than this, for durations above the last bound.
constexpr std::size_t kBucketCount = sizeof kBuckets / sizeof kBuckets[0];

// The request timed on this thread, if any.
thread_local RequestMetrics::Timer *t_timer = nullptr;

// Outcomes by answer status; the last two are "no answer" and any other.
constexpr const char *kResults[] = {"ok",      "object_error", "nomem",    "notfound",
                                    "priv",    "system",       "exists",   "mismatch",
                                    "illegal", "other",        "no_answer"};
// This and kNoAnswer are positions in kResults and must move with its entries.
constexpr std::size_t kOtherResult = 9;
constexpr std::size_t kNoAnswer = 10;

// Statuses from 0 up to ZCE_SERVER_ILLEGAL index kResults directly, so that table has to follow
// the order of the status constants. The Timer's initial -1 gives kNoAnswer.
std::size_t result_index(int status) {
  if (status < 0) return kNoAnswer;
  if (status <= ZCE_SERVER_ILLEGAL) return static_cast<std::size_t>(status);
  return kOtherResult;
}

// The name comes out of a client's frame, so only 1 to 48 letters, digits and underscores are
// accepted as a label.
bool plain_name(std::string_view name) {
  if (name.empty() || name.size() > 48) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  return true;
}

}  // namespace

namespace exposition {

// A label value in the exposition format's escaping.
std::string label(std::string_view value) {
  // An unescaped quote or newline would end the value or the line early, and a lone backslash
  // would be read as an escape.
  std::string out;
  for (char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string number(double value) {
  char text[64];
  // 17 significant digits let a double be read back exactly, though 0.1 is then written as
  // 0.10000000000000001, in the bucket labels too.
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// The help text is written unescaped, so it must not contain a newline.
void family(std::string &out, const char *name, const char *type, const char *help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

}  // namespace exposition

using exposition::family;
using exposition::label;
using exposition::number;

RequestMetrics::Timer::Timer(RequestMetrics *metrics, const uint8_t *frame, std::size_t size)
    : metrics_(metrics), outer_(t_timer) {
  // Without metrics the timer does nothing: the slot is left alone, and the destructor returns
  // early as well.
  if (metrics_ == nullptr) return;
  method_ = method_of(frame, size);
  if (size >= zc::wire::kHeaderSize) id_ = zc::wire::get_u32(frame + 4);
  // Started after the label is worked out, so that parsing is not part of the measured time.
  start_ = std::chrono::steady_clock::now();
  t_timer = this;
}

RequestMetrics::Timer::~Timer() {
  if (metrics_ == nullptr) return;
  // Puts back the timer that was active before, so nested timers must end in the reverse order of
  // their start.
  t_timer = outer_;
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start_;
  metrics_->record(method_, status_, took.count());
}

void RequestMetrics::note_answer(const iovec *pieces, int count) {
  Timer *timer = t_timer;
  if (timer == nullptr) return;
  // The frame's first 13 bytes: length, request id, operation, status.
  uint8_t head[13];
  std::size_t have = 0;
  // The head may be spread over several pieces: with pieces of 9 and 20 bytes, 9 are taken from
  // the first and 4 from the second.
  for (int k = 0; k < count && have < sizeof head; ++k) {
    const auto *bytes = static_cast<const uint8_t *>(pieces[k].iov_base);
    const std::size_t take = std::min(sizeof head - have, pieces[k].iov_len);
    std::copy(bytes, bytes + take, head + have);
    have += take;
  }
  // Frames too short to carry a status, and those that are not answers, leave the timer untouched.
  if (have < sizeof head || head[8] != zc::wire::kAnswer) return;
  // An answer with another id belongs to a different request than the one timed here.
  if (zc::wire::get_u32(head + 4) != timer->id_) return;
  timer->status_ = static_cast<int>(zc::wire::get_u32(head + 9));
}

std::string RequestMetrics::method_of(const uint8_t *frame, std::size_t size) {
  if (size < zc::wire::kHeaderSize) return "other";
  switch (frame[8]) {
    case zc::wire::kLookup:
      return "lookup";
    case zc::wire::kList:
      return "list";
    case zc::wire::kSubscribe:
      return "subscribe";
    case zc::wire::kUnsubscribe:
      return "unsubscribe";
    case zc::wire::kGet:
    case zc::wire::kInvoke: {
      // u64 object, then the name: u32 length with its NUL, the bytes.
      constexpr std::size_t at = zc::wire::kHeaderSize + 8;
      if (size < at + 4) return "other";
      const uint32_t length = zc::wire::get_u32(frame + at);
      // The length includes the NUL, so 2 is the least that holds a character; "enable" is sent as
      // 7. The subtraction cannot wrap, since the size was checked above, and it keeps the name
      // inside the frame.
      if (length < 2 || length > size - at - 4) return "other";
      std::string_view name(reinterpret_cast<const char *>(frame + at + 4), length - 1);
      if (!plain_name(name)) return "other";
      // The prefix keeps reading an attribute apart from invoking a method of the same name.
      return (frame[8] == zc::wire::kGet ? "get_" : "") + std::string(name);
    }
    default:
      return "other";
  }
}

void RequestMetrics::record(const std::string &method, int status, double seconds) {
  std::lock_guard lock(mu_);
  auto found = std::find_if(methods_.begin(), methods_.end(),
                            [&](const Method &m) { return m.name == method; });
  if (found == methods_.end()) {
    // A bounded set of labels: past it, every new name is "other".
    const std::string name = methods_.size() < kMaxMethods ? method : "other";
    // Searched again because the name may now be "other", which may already have an entry. If it
    // has none it is added past the limit, so the list can reach kMaxMethods + 1.
    found = std::find_if(methods_.begin(), methods_.end(),
                         [&](const Method &m) { return m.name == name; });
    if (found == methods_.end()) {
      methods_.push_back({name, std::vector<std::uint64_t>(kBucketCount + 1), 0, 0, {}});
      // push_back may move the elements, so the iterator is taken afresh.
      found = methods_.end() - 1;
    }
  }
  // Bounds are inclusive, as Prometheus defines "le": 0.001 lands in bucket 3, 0.003 in bucket 5,
  // and anything above 2.5 in the extra last one.
  std::size_t bucket = 0;
  while (bucket < kBucketCount && seconds > kBuckets[bucket]) ++bucket;
  found->buckets[bucket]++;
  found->sum += seconds;
  found->count++;
  found->results[result_index(status)]++;
}

void RequestMetrics::render(std::string &out) const {
  // Held for the whole rendering, so the families agree with one another; requests that finish
  // meanwhile wait in record().
  std::lock_guard lock(mu_);
  family(out, "qord_requests_total", "counter",
         "Requests the daemon's clients made, by method and outcome (the answer's status).");
  // Outcomes that have not occurred are left out. The results array has one slot more than
  // kResults has names, hence the stop at kNoAnswer.
  for (const auto &m : methods_)
    for (std::size_t r = 0; r < m.results.size() && r <= kNoAnswer; ++r)
      if (m.results[r] > 0)
        out += "qord_requests_total{method=\"" + label(m.name) + "\",result=\"" + kResults[r] +
               "\"} " + std::to_string(m.results[r]) + "\n";
  family(out, "qord_request_duration_seconds", "histogram",
         "How long requests took to handle, by method.");
  for (const auto &m : methods_) {
    std::uint64_t cumulative = 0;
    const std::string name = label(m.name);
    for (std::size_t b = 0; b <= kBucketCount; ++b) {
      // Stored counts are per bucket, but the format wants running totals: 2, 1, 3 is written as
      // 2, 3, 6. The "+Inf" line therefore equals the method's count.
      cumulative += m.buckets[b];
      out += "qord_request_duration_seconds_bucket{method=\"" + name + "\",le=\"" +
             (b < kBucketCount ? number(kBuckets[b]) : std::string("+Inf")) + "\"} " +
             std::to_string(cumulative) + "\n";
    }
    out += "qord_request_duration_seconds_sum{method=\"" + name + "\"} " + number(m.sum) + "\n";
    out += "qord_request_duration_seconds_count{method=\"" + name + "\"} " +
           std::to_string(m.count) + "\n";
  }
  family(out, "qord_imports_total", "counter",
         "Manifest imports: imported whole, or refused or failed with nothing imported.");
  // Outcome 0 is "ok"; every other one, "no_answer" included, counts as failed.
  std::uint64_t imported = 0, failed = 0;
  for (const auto &m : methods_)
    if (m.name == "import")
      for (std::size_t r = 0; r < m.results.size(); ++r)
        (r == 0 ? imported : failed) += m.results[r];
  // Both lines are written even at zero, so the series exist before the first import.
  out += "qord_imports_total{result=\"imported\"} " + std::to_string(imported) + "\n";
  out += "qord_imports_total{result=\"failed\"} " + std::to_string(failed) + "\n";
}

}  // namespace qord
