/*
 * Sorts log lines into kinds and admits a fixed number of each kind per window, counting the rest.
 * That count is reported only when another line of the kind arrives after the window has ended.
 */
#include "log_budget.hpp"

#include <cctype>

namespace qord {
namespace {

std::string_view kind_of(std::string_view line) {
  if (line.substr(0, 4) == "uid ") {
    std::size_t end = 4;
    while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end])) != 0) ++end;
    return line.substr(0, end);
  }
  // Without a ':' the whole line is its own kind.
  return line.substr(0, line.find(':'));
}

}  // namespace

bool LineBudget::admit(std::string_view line, Clock::time_point now, std::string &note) {
  note.clear();
  if (windows_.size() > 4096)  // forget the kinds that went quiet
    std::erase_if(windows_, [&](const auto &entry) {
      // A kind with lines held back stays, since its count is not yet reported.
      return now - entry.second.start > kWindow && entry.second.held_back == 0;
    });
  const std::string kind(kind_of(line));
  Window &window = windows_[kind];
  if (now - window.start > kWindow) {
    if (window.held_back > 0)
      note = kind + ": " + std::to_string(window.held_back) +
             " more lines like these were not logged (at most " + std::to_string(kLinesPerWindow) +
             " in " + std::to_string(kWindow.count()) + " s)";
    window = Window{now, 0, 0};
  }
  // Of 25 lines within 10 s, 20 pass and 5 are counted for the next note.
  if (window.lines >= kLinesPerWindow) {
    window.held_back++;
    return false;
  }
  window.lines++;
  return true;
}

}  // namespace qord
