// The rights a client can hold on the service manager: read (look),
// operate (start, stop and restart what is there), modify (change what is
// stored) and run (change what an instance runs, or as whom: the "run"
// property group, which the daemon executes with its own privileges).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qoraccess {

enum class Right : std::uint8_t { Read = 1, Operate = 2, Modify = 4, Run = 8 };

inline constexpr Right kAllRights[] = {Right::Read, Right::Operate, Right::Modify, Right::Run};

constexpr std::string_view right_name(Right right) {
  switch (right) {
    case Right::Read:
      return "read";
    case Right::Operate:
      return "operate";
    case Right::Modify:
      return "modify";
    case Right::Run:
      return "run";
  }
  return "?";
}

constexpr std::optional<Right> right_from_name(std::string_view name) {
  for (auto right : kAllRights)
    if (right_name(right) == name) return right;
  return std::nullopt;
}

// A set of rights.
class Rights {
 public:
  constexpr Rights() = default;
  constexpr Rights(std::initializer_list<Right> rights) {
    for (auto right : rights) add(right);
  }
  static constexpr Rights all() { return {Right::Read, Right::Operate, Right::Modify, Right::Run}; }

  constexpr bool has(Right right) const { return (bits_ & bit(right)) != 0; }
  constexpr void add(Right right) { bits_ = static_cast<std::uint8_t>(bits_ | bit(right)); }
  constexpr void remove(Right right) { bits_ = static_cast<std::uint8_t>(bits_ & ~bit(right)); }
  constexpr bool empty() const { return bits_ == 0; }
  constexpr bool operator==(const Rights &) const = default;

 private:
  static constexpr std::uint8_t bit(Right right) { return static_cast<std::uint8_t>(right); }
  std::uint8_t bits_ = 0;
};

}  // namespace qoraccess
