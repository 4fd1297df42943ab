// Representative values of the module's records for the reliability tests:
// arrays of several elements, nested records and every nullable field
// present, so that each conversion has as much to allocate as it can get.
// Built with the shared value primitives (stub_values.h, in tests/support);
// every builder returns a new value the caller owns.
#ifndef QOR_TEST_QOR_VALUES_H
#define QOR_TEST_QOR_VALUES_H

#include "evx.h"
#include "stub_values.h"

namespace qor_values {

using stub_test::kDomain;

evx_data_t *dependency(int i);
evx_data_t *manpage(int i);
evx_data_t *doclink(int i);
evx_data_t *property_group(int i);
evx_data_t *decoration(int i);
evx_data_t *pg_template(int i);
evx_data_t *prop_template(int i);
evx_data_t *property(int i);
evx_data_t *qor_error();
evx_data_t *extended_state();
evx_data_t *log_info();
evx_data_t *struct_service(int i);
evx_data_t *struct_instance(int i);
evx_data_t *state_change();
evx_data_t *addition_of_instance();
evx_data_t *addition_of_service();
evx_data_t *removal();

// An array of type `array_wire` holding `make(1)`, `make(2)`, `make(3)`.
evx_data_t *three(const char *array_wire, evx_data_t *(*make)(int));

}  // namespace qor_values

#endif
