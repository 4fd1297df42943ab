// Conversions between plain values and data values, and the release of
// string vectors and opaque holders.
#include <climits>

#include "zc_internal.hpp"

namespace {

// The value itself when it is a value of that kind, else null (a failed
// conversion). A value that is not live is misuse, reported and aborted by
// the data library.
const evx_data_t *of_kind(const evx_data_t *v, evx_datatype_t kind, const char *caller) {
  if (v == nullptr) return nullptr;
  evx_check_value(v, -1, caller);
  if (v->d_type == nullptr || v->d_type->t_type != kind) return nullptr;
  return v;
}

// Turns a failed creation into -1 and leaves the output untouched in that case.
int give(evx_data_t *v, evx_data_t **out) {
  if (v == nullptr) return -1;
  *out = v;
  return 0;
}

// Copies come from malloc, which is what lets string_array_free release them with free.
char *dup_string(const char *s) {
  size_t n = std::strlen(s) + 1;
  char *c = static_cast<char *>(std::malloc(n));
  if (c != nullptr) std::memcpy(c, s, n);
  return c;
}

}  // namespace

extern "C" {

int string_to_evx(const char *text, evx_data_t **out) {
  if (out == nullptr || text == nullptr) return -1;
  return give(evx_data_new_string(text), out);
}

int boolean_to_evx(boolean_t value, evx_data_t **out) {
  if (out == nullptr) return -1;
  // Any nonzero input is stored as exactly B_TRUE, so later comparisons with B_TRUE hold.
  return give(evx_data_new_boolean(value != B_FALSE ? B_TRUE : B_FALSE), out);
}

int integer_to_evx(int value, evx_data_t **out) {
  if (out == nullptr) return -1;
  return give(evx_data_new_integer(value), out);
}

int uinteger_to_evx(unsigned value, evx_data_t **out) {
  if (out == nullptr) return -1;
  return give(evx_data_new_uinteger(value), out);
}

int ulong_to_evx(unsigned long long value, evx_data_t **out) {
  if (out == nullptr) return -1;
  return give(evx_data_new_ulong(value), out);
}

int time_to_evx(struct timespec value, evx_data_t **out) {
  if (out == nullptr) return -1;
  return give(evx_data_new_time(value), out);
}

int name_to_evx(evx_name_t *name, evx_data_t **out) {
  if (out == nullptr || name == nullptr) return -1;
  evx_check_name(name, __func__);
  return give(evx_data_new_name(name), out);
}

int opaque_to_evx(zc_opaque_t *opaque, evx_data_t **out) {
  if (out == nullptr || opaque == nullptr) return -1;
  // A null block is accepted only with size 0.
  if (opaque->zco_data == nullptr && opaque->zco_size != 0) return -1;
  // Sizes beyond the unsigned int range are refused before the value is built.
  if (opaque->zco_size > UINT_MAX) return -1;
  return give(evx_data_new_opaque(opaque->zco_data, opaque->zco_size), out);
}

// Builds the whole array before storing it in out, so a failure leaves the caller's pointer as it
// was. A null vector is accepted when count is 0 and gives an empty array.
int string_array_to_evx_array(const char **strings, int count, evx_data_t **out) {
  if (out == nullptr || count < 0 || (strings == nullptr && count != 0)) return -1;
  // Checking all entries first means a null string fails before anything has been allocated.
  for (int i = 0; i < count; i++)
    if (strings[i] == nullptr) return -1;
  evx_data_t *array = evx_data_new_array(&evx_t_array_string, count);
  if (array == nullptr) return -1;
  for (int i = 0; i < count; i++) {
    evx_data_t *s = evx_data_new_string(strings[i]);
    if (s == nullptr) {
      // Strings already set are not freed one by one; freeing the array is the only cleanup for
      // them.
      evx_data_free(array);
      return -1;
    }
    evx_array_set(array, i, s);
  }
  *out = array;
  return 0;
}

// Gives the caller its own copy, to be released with free. The value is checked before out, so
// misuse is reported even when out is null.
int evx_to_string(evx_data_t *value, char **out) {
  const evx_data_t *v = of_kind(value, DT_STRING, __func__);
  if (out == nullptr || v == nullptr || v->d_data.string == nullptr) return -1;
  char *c = dup_string(v->d_data.string);
  if (c == nullptr) return -1;
  *out = c;
  return 0;
}

int evx_to_boolean(evx_data_t *value, boolean_t *out) {
  const evx_data_t *v = of_kind(value, DT_BOOLEAN, __func__);
  if (out == nullptr || v == nullptr) return -1;
  *out = v->d_data.boolean != B_FALSE ? B_TRUE : B_FALSE;
  return 0;
}

int evx_to_integer(evx_data_t *value, int *out) {
  const evx_data_t *v = of_kind(value, DT_INT, __func__);
  if (out == nullptr || v == nullptr) return -1;
  *out = v->d_data.integer;
  return 0;
}

int evx_to_uinteger(evx_data_t *value, unsigned *out) {
  const evx_data_t *v = of_kind(value, DT_UINT, __func__);
  if (out == nullptr || v == nullptr) return -1;
  *out = v->d_data.uinteger;
  return 0;
}

int evx_to_ulong(evx_data_t *value, unsigned long long *out) {
  const evx_data_t *v = of_kind(value, DT_ULONG, __func__);
  if (out == nullptr || v == nullptr) return -1;
  *out = v->d_data.ulong;
  return 0;
}

int evx_to_time(evx_data_t *value, struct timespec *out) {
  const evx_data_t *v = of_kind(value, DT_TIME, __func__);
  if (out == nullptr || v == nullptr) return -1;
  *out = v->d_data.time;
  return 0;
}

// Hands out what evx_name_hold returns rather than a text copy. If that is null, the output has
// already been set to null when -1 is returned.
int evx_to_name(evx_data_t *value, evx_name_t **out) {
  const evx_data_t *v = of_kind(value, DT_NAME, __func__);
  if (out == nullptr || v == nullptr || v->d_data.name == nullptr) return -1;
  *out = evx_name_hold(v->d_data.name);
  return *out != nullptr ? 0 : -1;
}

// Fills a holder supplied by the caller with a fresh copy of the bytes; both fields are written
// only once the copy has succeeded.
int evx_to_opaque(evx_data_t *value, zc_opaque_t *out) {
  const evx_data_t *v = of_kind(value, DT_OPAQUE, __func__);
  if (out == nullptr || v == nullptr) return -1;
  size_t n = v->d_size;
  if (n != 0 && v->d_data.opaque == nullptr) return -1;
  // Never a null block on success, also for no bytes.
  void *bytes = std::malloc(n != 0 ? n : 1);
  if (bytes == nullptr) return -1;
  if (n != 0) std::memcpy(bytes, v->d_data.opaque, n);
  out->zco_data = bytes;
  out->zco_size = n;
  return 0;
}

// The caller must supply room for as many pointers as the array has elements, because no capacity
// is passed in. Each slot receives its own malloc copy.
int evx_array_to_string_array(evx_data_t *array, char **strings) {
  if (array == nullptr || strings == nullptr) return -1;
  // One checked call for the array; its elements are its own and are only
  // checked for their kind, walked directly (a call per element would cost
  // much on large arrays).
  int n = 0;
  evx_data_t *const *elements = evx_array_elements(array, &n, __func__);
  if (elements == nullptr) return -1;
  for (int i = 0; i < n; i++) {
    const evx_data_t *e = elements[i];
    if (e == nullptr || e->d_type == nullptr || e->d_type->t_type != DT_STRING ||
        e->d_data.string == nullptr)
      return -1;
    char *c = dup_string(e->d_data.string);
    if (c == nullptr) return -1;
    strings[i] = c;
  }
  return 0;
}

// Frees the strings and the vector itself, so both must come from malloc; null entries are
// harmless to free.
void string_array_free(char **strings, int count) {
  if (strings == nullptr) return;
  for (int i = 0; i < count; i++) std::free(strings[i]);
  std::free(strings);
}

// Also frees the holder, so it must be a malloc block too, not a local variable or a member of
// another structure.
void opaque_free(zc_opaque_t *opaque) {
  if (opaque == nullptr) return;
  std::free(opaque->zco_data);
  std::free(opaque);
}

}  // extern "C"
