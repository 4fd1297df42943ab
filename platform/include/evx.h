/*
 * libevx.so.1 -- data values, type descriptors and object names.
 *
 * The first section is the contract every client module is written against:
 * record layouts, the built-in descriptors and the value, structure, array and
 * name operations. The second section is what this implementation adds for
 * the client runtime, servers and tests (constructors and accessors for every
 * kind of value, name inspection and matching, the wire encoding, counters).
 */
#ifndef EVX_H
#define EVX_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------- */
/* Contract                                                               */
/* ---------------------------------------------------------------------- */

/* C callers may pass any int as a boolean_t (non-zero is true); C++ sees it
 * with a fixed underlying type, so that every such value is a valid one. */
#ifdef __cplusplus
typedef enum : int { B_FALSE = 0, B_TRUE = 1 } boolean_t;
#else
typedef enum { B_FALSE = 0, B_TRUE = 1 } boolean_t;
#endif

typedef enum { S_UNDEFINED = 0, S_PRIVATE = 1, S_COMMITTED = 2 } evx_stability_t;

typedef enum {
  DT_VOID = 0,
  DT_BOOLEAN = 1,
  DT_INT = 2,
  DT_UINT = 3,
  DT_LONG = 4,
  DT_ULONG = 5,
  DT_FLOAT = 6,
  DT_DOUBLE = 7,
  DT_TIME = 8,
  DT_STRING = 9,
  DT_OPAQUE = 10,
  DT_SECRET = 11,
  DT_NAME = 12,
  DT_ENUM = 13,
  DT_ARRAY = 14,
  DT_STRUCT = 15,
  DT_DICTIONARY = 16,
  DT_REFERENCE = 17
} evx_datatype_t;

typedef enum { LT_COPY = 0, LT_FREE = 1, LT_CONST = 2, LT_REF = 3 } evx_lifetime_t;

typedef enum { NS_GLOB = 0, NS_REGEX = 1 } evx_pattern_scheme_t;

typedef struct evx_name evx_name_t;
typedef struct evx_type evx_type_t;
typedef struct evx_data evx_data_t;

typedef struct evx_structfield {
  const char *sf_name;
  evx_type_t *sf_type;
  boolean_t sf_nullable;
} evx_structfield_t;

typedef struct evx_enumval {
  const char *ev_name;
  int32_t ev_value;
  evx_data_t *ev_data;
} evx_enumval_t;

struct evx_type {
  evx_datatype_t t_type;
  const char *evx_t_name;
  int t_id;
  unsigned t_size;
  union {
    evx_type_t *t_array;
    evx_structfield_t *t_fields;
    evx_enumval_t *t_enum;
    struct {
      evx_type_t *key;
      evx_type_t *value;
      evx_type_t *value_array;
    } t_dict;
    const char *t_ref_type;
  } t_aux;
  boolean_t t_dynamic;
};

/*
 * A data value. Heap values carry d_lifetime LT_FREE and a reference count in
 * d_refs; enumeration values are the module's static singletons and are never
 * allocated or released. For arrays d_rsize is the element count; the
 * elements are listed by the record evx_data_get_internal gives, never by
 * the value itself (this implementation: the value's d_data.array is null,
 * its d_size is the byte size of the element vector, and the internal record
 * is another record whose d_rsize counts one slot more than there are
 * elements). A structure keeps its fields in d_data.array, one slot per entry
 * of its descriptor's field table (null: no value).
 */
struct evx_data {
  evx_type_t *d_type;
  unsigned d_size;
  unsigned d_rsize;
  unsigned d_refs;
  evx_lifetime_t d_lifetime;
  void *d_user_private;
  union {
    boolean_t boolean;
    int integer;
    unsigned uinteger;
    long long llong;
    unsigned long long ulong;
    double dbl;
    struct timespec time;
    char *string;
    void *opaque;
    evx_name_t *name;
    evx_data_t **array;
  } d_data;
};

typedef struct evx_version {
  int av_major;
  int av_minor;
} evx_version_t;

typedef struct evx_attribute {
  const char *aa_name;
  evx_stability_t aa_stability;
  evx_type_t *aa_type;
  evx_type_t *aa_read_error;
  evx_type_t *aa_write_error;
  boolean_t aa_nullable;
  boolean_t aa_re_nullable;
  boolean_t aa_we_nullable;
  boolean_t aa_readable;
  boolean_t aa_writeable;
} evx_attribute_t;

typedef struct evx_parameter {
  const char *ap_name;
  evx_type_t *ap_type;
  boolean_t ap_nullable;
} evx_parameter_t;

typedef struct evx_method {
  const char *am_name;
  evx_stability_t am_stability;
  int am_nargs;
  evx_type_t *am_result;
  evx_type_t *am_error;
  boolean_t am_nullable;
  boolean_t am_error_nullable;
  evx_parameter_t *am_args;
} evx_method_t;

typedef struct evx_event {
  const char *ae_name;
  evx_stability_t ae_stability;
  evx_type_t *ae_type;
} evx_event_t;

