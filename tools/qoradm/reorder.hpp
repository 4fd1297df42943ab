// Putting the events of several sources back in time order: each source's
// events come in order, but sources reach us with different delays, so an
// event waits a short window after it arrived for an earlier one from
// another source before it goes out, earliest event time first.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

namespace qoradm {

template <class Item>
class ReorderBuffer {
 public:
  using Clock = std::chrono::steady_clock;

  // With a zero window every item is due as it arrives.
  explicit ReorderBuffer(Clock::duration window) : window_(window) {}

  // `time`: the event's own time (nanoseconds); `arrived`: when it got here.
  void add(long long time, Clock::time_point arrived, Item item) {
    items_.emplace(Key{time, arrivals_++}, Entry{arrived, std::move(item)});
  }

  bool empty() const { return items_.empty(); }

  // When the earliest item will have waited its window (nullopt: none held).
  std::optional<Clock::time_point> next_due() const {
    if (items_.empty()) return std::nullopt;
    return items_.begin()->second.arrived + window_;
  }

  // The earliest item, once it has waited its window.
  std::optional<Item> take_due(Clock::time_point now) {
    if (items_.empty() || now < *next_due()) return std::nullopt;
    return take_first();
  }

  // The earliest item whether or not its window has passed (at the end).
  std::optional<Item> take_first() {
    if (items_.empty()) return std::nullopt;
    auto first = items_.begin();
    std::optional<Item> item(std::move(first->second.item));
    items_.erase(first);
    return item;
  }

 private:
  // Event time, then arrival: items of the same time keep their order.
  using Key = std::pair<long long, std::uint64_t>;
  struct Entry {
    Clock::time_point arrived;
    Item item;
  };
  Clock::duration window_;
  std::multimap<Key, Entry> items_;
  std::uint64_t arrivals_ = 0;
};

}  // namespace qoradm
