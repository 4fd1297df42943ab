/*
 * Maps names and selector bytes to type descriptors. The main table is filled on first use, from
 * the runtime's registry and then the built-in types; a second table holds descriptors made by
 * hand. Decoding treats the two as one sequence, main table first, so a position in it is what a
 * seed's selector byte means. The module library must be loaded before the first lookup, or
 * resolving aborts. Both tables are filled behind plain flags without a lock, so first use belongs
 * on one thread.
 */
#include "fuzz_types.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zavclient.h"

namespace qor::fuzz {
namespace {

constexpr const char *kDomain = "org.zav.qor";

// Module types by wire name: seventeen structures, eleven arrays, seven
// enumerations. Appending keeps existing seeds meaningful; reordering does not.
constexpr const char *kModuleTypes[] = {
    "Dependency",
    "Property",
    "Manpage",
    "Doclink",
    "PropertyGroup",
    "PGTemplate",
    "PropTemplate",
    "PropChange",
    "Decoration",
    "QorError",
    "ExtendedState",
    "LogInfo",
    "StructService",
    "StructInstance",
    "StateChange",
    "Addition",
    "Removal",
    "PGTemplate_array",
    "Dependency_array",
    "Manpage_array",
    "Decoration_array",
    "StructService_array",
    "PropChange_array",
    "PropTemplate_array",
    "PropertyGroup_array",
    "Property_array",
    "StructInstance_array",
    "Doclink_array",
    "QORState",
    "ErrorTarget",
    "ErrorCode",
    "PropertyVisibility",
    "PropertyType",
    "DepRestart",
    "DepGrouping",
};
constexpr std::size_t kModuleCount = sizeof kModuleTypes / sizeof kModuleTypes[0];

// Must equal the number of rows in resolve: a missing row would leave a null name for strcmp to
// read, and an extra one does not compile.
constexpr std::size_t kBuiltinCount = 9;
constexpr std::size_t kCount = kModuleCount + kBuiltinCount;

FuzzType g_table[kCount];
bool g_ready = false;

void resolve() {
  std::size_t at = 0;
  for (const char *name : kModuleTypes) {
    evx_type_t *type = zc_type_find(kDomain, name);
    if (type == nullptr) {
      std::fprintf(stderr, "fuzz: module type %s not found\n", name);
      std::abort();
    }
    g_table[at++] = {name, type};
  }
  const FuzzType builtins[kBuiltinCount] = {
      {"string", &evx_t_string},
      {"boolean", &evx_t_boolean},
      {"integer", &evx_t_integer},
      {"uinteger", &evx_t_uinteger},
      {"ulong", &evx_t_ulong},
      {"time", &evx_t_time},
      {"name", &evx_t_name},
      {"opaque", &evx_t_opaque},
      {"string_array", &evx_t_array_string},
  };
  for (const FuzzType &builtin : builtins) g_table[at++] = builtin;
  g_ready = true;
}

// Synthetic descriptors. Deep_array nests further than values may.
constexpr int kChainLength = 40;
// Stays zeroed until synthetic_types links it, so Deep_array has to be reached through that
// function.
evx_type_t g_chain[kChainLength];

evx_type_t g_long = {DT_LONG, "long", -1, 0, {.t_array = nullptr}, B_FALSE};
evx_structfield_t g_odd_fields[] = {{"count", &g_long, B_TRUE}};
evx_type_t g_odd = {DT_STRUCT, "Odd", -1, 1, {.t_fields = g_odd_fields}, B_FALSE};

evx_type_t g_empty = {DT_STRUCT, "Empty", -1, 0, {.t_fields = nullptr}, B_FALSE};
evx_type_t g_empty_array = {DT_ARRAY, "Empty_array", -1, 0, {.t_array = &g_empty}, B_FALSE};
evx_type_t g_nothing = {DT_ENUM, "Nothing", -1, 0, {.t_enum = nullptr}, B_FALSE};

// Declared ahead because the types form a cycle: Tree's fields point to the array, and the array
// points back to Tree.
extern evx_type_t g_tree_array;
// Both fields are nullable, so a finite value can end the recursion at any node.
evx_structfield_t g_tree_fields[] = {{"label", &evx_t_string, B_TRUE},
                                     {"children", &g_tree_array, B_TRUE}};
evx_type_t g_tree = {DT_STRUCT, "Tree", -1, 2, {.t_fields = g_tree_fields}, B_FALSE};
evx_type_t g_tree_array = {DT_ARRAY, "Tree_array", -1, 0, {.t_array = &g_tree}, B_FALSE};

// The order fixes the selectors: these entries follow the 44 of the main table, from Deep_array at
// 44 to Odd at 49.
FuzzType g_synthetic[] = {
    {"Deep_array", &g_chain[0]},     {"Tree", &g_tree},       {"Empty", &g_empty},
    {"Empty_array", &g_empty_array}, {"Nothing", &g_nothing}, {"Odd", &g_odd},
};
constexpr std::size_t kSyntheticCount = sizeof g_synthetic / sizeof g_synthetic[0];
bool g_synthetic_ready = false;

}  // namespace

const FuzzType *synthetic_types() {
  if (!g_synthetic_ready) {
    // Each array's element type is the next array; the last one holds strings, which ends the
    // chain.
    for (int i = 0; i < kChainLength; i++)
      g_chain[i] = {DT_ARRAY,
                    "Deep_array",
                    -1,
                    0,
                    {.t_array = i + 1 < kChainLength ? &g_chain[i + 1] : &evx_t_string},
                    B_FALSE};
    g_synthetic_ready = true;
  }
  return g_synthetic;
}

std::size_t synthetic_type_count() {
  return kSyntheticCount;
}

// Synthetic names are tried first; any other goes to the main table, which aborts if it is unknown
// there.
std::size_t decode_type_index(const char *name) {
  const FuzzType *synthetic = synthetic_types();
  for (std::size_t i = 0; i < kSyntheticCount; i++)
    if (std::strcmp(synthetic[i].name, name) == 0) return kCount + i;
  return fuzz_type_index(name);
}

// The remainder over 50 entries makes every byte valid: 49 is Odd, 50 wraps to Dependency and 255
// gives entry 5, PGTemplate.
const FuzzType &decode_type(unsigned char selector) {
  const std::size_t index = selector % (kCount + kSyntheticCount);
  return index < kCount ? fuzz_types()[index] : synthetic_types()[index - kCount];
}

const FuzzType *fuzz_types() {
  if (!g_ready) resolve();
  return g_table;
}

std::size_t fuzz_type_count() {
  return kCount;
}

std::size_t fuzz_type_index(const char *name) {
  const FuzzType *table = fuzz_types();
  for (std::size_t i = 0; i < kCount; i++)
    if (std::strcmp(table[i].name, name) == 0) return i;
  std::fprintf(stderr, "fuzz: no type %s in the table\n", name);
  std::abort();
}

evx_type_t *fuzz_type(const char *name) {
  return fuzz_types()[fuzz_type_index(name)].type;
}

void fail(const char *what) {
  std::fprintf(stderr, "fuzz: property violated: %s\n", what);
  std::abort();
}

}  // namespace qor::fuzz