typedef struct evx_object {
  const char *ao_aname;
  const char *ao_ifname;
  evx_version_t ao_versions[2];
  int ao_nattributes;
  int ao_nmethods;
  int ao_nevents;
  int ao_nparents;
  int ao_nname_keys;
  evx_attribute_t **ao_attributes;
  evx_method_t **ao_methods;
  evx_event_t *ao_events;
  struct evx_object **ao_parents;
  const char **ao_name_keys;
  const char **ao_name_keys_ord;
  const char *ao_collection_name;
} evx_object_t;

/* Built-in type descriptors. */
extern evx_type_t evx_t_string;
extern evx_type_t evx_t_boolean;
extern evx_type_t evx_t_integer;
extern evx_type_t evx_t_uinteger;
extern evx_type_t evx_t_ulong;
extern evx_type_t evx_t_time;
extern evx_type_t evx_t_name;
extern evx_type_t evx_t_opaque;
extern evx_type_t evx_t_array_string;

/*
 * Misuse is never answered with a quiet failure: every function that takes a
 * data value, a name or a descriptor checks that it got a live one (made by
 * this library and not yet released; enumeration values are the module's
 * static records) and otherwise writes "libevx: misuse in <function>: ..." to
 * stderr and aborts. So do the constructors given a descriptor of another
 * kind, and the setters given a container of another kind, an element or
 * field value of the wrong type, an index out of range or an unknown field
 * name (their result is not examined: a refusal would go unnoticed). A
 * reader given null or a live value of another kind answers as documented
 * (null).
 */

/* New empty structure of a DT_STRUCT descriptor, or null. */
evx_data_t *evx_data_new_struct(evx_type_t *type);
/* New array of a DT_ARRAY descriptor with nelem empty slots, or null
 * (also for a negative count). */
evx_data_t *evx_data_new_array(evx_type_t *type, int nelem);
/* Both setters take the value over and return 0. A null element is not
 * stored (-1: the element slot stays empty and the array cannot be sent); a
 * null field value means no value. */
int evx_array_set(evx_data_t *array, int index, evx_data_t *elem);
int evx_struct_set(evx_data_t *structure, const char *field, evx_data_t *value);
/* Borrowed field value, or null for a field without value, a field the
 * structure does not have, or a value that is no structure (or null). */
evx_data_t *evx_struct_get(evx_data_t *structure, const char *field);
/* For DT_ARRAY the array's internal record (another record than the value,
 * with d_data.array listing the elements); for another kind the value itself
 * when it is of that kind; null when the value is of another kind (or null). */
evx_data_t *evx_data_get_internal(evx_data_t *value, evx_datatype_t kind);
/* Drops one reference; the last one releases the value and what it holds.
 * Does nothing for null and for enumeration singletons. */
void evx_data_free(evx_data_t *value);

evx_name_t *evx_name_create(const char *domain, int npairs, const char **keys, const char **values);
evx_name_t *evx_glob_create(const char *domain, int npairs, const char **keys, const char **values);
evx_name_t *evx_regex_create(const char *domain, int npairs, const char **keys,
                             const char **values);
void evx_name_rele(evx_name_t *name);

/* ---------------------------------------------------------------------- */
/* Additions of this implementation                                       */
/* ---------------------------------------------------------------------- */

/* Constructors; null on exhaustion or bad input (a null string). */
evx_data_t *evx_data_new_string(const char *text);
evx_data_t *evx_data_new_boolean(boolean_t value);
evx_data_t *evx_data_new_integer(int value);
evx_data_t *evx_data_new_uinteger(unsigned value);
evx_data_t *evx_data_new_ulong(unsigned long long value);
evx_data_t *evx_data_new_time(struct timespec value);
/* Takes a reference of its own on the name. */
evx_data_t *evx_data_new_name(evx_name_t *name);
/* Copies the bytes. */
evx_data_t *evx_data_new_opaque(const void *bytes, size_t size);
/* The singleton of member `ordinal` of a DT_ENUM descriptor, or null. */
evx_data_t *evx_data_enum(evx_type_t *type, unsigned ordinal);
/* Ordinal of an enumeration singleton of its descriptor, or -1. */
int evx_data_enum_ordinal(const evx_data_t *value);

/* Takes one more reference and returns the value (singletons unchanged). */
evx_data_t *evx_data_hold(evx_data_t *value);
/* Deep copy; singletons are shared. */
evx_data_t *evx_data_copy(const evx_data_t *value);
/* Structural equality (type, and content; names compare as names). */
boolean_t evx_data_equal(const evx_data_t *a, const evx_data_t *b);

/* The element vector of a live array value and its count in *count, in one
 * checked call (misuse reported as `caller`); null when the value is no
 * array. */
evx_data_t *const *evx_array_elements(const evx_data_t *array, int *count, const char *caller);
/* Element count of an array value, or -1 when it is not an array (or null). */
int evx_array_count(const evx_data_t *array);
/* Borrowed element, or null. */
evx_data_t *evx_array_get(const evx_data_t *array, int index);

