// Property types and the checks a value must pass before it is stored.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qormgr {

// Property type names as they travel on the wire (the PropertyType members).
const std::vector<std::string_view> &property_type_names();
bool is_property_type(std::string_view name);

// Null when `value` is acceptable for `type`; otherwise a short reason
// ("'abc' is not a valid count").
std::optional<std::string> check_value(std::string_view type, std::string_view value);

// Names of property groups and properties: a letter, then letters, digits,
// '_', '-' or '.', at most 255 characters.
bool is_valid_element_name(std::string_view name);
// Service names: such elements joined by '/'; instance names: one element.
bool is_valid_service_name(std::string_view name);

// Identity strings: "qor:/<service>" or "qor:/<service>:<instance>".
std::string service_fmri(std::string_view service);
std::string instance_fmri(std::string_view service, std::string_view instance);
struct FmriParts {
  std::string service;
  std::string instance;  // empty for a service
};
std::optional<FmriParts> parse_fmri(std::string_view text);

}  // namespace qormgr
