// Properties read through the library, as lines that compare easily.
#pragma once

#include <string>
#include <vector>

#include "qor_client.h"

namespace qortest {

// "pg/name=v1,v2" per property, in the order of the answer, of the groups
// `groups` names (all when empty); "error N" when the read fails.
inline std::vector<std::string> read_property_lines(zc_instance_t *handle,
                                                    const std::vector<const char *> &groups) {
  qor_Property_t *props = nullptr;
  int count = 0;
  qor_QorError_t *error = nullptr;
  const zc_err_t status = qor_Entity_readProperties(
      handle, groups.empty() ? nullptr : const_cast<const char **>(groups.data()),
      static_cast<int>(groups.size()), &props, &count, &error);
  qor_QorError_free(error);
  if (status != ZCE_OK) return {"error " + std::to_string(status)};
  std::vector<std::string> out;
  for (int k = 0; k < count; ++k) {
    std::string line = std::string(props[k].sp_name ? props[k].sp_name : "") + "=";
    for (int v = 0; v < props[k].sp_values_count; ++v)
      line += (v ? "," : "") + std::string(props[k].sp_values[v]);
    out.push_back(line);
  }
  qor_Property_array_free(props, count);
  return out;
}

}  // namespace qortest