/* Does `value` fit `type`: same descriptor, or an equal built-in one. */
boolean_t evx_type_accepts(const evx_type_t *type, const evx_data_t *value);

/* Names. */
evx_name_t *evx_name_hold(evx_name_t *name);
const char *evx_name_domain(const evx_name_t *name);
int evx_name_count(const evx_name_t *name);
const char *evx_name_key(const evx_name_t *name, int index);
const char *evx_name_value(const evx_name_t *name, int index);
/* Value of the first pair with that key, or null. */
const char *evx_name_get(const evx_name_t *name, const char *key);
/* -1 for a plain name, else the pattern scheme. */
int evx_name_scheme(const evx_name_t *name);
/* Same domain and the same pairs, in any order. */
boolean_t evx_name_equal(const evx_name_t *a, const evx_name_t *b);
/* Does `name` match `pattern` (same domain; every pattern pair matches a pair
 * of the name with the same key, as a whole-value glob or regular expression).
 * Returns 1 for a match, 0 for none, -1 for a pattern that cannot be compiled,
 * -2 when memory ran out while compiling or matching. */
int evx_name_match(const evx_name_t *pattern, const evx_name_t *name);
/* Canonical text "domain:key=value,key=value" with ',', '=', ':' and '\\'
 * escaped by '\\'; heap string freed with free(), or null. */
char *evx_name_to_string(const evx_name_t *name);
/* Inverse of evx_name_to_string for plain names, or null. */
evx_name_t *evx_name_parse(const char *text);

/* Wire encoding, driven by the expected descriptor. A value slot is one
 * presence byte (0: no value, 1: a value) followed by the value. Scalars are
 * little-endian fixed width, strings and opaque bytes a u32 length and the
 * bytes (strings without NUL), an enumeration its u32 ordinal, an array a u32
 * count and its elements (no empty element), a structure one slot per field
 * in field-table order, a name a scheme byte (0xff plain), the domain and a
 * u32 count of key/value string pairs.
 * Widths (clarification): boolean u8 (0 or 1); integer, uinteger i32/u32;
 * ulong u64; time i64 seconds then u32 nanoseconds (< 1e9). Each array element
 * is a slot whose presence byte must be 1. Containers nest at most 32 deep.
 * Kinds without an encoding (void, long, float, double, secret, dictionary,
 * reference) fail both ways. */
typedef struct evx_buf {
  uint8_t *data;
  size_t size;
  size_t capacity;
} evx_buf_t;
/* Appends the slot of `value` (may be null) to `buf`; 0 or -1 (exhaustion,
 * or a value that does not fit `type`). */
int evx_encode(const evx_type_t *type, const evx_data_t *value, evx_buf_t *buf);
/* Decodes one slot of `type` from bytes[*offset, size) and advances *offset;
 * 0 with *out set (null for no value), -1 for malformed input, -2 for
 * exhaustion, with nothing handed out and *offset unchanged. Every length and count is checked
 * against the bytes that are left. The decoded value and everything in it are
 * placed in one or a few large blocks that go back to the heap at once when
 * the last of those values is released; each value still has its own
 * reference count (a part held with evx_data_hold outlives the root and keeps
 * the blocks), names keep references of their own. */
int evx_decode(const evx_type_t *type, const uint8_t *bytes, size_t size, size_t *offset,
               evx_data_t **out);
/* Appends the start of the slot of an array of `type` (a DT_ARRAY
 * descriptor) with `count` elements; the slots of the elements, each made by
 * evx_encode with the element descriptor, complete it. A server that keeps
 * its elements encoded answers with such a start and the kept bytes. 0, or -1
 * (exhaustion, a descriptor of another kind or without an encoding, a count
 * over INT_MAX). */
int evx_encode_array_start(const evx_type_t *type, size_t count, evx_buf_t *buf);
void evx_buf_release(evx_buf_t *buf);

/* The misuse checks, for the client runtime: abort with a message naming
 * `caller` unless `value` is a live value (of DT kind `kind` when kind >= 0)
 * or `name` a live name. */
void evx_check_value(const evx_data_t *value, int kind, const char *caller);
void evx_check_name(const evx_name_t *name, const char *caller);

/* Counters for tests and leak checks. */
long evx_stats_live_values(void);
long evx_stats_live_names(void);
/* Called at every evx_data_free call with the value given (null and
 * singletons included), before anything is released; null removes the hook. */
typedef void (*evx_release_hook_f)(const evx_data_t *value, void *context);
void evx_set_release_hook(evx_release_hook_f hook, void *context);
/* Consulted before every allocation the library makes itself (not those
 * inside the C library, e.g. regcomp): a non-zero result makes that one
 * allocation fail, for failure-injection tests. Null removes the hook. */
typedef int (*evx_alloc_hook_f)(size_t size, void *context);
void evx_set_alloc_hook(evx_alloc_hook_f hook, void *context);

#ifdef __cplusplus
}
#endif

#endif /* EVX_H */
