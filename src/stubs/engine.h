// The uniform stub. Every attribute reader is one call of get<A>() with the
// attribute's statement A, every method stub one call of invoke<M>() with
// the method's statement M (frame/member_schema.h), which gives the member's
// name, its argument kinds, its precondition and its result kind:
//
//   clear the outs -> check preconditions -> convert the arguments into a
//   vector on the stack -> one zc_get / zc_invoke -> release every argument
//   -> convert the result, deliver the error record, or pass the status on.
//
// No data value outlives the call; the only heap blocks made here are the
// ones handed to the caller.
#pragma once

#include <array>
#include <cstddef>
#include <type_traits>

#include "frame/member_schema.h"
#include "marshal/kinds.h"
#include "marshal/method.h"
#include "qor_client.h"
#include "zavclient.h"

namespace qor::stubs {

// ---------------------------------------------------------------------------
// Preconditions: the text derived from the statement, reported with the
// stub's own file, line and name.
// ---------------------------------------------------------------------------

struct Site {
  const char *file;
  unsigned line;
  const char *function;
};

// Evaluated in the stub itself, so that the report names its file, line and
// function.
// clang-format off
#define QOR_HERE ::qor::stubs::Site{__FILE__, __LINE__, __func__}
// clang-format on

[[noreturn]] void precondition_failed(const char *text, const Site &site) noexcept;

// ---------------------------------------------------------------------------
// Arguments: each bound to its parameter, then checked and converted by one
// loop.
// ---------------------------------------------------------------------------

struct Argument {
  bool missing;  // required, and given as a null pointer
  bool (*convert)(const void *in, bool nullable, evx_data_t **slot);
  const void *in;
  bool nullable;
};

template <class Kind>
Argument bind(const marshal::Param<Kind> &param, const typename Kind::In &in) {
  return {marshal::required(param) && marshal::absent<Kind>(in),
          [](const void *value, bool nullable, evx_data_t **slot) {
            return marshal::send<Kind>(*static_cast<const typename Kind::In *>(value), nullable,
                                       slot);
          },
          &in, param.nullable};
}

// Converts the arguments in order; on the first failure releases the slots
// made before it and fails.
template <std::size_t N>
bool convert_arguments(const std::array<Argument, N> &arguments,
                       std::array<evx_data_t *, N> &slots) {
  for (std::size_t made = 0; made < N; ++made) {
    if (!arguments[made].convert(arguments[made].in, arguments[made].nullable, &slots[made])) {
      for (std::size_t i = 0; i < made; ++i) {
        evx_data_free(slots[i]);
      }
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Results: clear() runs at entry and clears pointer outs only; take()
// converts the received value, releases it on every path and stores the outs
// only on success.
// ---------------------------------------------------------------------------

struct NoOuts {
  static constexpr bool has_value = false;
  void clear() const {}
  zc_err_t take(zc_instance_t * /*handle*/, evx_data_t * /*value*/, bool /*nullable*/) const {
    return ZCE_OK;
  }
};

template <class Kind, class Store>
zc_err_t take_result(zc_instance_t *handle, evx_data_t *value, bool nullable, Store store) {
  typename Kind::Native native{};
  const bool present = value != nullptr;
  const bool converted = marshal::receive<Kind>(value, nullable, handle, native);
  evx_data_free(value);
  if (!converted) {
    return ZCE_CLIENT_NOMEM;
  }
  if (present) {
    store(native);
  }
  return ZCE_OK;
}

// A value of a kind in one out: a string, a record, a boolean or a state.
template <class Kind>
struct Out {
  static constexpr bool has_value = true;
  typename Kind::Native *out;
  void clear() const {
    if constexpr (Kind::pointer) {
      *out = nullptr;
    }
  }
  zc_err_t take(zc_instance_t *handle, evx_data_t *value, bool nullable) const {
    return take_result<Kind>(handle, value, nullable,
                             [this](const typename Kind::Native &native) { *out = native; });
  }
};

// An array of a kind in two outs: the block and its count.
template <class Kind>
struct CountedOut {
  static constexpr bool has_value = true;
  using Element = typename Kind::Native::Element;
  Element **out;
  int *count;
  void clear() const { *out = nullptr; }
  zc_err_t take(zc_instance_t *handle, evx_data_t *value, bool nullable) const {
    return take_result<Kind>(handle, value, nullable, [this](const typename Kind::Native &native) {
      *out = native.data;
      *count = native.count;
    });
  }
};

template <class Kind>
struct OutsOf {
  using type =
      std::conditional_t<marshal::is_counted<typename Kind::Native>, CountedOut<Kind>, Out<Kind>>;
};
template <>
struct OutsOf<marshal::NoResult> {
  using type = NoOuts;
};
template <class Result>
using Outs = typename OutsOf<typename marshal::ResultTraits<Result>::Kind>::type;

// ---------------------------------------------------------------------------
// The two engines.
// ---------------------------------------------------------------------------

// Turns the server's error object into a fresh record in the error out.
zc_err_t deliver_error(zc_instance_t *handle, evx_data_t *error_value, qor_QorError_t **error);

template <class Result>
zc_err_t finish(zc_instance_t *handle, zc_err_t status, evx_data_t *result_value,
                evx_data_t *error_value, const Result &result, bool nullable,
                qor_QorError_t **error) {
  if (status == ZCE_OK) {
    return result.take(handle, result_value, nullable);
  }
  if (status == ZCE_SERVER_OBJECT && error != nullptr) {
    return deliver_error(handle, error_value, error);
  }
  return status;
}

// A method call, shaped by the method's statement M: the stub passes its
// outs and its arguments as the statement's kinds take them.
template <const auto &M, class Statement = std::remove_cvref_t<decltype(M)>>
struct Call;

template <const auto &M, class Result, class... Kinds>
struct Call<M, marshal::Method<Result, Kinds...>> {
  static constexpr auto condition = marshal::condition_text(marshal::required_params(M));

  // `error` is the stub's error out.
  static zc_err_t invoke(zc_instance_t *handle, const Site &site, const Outs<Result> &result,
                         qor_QorError_t **error, const typename Kinds::In &...in) {
    result.clear();
    *error = nullptr;

    constexpr std::size_t argc = sizeof...(Kinds);
    const std::array<Argument, argc> arguments = std::apply(
        [&](const auto &...param) { return std::array<Argument, argc>{bind(param, in)...}; },
        M.params);
    for (const Argument &argument : arguments) {
      if (argument.missing) {
        precondition_failed(condition.c_str(), site);
      }
    }

    std::array<evx_data_t *, argc> slots{};
    if (!convert_arguments(arguments, slots)) {
      return ZCE_CLIENT_NOMEM;
    }
    evx_data_t *result_value = nullptr;
    evx_data_t *error_value = nullptr;
    const zc_err_t status =
        zc_invoke(handle, M.name, Outs<Result>::has_value ? &result_value : nullptr, &error_value,
                  static_cast<int>(argc), argc > 0 ? slots.data() : nullptr);
    for (evx_data_t *slot : slots) {
      evx_data_free(slot);
    }
    return finish(handle, status, result_value, error_value, result,
                  marshal::ResultTraits<Result>::nullable, error);
  }
};

template <const auto &M>
inline constexpr auto invoke = &Call<M>::invoke;

// An attribute read, shaped by the attribute's statement A. An attribute
// without a read-error type has no error out: the stub passes nullptr.
template <const auto &A, class Statement = std::remove_cvref_t<decltype(A)>>
struct Get;

template <const auto &A, class Kind>
struct Get<A, marshal::Attribute<Kind>> {
  using ErrorOut = std::conditional_t<A.read_error, qor_QorError_t **, std::nullptr_t>;

  static zc_err_t read(zc_instance_t *handle, const Outs<Kind> &result, ErrorOut error) {
    result.clear();
    evx_data_t *result_value = nullptr;
    evx_data_t *error_value = nullptr;
    if constexpr (A.read_error) {
      *error = nullptr;
    }
    const zc_err_t status =
        zc_get(handle, A.name, &result_value, A.read_error ? &error_value : nullptr);
    return finish(handle, status, result_value, error_value, result, false, error);
  }
};

template <const auto &A>
inline constexpr auto get = &Get<A>::read;

}  // namespace qor::stubs
