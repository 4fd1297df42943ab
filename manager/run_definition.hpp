// What an instance runs, read from its properties: the property group
// "run" (composed as the instance sees it, the instance's own over the
// service's) becomes the supervisor's definition, the instance's
// dependencies its dependency rules. The keys are listed in
// manager/README.md, section "What an instance runs".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "repository.hpp"
#include "states.hpp"
#include "supervisor/unit.hpp"

namespace qormgr {

inline constexpr const char *kRunGroup = "run";

// nullopt: the instance runs nothing (no run/exec); a string: why the
// definition is unusable ("run/kind: 'forever' is not long-running, one-shot
// or child"), said as explain says it.
using RunDefinition = std::variant<std::monostate, sup::Definition, std::string>;

// `unit` names the unit (the instance's identity string); `instances_of`
// gives the instances of a service named as a dependency target.
RunDefinition run_definition(
    const std::string &unit, const std::vector<PropView> &properties,
    const std::vector<DependencyRule> &dependencies,
    const std::function<std::vector<std::string>(const std::string &service)> &instances_of);

}  // namespace qormgr
