/*
 * Turns the whole-second gap between a timestamp and the caller's `now` into a short phrase, alone
 * or after the local time.
 */
#include "times.hpp"

#include "output.hpp"

namespace qoradm {

std::string age_text(const timespec &time, std::time_t now) {
  // Nanoseconds are ignored: two moments within the same second read "just now".
  long long seconds = static_cast<long long>(now) - static_cast<long long>(time.tv_sec);
  const bool ahead = seconds < 0;
  if (ahead) seconds = -seconds;
  if (seconds == 0) return "just now";
  constexpr long long kMinute = 60, kHour = 60 * kMinute, kDay = 24 * kHour;
  std::string span;
  // At most two units, rounded down, the second left out when zero: 93784 seconds give "1d 2h",
  // 86400 give "1d".
  if (seconds < kMinute)
    span = std::to_string(seconds) + "s";
  else if (seconds < kHour)
    span = std::to_string(seconds / kMinute) + "min";
  else if (seconds < kDay)
    span =
        std::to_string(seconds / kHour) + "h" +
        (seconds % kHour >= kMinute ? " " + std::to_string(seconds % kHour / kMinute) + "min" : "");
  else
    span = std::to_string(seconds / kDay) + "d" +
           (seconds % kDay >= kHour ? " " + std::to_string(seconds % kDay / kHour) + "h" : "");
  return ahead ? "in " + span : span + " ago";
}

std::string time_with_age(const timespec &time, std::time_t now) {
  return local_time(time) + " (" + age_text(time, now) + ")";
}

}  // namespace qoradm
