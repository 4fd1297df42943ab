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
    "Dependency",         "Property",           "Manpage",           "Doclink",
    "PropertyGroup",      "PGTemplate",         "PropTemplate",      "PropChange",
    "Decoration",         "QorError",           "ExtendedState",     "LogInfo",
    "StructService",      "StructInstance",     "StateChange",       "Addition",
    "Removal",            "PGTemplate_array",   "Dependency_array",  "Manpage_array",
    "Decoration_array",   "StructService_array", "PropChange_array", "PropTemplate_array",
    "PropertyGroup_array", "Property_array",    "StructInstance_array", "Doclink_array",
    "QORState",           "ErrorTarget",        "ErrorCode",         "PropertyVisibility",
    "PropertyType",       "DepRestart",         "DepGrouping",
};
constexpr std::size_t kModuleCount = sizeof kModuleTypes / sizeof kModuleTypes[0];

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
      {"string", &evx_t_string},   {"boolean", &evx_t_boolean}, {"integer", &evx_t_integer},
      {"uinteger", &evx_t_uinteger}, {"ulong", &evx_t_ulong},   {"time", &evx_t_time},
      {"name", &evx_t_name},       {"opaque", &evx_t_opaque},
      {"string_array", &evx_t_array_string},
  };
  for (const FuzzType &builtin : builtins) g_table[at++] = builtin;
  g_ready = true;
}

}  // namespace

const FuzzType *fuzz_types() {
  if (!g_ready) resolve();
  return g_table;
}

std::size_t fuzz_type_count() { return kCount; }

std::size_t fuzz_type_index(const char *name) {
  const FuzzType *table = fuzz_types();
  for (std::size_t i = 0; i < kCount; i++)
    if (std::strcmp(table[i].name, name) == 0) return i;
  std::fprintf(stderr, "fuzz: no type %s in the table\n", name);
  std::abort();
}

evx_type_t *fuzz_type(const char *name) { return fuzz_types()[fuzz_type_index(name)].type; }

void fail(const char *what) {
  std::fprintf(stderr, "fuzz: property violated: %s\n", what);
  std::abort();
}

}  // namespace qor::fuzz
