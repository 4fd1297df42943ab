// Times as people read them beside the absolute ones: how long ago.
#pragma once

#include <ctime>
#include <string>

namespace qoradm {

// "just now", "42s ago", "12min ago", "3h 5min ago", "2d 4h ago"; a time
// ahead of `now` (clocks apart) reads "in 42s".
std::string age_text(const timespec &time, std::time_t now);
// local_time(time) followed by the age in parentheses.
std::string time_with_age(const timespec &time, std::time_t now);

}  // namespace qoradm
