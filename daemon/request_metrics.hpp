// What qord counts of its clients' requests as it serves them: by method,
// how they ended and how long they took; and the pieces of the Prometheus
// text format the metrics are written in.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct iovec;

namespace qord {

// Requests by method: how many, how they ended, how long they ran. The
// shards record into it concurrently.
class RequestMetrics {
 public:
  // Distinct method labels kept; requests naming others count as "other".
  static constexpr std::size_t kMaxMethods = 96;

  // Times the request in `frame` while alive: the shard holds one around
  // the request's handling.
  class Timer {
   public:
    Timer(RequestMetrics *metrics, const uint8_t *frame, std::size_t size);
    ~Timer();
    Timer(const Timer &) = delete;
    Timer &operator=(const Timer &) = delete;

   private:
    RequestMetrics *metrics_;
    std::string method_;
    uint32_t id_ = 0;
    int status_ = -1;  // of the answer; -1 while none was sent
    std::chrono::steady_clock::time_point start_;
    Timer *outer_;
    friend class RequestMetrics;
  };

  // Every frame the daemon sends passes here: an answer to the request timed
  // on this thread gives the request its outcome.
  static void note_answer(const iovec *pieces, int count);

  // The method label of a request frame: the method or attribute name
  // ("enable", "get_state"), or the operation ("lookup", "list",
  // "subscribe", "unsubscribe").
  static std::string method_of(const uint8_t *frame, std::size_t size);

  // The request, import and latency families.
  void render(std::string &out) const;

 private:
  void record(const std::string &method, int status, double seconds);

  struct Method {
    std::string name;
    std::vector<std::uint64_t> buckets;  // per upper bound, not cumulative
    double sum = 0;
    std::uint64_t count = 0;
    std::array<std::uint64_t, 12> results{};  // by outcome (see result_label)
  };
  mutable std::mutex mu_;
  std::vector<Method> methods_;
};

// The text format's pieces: a family's HELP and TYPE lines, a label value
// escaped, a number.
namespace exposition {
void family(std::string &out, const char *name, const char *type, const char *help);
std::string label(std::string_view value);
std::string number(double value);
}  // namespace exposition

}  // namespace qord
