// The largest reply a call accepts: ZC_MAX_REPLY_SIZE from the environment
// (read once, at the first use), or what zc_set_max_reply_size set.
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "zc_internal.hpp"

namespace {

constexpr size_t kDefaultMaxReply = size_t{256} << 20;

// Bytes, or a count of KiB, MiB or GiB ("64M"); 0 for no limit. Anything
// else is not a size: the default stays.
bool parse_size(const char *text, size_t *out) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char *end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0) return false;
  unsigned shift = 0;
  switch (*end) {
    case '\0':
      break;
    case 'K':
      shift = 10;
      break;
    case 'M':
      shift = 20;
      break;
    case 'G':
      shift = 30;
      break;
    default:
      return false;
  }
  if (shift != 0 && end[1] != '\0') return false;
  if (value > (std::numeric_limits<size_t>::max() >> shift)) return false;
  *out = static_cast<size_t>(value) << shift;
  return true;
}

std::atomic<size_t> &limit() {
  // The environment is read once, when the first call needs the limit; a
  // program that changes its environment on other threads at that moment
  // gets what getenv gives it.
  static std::atomic<size_t> bytes{[] {
    size_t from_environment = kDefaultMaxReply;
    const char *text = std::getenv("ZC_MAX_REPLY_SIZE");  // NOLINT(concurrency-mt-unsafe)
    return parse_size(text, &from_environment) ? from_environment : kDefaultMaxReply;
  }()};
  return bytes;
}

}  // namespace

namespace zc {

bool reply_fits(size_t bytes) noexcept {
  const size_t most = limit().load(std::memory_order_relaxed);
  return most == 0 || bytes <= most;
}

}  // namespace zc

extern "C" {

size_t zc_set_max_reply_size(size_t bytes) {
  return limit().exchange(bytes, std::memory_order_relaxed);
}

size_t zc_max_reply_size(void) {
  return limit().load(std::memory_order_relaxed);
}

}  // extern "C"
