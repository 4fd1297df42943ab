// How many lines of one kind the log takes in a while: a client cannot fill
// the disk by making the daemon say the same thing over and over. Lines
// about a client start with "uid N", and are counted per uid; others are
// counted by what comes before their first ':'.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qord {

class LineBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kLinesPerWindow = 20;
  static constexpr std::chrono::seconds kWindow{10};

  // Whether the line may go to the log now. `note` is set to a line to
  // write first when lines of its kind were held back before.
  bool admit(std::string_view line, Clock::time_point now, std::string &note);

 private:
  struct Window {
    Clock::time_point start;
    std::size_t lines = 0;
    std::size_t held_back = 0;
  };
  std::unordered_map<std::string, Window> windows_;
};

}  // namespace qord
