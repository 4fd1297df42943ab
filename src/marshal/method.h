// Members stated as data. A method: its name, its parameters (name, kind,
// nullability) in descriptor order and the kind of its result; the
// descriptor's parameter table, the stub's argument conversion and the
// stub's precondition with its text are all derived from one statement, so
// they cannot disagree. An attribute: its name, the kind of its value and
// whether a read can answer with an error object; its descriptor and its
// reader are derived from it.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "evx.h"
#include "marshal/kinds.h"

namespace qor::marshal {

template <class K>
struct Param {
  using Kind = K;
  const char *name;
  bool nullable = false;
};

// Result kinds of a statement: a kind, a kind whose value may be absent, or
// no result at all (which the descriptor marks as nullable).
struct NoResult {};
template <class K>
struct Nullable {};

template <class Result>
struct ResultTraits {
  using Kind = Result;
  static constexpr bool nullable = false;
  static constexpr evx_type_t *type() { return Kind::type(); }
};
template <class K>
struct ResultTraits<Nullable<K>> {
  using Kind = K;
  static constexpr bool nullable = true;
  static constexpr evx_type_t *type() { return Kind::type(); }
};
template <>
struct ResultTraits<NoResult> {
  using Kind = NoResult;
  static constexpr bool nullable = true;
  static constexpr evx_type_t *type() { return nullptr; }
};

template <class Result, class... Kinds>
struct Method {
  const char *name;
  std::tuple<Param<Kinds>...> params;
};

template <class K>
constexpr Param<K> arg(const char *name) {
  return {name, false};
}
template <class K>
constexpr Param<K> nullable_arg(const char *name) {
  return {name, true};
}
template <class Result = NoResult, class... Kinds>
constexpr Method<Result, Kinds...> method(const char *name, Param<Kinds>... params) {
  return {name, {params...}};
}

template <class K>
struct Attribute {
  using Kind = K;
  const char *name;
  bool read_error;
};

template <class K>
constexpr Attribute<K> attribute(const char *name) {
  return {name, true};
}
template <class K>
constexpr Attribute<K> attribute_without_read_error(const char *name) {
  return {name, false};
}

// A parameter whose native side is a pointer and that may not be absent is
// asserted to be non-null.
template <class K>
constexpr bool required(const Param<K> &param) {
  return K::pointer && !param.nullable;
}

template <class Result, class... Kinds>
constexpr std::array<evx_parameter_t, sizeof...(Kinds)> parameter_table(
    const Method<Result, Kinds...> &method) {
  return std::apply(
      [](const auto &...param) {
        return std::array<evx_parameter_t, sizeof...(Kinds)>{
            evx_parameter_t{param.name, std::remove_cvref_t<decltype(param)>::Kind::type(),
                            param.nullable ? B_TRUE : B_FALSE}...};
      },
      method.params);
}

template <class Result, class... Kinds>
constexpr std::array<bool, sizeof...(Kinds)> required_params(
    const Method<Result, Kinds...> &method) {
  return std::apply(
      [](const auto &...param) { return std::array<bool, sizeof...(Kinds)>{required(param)...}; },
      method.params);
}

// A text made at compile time, with room for `capacity` characters.
template <std::size_t capacity>
struct FixedText {
  std::array<char, capacity + 1> chars{};
  std::size_t size = 0;

  constexpr void append(std::string_view part) {
    for (const char c : part) {
      chars[size++] = c;
    }
  }
  constexpr void append(std::size_t number) {
    if (number >= 10) {
      append(number / 10);
    }
    chars[size++] = static_cast<char>('0' + number % 10);
  }
  constexpr const char *c_str() const { return chars.data(); }
};

// The precondition text: one "argN != NULL" per required parameter, N its
// position, in ascending order, joined by " && "; empty when none is.
template <std::size_t N>
constexpr auto condition_text(const std::array<bool, N> &required) {
  constexpr std::size_t kLongestCondition = sizeof " && arg" + 20 + sizeof " != NULL";
  FixedText<N * kLongestCondition> text;
  for (std::size_t position = 0; position < N; ++position) {
    if (!required[position]) {
      continue;
    }
    if (text.size > 0) {
      text.append(" && ");
    }
    text.append("arg");
    text.append(position);
    text.append(" != NULL");
  }
  return text;
}

}  // namespace qor::marshal
