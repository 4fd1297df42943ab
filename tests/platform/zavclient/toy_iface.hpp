// A small toy module for the zavclient tests, constant-initialised like the
// real module's tables: an enumeration with static singletons, a structure
// with an enumeration field, an error structure, a record array, a base
// interface and a derived one (whose vectors hold only its own members, so
// inherited members are found through ao_parents), and an unrelated one.
#ifndef ZC_TOY_IFACE_HPP
#define ZC_TOY_IFACE_HPP

#include "evx.h"
#include "zavclient.h"

namespace toy {

// Shared by all the interface tables below and by the tests when they build object names, so the
// two cannot drift apart.
inline constexpr const char *kDomain = "org.zav.toy";

// --- enumeration "Mood"
extern evx_type_t t_Mood;
// The values point to their type and the type's table points back to the values, which is why
// t_Mood is declared before it is defined. LT_CONST marks static storage that is not to be freed,
// and the integer member holds the ordinal.
inline evx_data_t e_Mood_CALM = {&t_Mood, 0, 0, 0, LT_CONST, nullptr, {.integer = 0}};
inline evx_data_t e_Mood_ANGRY = {&t_Mood, 0, 0, 0, LT_CONST, nullptr, {.integer = 1}};
// Ties each label and ordinal to the one object that stands for it. The position in the table
// equals the ordinal, so new members belong at the end.
inline evx_enumval_t t_values_Mood[] = {{"CALM", 0, &e_Mood_CALM}, {"ANGRY", 1, &e_Mood_ANGRY}};
// The 2 is the length of the table and must change with it. The union member that is initialised
// has to match the kind, here t_enum for DT_ENUM.
inline evx_type_t t_Mood = {DT_ENUM, "Mood", -1, 2, {.t_enum = t_values_Mood}, B_FALSE};
// Not a singleton of its descriptor: cannot travel.
inline evx_data_t e_Mood_FAKE = {&t_Mood, 0, 0, 0, LT_CONST, nullptr, {.integer = 1}};

// --- structure "Status" and its array
inline evx_structfield_t t_fields_Status[] = {
    {"label", &evx_t_string, B_FALSE},
    {"mood", &t_Mood, B_FALSE},
    {"count", &evx_t_integer, B_TRUE},
};
// The 3 counts the entries of t_fields_Status.
inline evx_type_t t_Status = {DT_STRUCT, "Status", -1, 3, {.t_fields = t_fields_Status}, B_FALSE};
// An array type names its element type and has no members of its own, so its count is 0.
inline evx_type_t t_array_Status = {DT_ARRAY, "Status_array",         -1,
                                    0,        {.t_array = &t_Status}, B_FALSE};

// --- error structure "Fault"
inline evx_structfield_t t_fields_Fault[] = {
    {"code", &evx_t_integer, B_FALSE},
    {"message", &evx_t_string, B_TRUE},
};
inline evx_type_t t_Fault = {DT_STRUCT, "Fault", -1, 2, {.t_fields = t_fields_Fault}, B_FALSE};

// --- event payload "Blob" (only reachable through an event)
inline evx_structfield_t t_fields_Note[] = {{"text", &evx_t_string, B_FALSE}};
inline evx_type_t t_Note = {DT_STRUCT, "Note", -1, 1, {.t_fields = t_fields_Note}, B_FALSE};

// --- interface "Base"
inline evx_attribute_t attr_title = {"title", S_PRIVATE, &evx_t_string, nullptr, nullptr,
                                     B_FALSE, B_FALSE,   B_FALSE,       B_TRUE,  B_FALSE};
// Unlike "title" and "maybe", this attribute declares an error type, so a failed read can carry a
// Fault.
inline evx_attribute_t attr_status = {"status", S_PRIVATE, &t_Status, &t_Fault, nullptr,
                                      B_FALSE,  B_FALSE,   B_FALSE,   B_TRUE,   B_FALSE};
// Differs from attr_title only in its name and its first flag.
inline evx_attribute_t attr_maybe = {"maybe", S_PRIVATE, &evx_t_string, nullptr, nullptr,
                                     B_TRUE,  B_FALSE,   B_FALSE,       B_TRUE,  B_FALSE};
// skew_attributes further down keeps the same order and replaces only the middle entry.
inline evx_attribute_t *base_attributes[] = {&attr_title, &attr_status, &attr_maybe};

// The flag on "note" lets a caller pass null for it, which the allocation test for echo does.
inline evx_parameter_t params_echo[] = {{"text", &evx_t_string, B_FALSE},
                                        {"note", &evx_t_string, B_TRUE}};
inline evx_parameter_t params_find[] = {{"key", &evx_t_string, B_FALSE}};
inline evx_parameter_t params_tags[] = {{"tags", &evx_t_array_string, B_TRUE}};
// The method takes a Mood and returns one, so the enumeration travels in both directions.
inline evx_parameter_t params_setmood[] = {{"mood", &t_Mood, B_FALSE}};
// Nine arguments: more than the runtime keeps inline.
inline evx_parameter_t params_many[] = {
    {"s", &evx_t_string, B_FALSE},   {"b", &evx_t_boolean, B_FALSE}, {"i", &evx_t_integer, B_FALSE},
    {"u", &evx_t_uinteger, B_FALSE}, {"ul", &evx_t_ulong, B_FALSE},  {"t", &evx_t_time, B_FALSE},
    {"n", &evx_t_name, B_FALSE},     {"o", &evx_t_opaque, B_TRUE},   {"st", &t_Status, B_TRUE},
};

// No arguments and no result: the count is 0 and both the result type and the parameter table are
// null. It can still fail with a Fault.
inline evx_method_t method_ping = {"ping",   S_PRIVATE, 0,       nullptr,
                                   &t_Fault, B_TRUE,    B_FALSE, nullptr};
// In each method the number must equal the length of the parameter table named at the end, here 2
// for params_echo.
inline evx_method_t method_echo = {"echo",   S_PRIVATE, 2,       &evx_t_string,
                                   &t_Fault, B_FALSE,   B_FALSE, params_echo};
inline evx_method_t method_find = {"find",   S_PRIVATE, 1,       &t_Status,
                                   &t_Fault, B_TRUE,    B_FALSE, params_find};
inline evx_method_t method_tags = {"tags",   S_PRIVATE, 1,       &t_array_Status,
                                   &t_Fault, B_FALSE,   B_FALSE, params_tags};
inline evx_method_t method_setmood = {"setmood", S_PRIVATE, 1,       &t_Mood,
                                      &t_Fault,  B_FALSE,   B_FALSE, params_setmood};
inline evx_method_t method_many = {"many",   S_PRIVATE, 9,       &evx_t_integer,
                                   &t_Fault, B_FALSE,   B_FALSE, params_many};
// The skewed twin uses this same table, so its methods keep the two-member Mood.
inline evx_method_t *base_methods[] = {&method_ping, &method_echo,    &method_find,
                                       &method_tags, &method_setmood, &method_many};

// Events are stored directly, while attributes and methods are reached through tables of pointers.
inline evx_event_t base_events[] = {{"changed", S_PRIVATE, &t_Status},
                                    {"noted", S_PRIVATE, &t_Note}};

inline const char *base_keys[] = {"type"};

// The five numbers count attributes, methods, events, parents and keys, in that order: 3, 6, 2, 0
// and 1. Each must agree with its array, since the arrays carry no end marker.
inline evx_object_t iface_Base = {
    kDomain,         "Base",       {{1, 2}, {0, 0}}, 3,       6,         2,       0,      1,
    base_attributes, base_methods, base_events,      nullptr, base_keys, nullptr, nullptr};

// --- interface "Derived": own members only; inherits through ao_parents
inline evx_attribute_t attr_extra = {"extra", S_PRIVATE, &evx_t_integer, &t_Fault, nullptr,
                                     B_FALSE, B_FALSE,   B_FALSE,        B_TRUE,   B_FALSE};
inline evx_attribute_t *derived_attributes[] = {&attr_extra};
inline evx_parameter_t params_twice[] = {{"n", &evx_t_integer, B_FALSE}};
inline evx_method_t method_twice = {"twice",  S_PRIVATE, 1,       &evx_t_integer,
                                    &t_Fault, B_FALSE,   B_FALSE, params_twice};
inline evx_method_t *derived_methods[] = {&method_twice};
// The only link to Base. A request for "status" or "changed" on a Derived object has to follow it,
// because neither is listed in Derived's own tables.
inline evx_object_t *derived_parents[] = {&iface_Base};
inline const char *derived_keys[] = {"name", "type"};

// The counts are 1, 1, 0, 1 and 2. There are no events of its own, so that pointer is null.
inline evx_object_t iface_Derived = {kDomain,
                                     "Derived",
                                     {{1, 2}, {0, 0}},
                                     1,
                                     1,
                                     0,
                                     1,
                                     2,
                                     derived_attributes,
                                     derived_methods,
                                     nullptr,
                                     derived_parents,
                                     derived_keys,
                                     nullptr,
                                     nullptr};

// --- interface "Other": unrelated, no members
inline evx_object_t iface_Other = {kDomain,   "Other", {{1, 2}, {0, 0}}, 0,       0,       0,
                                   0,         1,       nullptr,          nullptr, nullptr, nullptr,
                                   base_keys, nullptr, nullptr};

// --- a server-side twin of "Base" whose "status" attribute and "changed"
// event carry a Mood with a third member: an object published with it can
// send values the client's descriptors cannot decode (ordinal 2).
extern evx_type_t t_Mood3;
// CALM and ANGRY keep the ordinals they have in t_Mood, so a client still decodes them; only BORED
// falls outside its range of 0 to 1. Separate objects are needed because a value must be a
// singleton of the type it is encoded with.
inline evx_data_t e_Mood3_CALM = {&t_Mood3, 0, 0, 0, LT_CONST, nullptr, {.integer = 0}};
inline evx_data_t e_Mood3_ANGRY = {&t_Mood3, 0, 0, 0, LT_CONST, nullptr, {.integer = 1}};
inline evx_data_t e_Mood3_BORED = {&t_Mood3, 0, 0, 0, LT_CONST, nullptr, {.integer = 2}};
inline evx_enumval_t t_values_Mood3[] = {
    {"CALM", 0, &e_Mood3_CALM}, {"ANGRY", 1, &e_Mood3_ANGRY}, {"BORED", 2, &e_Mood3_BORED}};
// Still named "Mood", so the difference shows in the number of members and not in the name.
inline evx_type_t t_Mood3 = {DT_ENUM, "Mood", -1, 3, {.t_enum = t_values_Mood3}, B_FALSE};
inline evx_structfield_t t_fields_Status3[] = {
    {"label", &evx_t_string, B_FALSE},
    {"mood", &t_Mood3, B_FALSE},
    {"count", &evx_t_integer, B_TRUE},
};
// The same name and fields as t_Status; only the type of "mood" differs.
inline evx_type_t t_Status3 = {DT_STRUCT, "Status", -1, 3, {.t_fields = t_fields_Status3}, B_FALSE};
inline evx_attribute_t attr_status3 = {"status", S_PRIVATE, &t_Status3, &t_Fault, nullptr,
                                       B_FALSE,  B_FALSE,   B_FALSE,    B_TRUE,   B_FALSE};
// "title" and "maybe" are the very same descriptors as in Base, so only a read of "status" can
// bring the difference to light.
inline evx_attribute_t *skew_attributes[] = {&attr_title, &attr_status3, &attr_maybe};
inline evx_event_t skew_events[] = {{"changed", S_PRIVATE, &t_Status3},
                                    {"noted", S_PRIVATE, &t_Note}};
// Carries the domain, name, version and key of iface_Base, so a client sees an ordinary Base
// object and decodes its values with the two-member Mood.
inline evx_object_t iface_BaseSkew = {
    kDomain,         "Base",       {{1, 2}, {0, 0}}, 3,       6,         2,       0,      1,
    skew_attributes, base_methods, skew_events,      nullptr, base_keys, nullptr, nullptr};

// Registers the three interfaces (idempotent).
inline void register_all() {
  // iface_BaseSkew is not among these, so the descriptors registered under the name Base are the
  // ones without BORED.
  zc_interface_register(&iface_Base);
  zc_interface_register(&iface_Derived);
  zc_interface_register(&iface_Other);
}

}  // namespace toy

#endif
