// The uniform stub. Every attribute reader and method stub is one call of
// get() or invoke() naming the remote member, its argument kinds and its
// result kind:
//
//   clear the outs -> check preconditions -> convert the arguments into a
//   vector on the stack -> one zc_get / zc_invoke -> release every argument
//   -> convert the result, deliver the error record, or pass the status on.
//
// No data value outlives the call; the only heap blocks made here are the
// ones handed to the caller.
#pragma once

#include <array>
#include <climits>
#include <cstdlib>

#include "marshal/enums.h"
#include "marshal/records.h"
#include "qor_client.h"
#include "zavclient.h"

namespace qor::stubs {

// ---------------------------------------------------------------------------
// Preconditions: the fixed text, reported with the stub's own name.
// ---------------------------------------------------------------------------

struct Precondition {
  bool holds = true;
  const char *text = nullptr;
  const char *file = nullptr;
  unsigned line = 0;
  const char *function = nullptr;
};

[[noreturn]] void precondition_failed(const Precondition &failed) noexcept;

inline void check(const Precondition &precondition) noexcept {
  if (!precondition.holds) {
    precondition_failed(precondition);
  }
}

// Evaluated in the stub itself, so that the report names its file, line and
// function. The condition only reads arguments; it is checked after the outs
// are cleared.
#define QOR_REQUIRE(condition, text)                                 \
  ::qor::stubs::Precondition {                                       \
    static_cast<bool>(condition), text, __FILE__, __LINE__, __func__ \
  }

inline constexpr Precondition no_precondition{};

// ---------------------------------------------------------------------------
// Argument kinds: each converts itself into its slot; 0 on success.
// ---------------------------------------------------------------------------

struct Text {
  const char *value;
  int to_value(evx_data_t **slot) const { return string_to_evx(value, slot); }
};

// A null pointer sends the argument without value.
struct OptionalText {
  const char *value;
  int to_value(evx_data_t **slot) const {
    if (value == nullptr) {
      *slot = nullptr;
      return 0;
    }
    return string_to_evx(value, slot);
  }
};

struct Unsigned {
  unsigned value;
  int to_value(evx_data_t **slot) const { return uinteger_to_evx(value, slot); }
};

struct Integer {
  int value;
  int to_value(evx_data_t **slot) const { return integer_to_evx(value, slot); }
};

// Enumeration and boolean_t parameters are read as their bits (enum_bits): a
// C caller may have stored any int. A boolean is passed on unchanged; the
// runtime decides what a value other than 0 and 1 is.
struct Boolean {
  explicit Boolean(const boolean_t &parameter) : value(marshal::enum_bits(parameter)) {}
  int value;
  int to_value(evx_data_t **slot) const {
    return boolean_to_evx(static_cast<boolean_t>(value), slot);
  }
};

// A constant outside the table fails the conversion.
struct PropertyTypeArg {
  explicit PropertyTypeArg(const qor_PropertyType_t &parameter)
      : value(marshal::enum_bits(parameter)) {}
  int value;
  int to_value(evx_data_t **slot) const {
    return marshal::enum_to_evx(t__client_PropertyType, value, slot);
  }
};

struct TextVector {
  const char **values;
  int count;
  int to_value(evx_data_t **slot) const { return string_array_to_evx_array(values, count, slot); }
};

// A null vector sends the argument without value; its count is ignored.
struct OptionalTextVector {
  const char **values;
  int count;
  int to_value(evx_data_t **slot) const {
    if (values == nullptr) {
      *slot = nullptr;
      return 0;
    }
    return string_array_to_evx_array(values, count, slot);
  }
};

struct PropChanges {
  const qor_PropChange_t *records;
  int count;
  int to_value(evx_data_t **slot) const {
    return marshal::PropChange_array_to_evx_array(records, count, slot);
  }
};

// Converts the arguments in order; on the first failure releases the slots
// made before it, in order, and fails.
template <std::size_t N, class... Args>
bool convert_arguments(std::array<evx_data_t *, N> &slots, const Args &...args) {
  std::size_t made = 0;
  const bool converted = (... && (args.to_value(&slots[made]) == 0 && (++made, true)));
  if (!converted) {
    for (std::size_t i = 0; i < made; ++i) {
      evx_data_free(slots[i]);
    }
  }
  return converted;
}

// ---------------------------------------------------------------------------
// Result kinds: clear() runs at entry; take() converts the received value,
// releases it on every path and stores the outs only on success.
// ---------------------------------------------------------------------------

struct NoResult {
  static constexpr bool has_value = false;
  void clear() const {}
  zc_err_t take(zc_instance_t * /*handle*/, evx_data_t * /*value*/) const { return ZCE_OK; }
};

// A string; a nullable one may come back without value.
struct TextResult {
  static constexpr bool has_value = true;
  char **out;
  bool nullable = false;
  void clear() const { *out = nullptr; }
  zc_err_t take(zc_instance_t * /*handle*/, evx_data_t *value) const {
    if (value == nullptr) {
      return nullable ? ZCE_OK : ZCE_CLIENT_NOMEM;
    }
    char *text = nullptr;
    const int rc = evx_to_string(value, &text);
    evx_data_free(value);
    if (rc != 0) {
      return ZCE_CLIENT_NOMEM;
    }
    *out = text;
    return ZCE_OK;
  }
};

// boolean_t or qor_QORState_t: converted into a local, stored on success.
template <class Scalar, int (*convert)(evx_data_t *, Scalar *)>
struct ScalarResult {
  static constexpr bool has_value = true;
  Scalar *out;
  void clear() const {}
  zc_err_t take(zc_instance_t * /*handle*/, evx_data_t *value) const {
    Scalar local{};
    const int rc = value != nullptr ? convert(value, &local) : -1;
    evx_data_free(value);
    if (rc != 0) {
      return ZCE_CLIENT_NOMEM;
    }
    *out = local;
    return ZCE_OK;
  }
};
using BooleanResult = ScalarResult<boolean_t, evx_to_boolean>;
using StateResult = ScalarResult<qor_QORState_t, marshal::evx_to_QORState>;

template <class R>
struct RecordResult {
  static constexpr bool has_value = true;
  R **out;
  void clear() const { *out = nullptr; }
  zc_err_t take(zc_instance_t *handle, evx_data_t *value) const {
    R *record = marshal::new_record<R>(value, handle);
    evx_data_free(value);
    if (record == nullptr) {
      return ZCE_CLIENT_NOMEM;
    }
    *out = record;
    return ZCE_OK;
  }
};

// Element count of a received array value, or -1 when it is not one (or too
// large for the caller's int count). The count is the array value's own
// d_rsize; the internal record only lists the elements.
inline long array_count(evx_data_t *value) {
  if (value == nullptr || evx_data_get_internal(value, DT_ARRAY) == nullptr ||
      value->d_rsize > INT_MAX) {
    return -1;
  }
  return static_cast<long>(value->d_rsize);
}

// A block of records with its count, allocated once for the whole array.
template <class R>
struct RecordArrayResult {
  static constexpr bool has_value = true;
  R **out;
  int *count;
  void clear() const { *out = nullptr; }
  zc_err_t take(zc_instance_t *handle, evx_data_t *value) const {
    const long n = array_count(value);
    R *block =
        n >= 0 ? static_cast<R *>(std::calloc(static_cast<std::size_t>(n), sizeof(R))) : nullptr;
    if (block == nullptr) {
      evx_data_free(value);
      return ZCE_CLIENT_NOMEM;
    }
    if (marshal::evx_array_to_record_array(value, handle, block) != 0) {
      evx_data_free(value);  // the converter has released the block
      return ZCE_CLIENT_NOMEM;
    }
    evx_data_free(value);
    *count = static_cast<int>(n);
    *out = block;
    return ZCE_OK;
  }
};

// A vector of strings with its count.
struct TextVectorResult {
  static constexpr bool has_value = true;
  char ***out;
  int *count;
  void clear() const { *out = nullptr; }
  zc_err_t take(zc_instance_t * /*handle*/, evx_data_t *value) const {
    const long n = array_count(value);
    char **vector =
        n >= 0 ? static_cast<char **>(std::calloc(static_cast<std::size_t>(n), sizeof(char *)))
               : nullptr;
    if (vector == nullptr) {
      evx_data_free(value);
      return ZCE_CLIENT_NOMEM;
    }
    if (evx_array_to_string_array(value, vector) != 0) {
      string_array_free(vector, static_cast<int>(n));
      evx_data_free(value);
      return ZCE_CLIENT_NOMEM;
    }
    evx_data_free(value);
    *count = static_cast<int>(n);
    *out = vector;
    return ZCE_OK;
  }
};

// ---------------------------------------------------------------------------
// The two engines.
// ---------------------------------------------------------------------------

// Turns the server's error object into a fresh record in the error out.
zc_err_t deliver_error(zc_instance_t *handle, evx_data_t *error_value, qor_QorError_t **error);

template <class Result>
zc_err_t finish(zc_instance_t *handle, zc_err_t status, evx_data_t *result_value,
                evx_data_t *error_value, const Result &result, qor_QorError_t **error) {
  if (status == ZCE_OK) {
    return result.take(handle, result_value);
  }
  if (status == ZCE_SERVER_OBJECT && error != nullptr) {
    return deliver_error(handle, error_value, error);
  }
  return status;
}

// A method call. `error` is the stub's error out.
template <class Result, class... Args>
zc_err_t invoke(zc_instance_t *handle, const char *method, const Precondition &precondition,
                const Result &result, qor_QorError_t **error, const Args &...args) {
  result.clear();
  *error = nullptr;
  check(precondition);

  constexpr std::size_t argc = sizeof...(Args);
  std::array<evx_data_t *, argc> slots{};
  if (!convert_arguments(slots, args...)) {
    return ZCE_CLIENT_NOMEM;
  }
  evx_data_t *result_value = nullptr;
  evx_data_t *error_value = nullptr;
  const zc_err_t status =
      zc_invoke(handle, method, Result::has_value ? &result_value : nullptr, &error_value,
                static_cast<int>(argc), argc > 0 ? slots.data() : nullptr);
  for (evx_data_t *slot : slots) {
    evx_data_free(slot);
  }
  return finish(handle, status, result_value, error_value, result, error);
}

// An attribute read. `error` is null for attributes without a read-error type.
template <class Result>
zc_err_t get(zc_instance_t *handle, const char *attribute, const Result &result,
             qor_QorError_t **error) {
  result.clear();
  if (error != nullptr) {
    *error = nullptr;
  }
  evx_data_t *result_value = nullptr;
  evx_data_t *error_value = nullptr;
  const zc_err_t status =
      zc_get(handle, attribute, &result_value, error != nullptr ? &error_value : nullptr);
  return finish(handle, status, result_value, error_value, result, error);
}

}  // namespace qor::stubs
