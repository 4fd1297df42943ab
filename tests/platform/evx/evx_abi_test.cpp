// The library's face: only evx_* symbols are exported, and the record layouts
// of the contract stay where they are.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstddef>

#include "evx.h"

namespace {

// Checks the binary face of the library from outside: dlsym looks names up in the running process,
// and sizes and offsets are compared with fixed numbers. The two symbol tests are opposites, one
// wanting an address for each public function and type descriptor, the other wanting null for
// internal C++ names. The layout test calls nothing in the library; it measures the records as
// evx.h declares them to this test.
TEST(EvxAbi, ContractSymbolsAreExported) {
  const char *symbols[] = {"evx_t_string",        "evx_t_boolean",         "evx_t_integer",
                           "evx_t_uinteger",      "evx_t_ulong",           "evx_t_time",
                           "evx_t_name",          "evx_t_opaque",          "evx_t_array_string",
                           "evx_data_new_struct", "evx_data_new_array",    "evx_array_set",
                           "evx_struct_set",      "evx_struct_get",        "evx_data_get_internal",
                           "evx_data_free",       "evx_name_create",       "evx_glob_create",
                           "evx_regex_create",    "evx_name_rele",         "evx_encode",
                           "evx_decode",          "evx_buf_release",       "evx_set_release_hook",
                           "evx_set_alloc_hook",  "evx_stats_live_values", "evx_stats_live_names",
                           "evx_name_match",      "evx_name_parse",        "evx_data_copy"};
  for (const char *s : symbols) EXPECT_NE(dlsym(RTLD_DEFAULT, s), nullptr) << s;
}

// dlsym wants names as the symbol table spells them, so C++ internals are given mangled. A name
// that exists nowhere also yields null, so these strings have to follow any change of name or
// signature.
TEST(EvxAbi, InternalsAreHidden) {
  // evx::xmalloc(size_t), evx::release(evx_data*), evx::g_live_values
  for (const char *s : {"_ZN3evx7xmallocEm", "_ZN3evx7releaseEP8evx_data",
                        "_ZN3evx13g_live_valuesE", "_ZN3evx11NameBuilder5startEimm"})
    EXPECT_EQ(dlsym(RTLD_DEFAULT, s), nullptr) << s;
}

// The numbers assume 8-byte pointers. For example d_user_private fills bytes 24 to 31, d_data
// starts at 32, and its 16 bytes give the total of 48.
TEST(EvxAbi, RecordLayouts) {
  EXPECT_EQ(sizeof(boolean_t), 4u);
  EXPECT_EQ(sizeof(evx_data_t), 48u);
  EXPECT_EQ(offsetof(evx_data_t, d_size), 8u);
  EXPECT_EQ(offsetof(evx_data_t, d_rsize), 12u);
  EXPECT_EQ(offsetof(evx_data_t, d_refs), 16u);
  EXPECT_EQ(offsetof(evx_data_t, d_lifetime), 20u);
  EXPECT_EQ(offsetof(evx_data_t, d_user_private), 24u);
  EXPECT_EQ(offsetof(evx_data_t, d_data), 32u);
  EXPECT_EQ(sizeof(evx_type_t), 56u);
  EXPECT_EQ(offsetof(evx_type_t, evx_t_name), 8u);
  EXPECT_EQ(offsetof(evx_type_t, t_id), 16u);
  EXPECT_EQ(offsetof(evx_type_t, t_size), 20u);
  EXPECT_EQ(offsetof(evx_type_t, t_aux), 24u);
  EXPECT_EQ(offsetof(evx_type_t, t_dynamic), 48u);
  EXPECT_EQ(sizeof(evx_structfield_t), 24u);
  EXPECT_EQ(sizeof(evx_enumval_t), 24u);
  EXPECT_EQ(offsetof(evx_enumval_t, ev_data), 16u);
}

}  // namespace
