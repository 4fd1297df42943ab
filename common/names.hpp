// The words qoradm and qord show for the library's enumerations, and back.
#pragma once

#include <string>

#include "qor_client.h"

namespace qoradm {

const char *state_text(qor_QORState_t state);
const char *grouping_text(qor_DepGrouping_t grouping);
const char *restart_text(qor_DepRestart_t restart);
const char *type_text(qor_PropertyType_t type);
bool type_from_text(const std::string &text, qor_PropertyType_t *type);
const char *visibility_text(qor_PropertyVisibility_t visibility);
const char *error_code_text(qor_ErrorCode_t code);
const char *error_target_text(qor_ErrorTarget_t target);
// Why an instance is in `state`, for every state but OFFLINE (whose reason
// is what it waits for); `aux` is its auxiliary state, empty for none.
std::string state_reason(qor_QORState_t state, const std::string &aux);

}  // namespace qoradm
