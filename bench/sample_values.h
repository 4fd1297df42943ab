// Values a qor server answers with, built through the data library's public
// interface and the descriptors the client library registers at load. Used
// by the benchmarks and by the C++ layer's tests.
//
// Every builder returns a new value owned by the caller (evx_data_free), or
// null on exhaustion.
#ifndef QOR_SAMPLE_VALUES_H
#define QOR_SAMPLE_VALUES_H

#include <string>
#include <vector>

#include "evx.h"
#include "zavclient.h"

namespace qor_sample {

inline constexpr const char *kDomain = "org.zav.qor";

// A type descriptor of the module by wire name ("Property", "Property_array").
inline evx_type_t *type(const char *wire_name) {
  return zc_type_find(kDomain, wire_name);
}

inline void set(evx_data_t *structure, const char *field, evx_data_t *value) {
  evx_struct_set(structure, field, value);
}

inline evx_data_t *string_vector(const std::vector<std::string> &texts) {
  evx_data_t *array = evx_data_new_array(&evx_t_array_string, static_cast<int>(texts.size()));
  for (size_t i = 0; array != nullptr && i < texts.size(); ++i) {
    evx_array_set(array, static_cast<int>(i), evx_data_new_string(texts[i].c_str()));
  }
  return array;
}

// Property "name" of type ASTRING (ordinal 5) with the given values.
inline evx_data_t *property(const std::string &name, const std::vector<std::string> &values) {
  evx_data_t *record = evx_data_new_struct(type("Property"));
  set(record, "name", evx_data_new_string(name.c_str()));
  set(record, "type", evx_data_enum(type("PropertyType"), 5));
  set(record, "values", string_vector(values));
  return record;
}

// Builds an array of `count` elements of `array_type` from `element(i)`.
template <class Element>
evx_data_t *array_of(const char *array_type, int count, Element element) {
  evx_data_t *array = evx_data_new_array(type(array_type), count);
  for (int i = 0; array != nullptr && i < count; ++i) {
    evx_array_set(array, i, element(i));
  }
  return array;
}

// `count` properties "config/key<i>", each with `values_each` values.
inline evx_data_t *properties(int count, int values_each = 4) {
  return array_of("Property_array", count, [values_each](int i) {
    std::vector<std::string> values;
    for (int v = 0; v < values_each; ++v) {
      values.push_back("value " + std::to_string(v) + " of property " + std::to_string(i));
    }
    return property("config/key" + std::to_string(i), values);
  });
}

// `count` instances "svc:/site/app<i>:default", each with its object name,
// start time and state ONLINE (ordinal 5).
inline evx_data_t *struct_instances(int count) {
  return array_of("StructInstance_array", count, [](int i) {
    const std::string service = "site/app" + std::to_string(i);
    const char *keys[] = {"type", "service", "instance"};
    const char *values[] = {"Instance", service.c_str(), "default"};
    evx_name_t *name = evx_name_create(kDomain, 3, keys, values);
    evx_data_t *record = evx_data_new_struct(type("StructInstance"));
    set(record, "fmri", evx_data_new_string(("svc:/" + service + ":default").c_str()));
    set(record, "objectName", name != nullptr ? evx_data_new_name(name) : nullptr);
    set(record, "stime", evx_data_new_time(timespec{1700000000 + i, 250}));
    set(record, "state", evx_data_enum(type("QORState"), 5));
    evx_name_rele(name);
    return record;
  });
}

// `count` decorations; every other one leaves its nullable bundle, type and
// values without value.
inline evx_data_t *decorations(int count) {
  return array_of("Decoration_array", count, [](int i) {
    evx_data_t *record = evx_data_new_struct(type("Decoration"));
    set(record, "layer", evx_data_new_string(i % 2 == 0 ? "manifest" : "admin"));
    set(record, "modtime", evx_data_new_time(timespec{1700000000 + i, 0}));
    if (i % 2 == 0) {
      set(record, "bundle",
          evx_data_new_string(("/lib/manifest/app" + std::to_string(i) + ".xml").c_str()));
      set(record, "type", evx_data_new_string("astring"));
      set(record, "values", string_vector({"on", "off"}));
    }
    return record;
  });
}

// The server's error object; aux and message may be null (no value).
inline evx_data_t *qor_error(unsigned code_ordinal, unsigned target_ordinal, const char *aux,
                             const char *message) {
  evx_data_t *record = evx_data_new_struct(type("QorError"));
  set(record, "error", evx_data_enum(type("ErrorCode"), code_ordinal));
  set(record, "target", evx_data_enum(type("ErrorTarget"), target_ordinal));
  if (aux != nullptr) {
    set(record, "aux", evx_data_new_string(aux));
  }
  if (message != nullptr) {
    set(record, "message", evx_data_new_string(message));
  }
  return record;
}

}  // namespace qor_sample

#endif  // QOR_SAMPLE_VALUES_H
