#include "access_control.hpp"

#include <unistd.h>

#include "run_definition.hpp"

namespace qormgr {
namespace {

// The caller of the current thread's request: a plain pointer into the
// CallerScope that set it, so the thread-local needs no destructor (whose
// registration could fail for want of memory).
thread_local const std::shared_ptr<const Identity> *t_caller = nullptr;

std::optional<std::string> string_argument(const Request &request, int index) {
  if (index < 0 || index >= request.argc) return std::nullopt;
  auto *value = evx_data_get_internal(request.argv[index], DT_STRING);
  if (!value || !value->d_data.string) return std::nullopt;
  return std::string(value->d_data.string);
}

bool boolean_argument(const Request &request, int index) {
  if (index < 0 || index >= request.argc) return false;
  auto *value = evx_data_get_internal(request.argv[index], DT_BOOLEAN);
  return value && value->d_data.boolean == B_TRUE;
}

// The names of the properties a writeProperties request changes.
std::vector<std::string> changed_names(const Request &request) {
  std::vector<std::string> names;
  const evx_data_t *array = request.argc > 0 ? request.argv[0] : nullptr;
  int count = array ? evx_array_count(array) : 0;  // -1: no array
  for (int k = 0; k < count; ++k) {
    auto *change = evx_data_get_internal(evx_array_get(array, k), DT_STRUCT);
    auto *name =
        change ? evx_data_get_internal(evx_struct_get(change, "name"), DT_STRING) : nullptr;
    if (name && name->d_data.string) names.emplace_back(name->d_data.string);
  }
  return names;
}

// Whether a change reaches the group that says what an instance runs and
// as whom: that is running code as the daemon's account, a right of its own.
bool changes_what_runs(const Member &member, const Request &request) {
  if (member.right != Right::Modify) return false;
  auto in_run_group = [](const std::string &path) {
    return path == kRunGroup || path.rfind(std::string(kRunGroup) + "/", 0) == 0;
  };
  if (member.name == "writeProperties") {
    for (const auto &name : changed_names(request))
      if (in_run_group(name)) return true;
    return false;
  }
  if (member.name == "createPG" || member.name == "deletePG" || member.name == "deletePGCust" ||
      member.name == "writeProperty" || member.name == "deleteProperty" ||
      member.name == "deletePropertyCust") {
    auto target = string_argument(request, 0);
    return target && in_run_group(*target);
  }
  return false;
}

}  // namespace

AccessControl::AccessControl(std::shared_ptr<PolicyStore> policies,
                             std::shared_ptr<const Identity> fallback)
    : policies_(std::move(policies)), fallback_(std::move(fallback)) {}

std::shared_ptr<AccessControl> AccessControl::for_this_process() {
  // By its ids alone: the embedded manager holds every right anyway, and
  // asking the user database here would put it on every command's path.
  auto self = std::make_shared<const Identity>(process_identity(false));
  return std::make_shared<AccessControl>(std::make_shared<PolicyStore>(std::string(), self->uid),
                                         self);
}

std::shared_ptr<const Identity> AccessControl::caller() const {
  return t_caller && *t_caller ? *t_caller : fallback_;
}

CallerScope::CallerScope(std::shared_ptr<const Identity> who)
    : who_(std::move(who)), previous_(t_caller) {
  t_caller = &who_;
}

CallerScope::~CallerScope() {
  t_caller = previous_;
}

const Member &authorize(const Policy &policy, const Identity &who, const Request &request) {
  const auto *member = find_member(request.kind, request.interface, request.member);
  std::string object = request.object ? request.object->fmri() : "the service manager";
  if (!member) {
    // Not in the table: nothing says who may call it, so nobody may.
    static constexpr Member kUnknown{
        MemberKind::Method, "",     "", Right::Modify, DenialForm::Privilege,
        Scope::Manager,     "NONE", -1, false,         false};
    throw Denied(refuse(kUnknown, Right::Modify, who, object, std::nullopt));
  }
  // Empty: the manager as a whole.
  std::string_view service;
  if (member->scope == Scope::Service && request.object) service = request.object->service;
  // Changing what runs needs the run right beside the member's own.
  if (changes_what_runs(*member, request) && !policy.allows(who, Right::Run, service))
    throw Denied(refuse(*member, Right::Run, who, object,
                        string_argument(request, member->target_argument)));
  if (!policy.allows(who, member->right, service))
    throw Denied(refuse(*member, member->right, who, object,
                        string_argument(request, member->target_argument)));
  return *member;
}

bool may_read(const Policy &policy, const Identity &who, const qormgr::EntityKey &object) {
  return policy.allows(who, Right::Read, object.service);
}

ChangeRequest describe_change(const Member &member, const Request &request) {
  ChangeRequest change;
  if (request.object) change.object = *request.object;
  change.operation = std::string(member.name);
  auto flag = [&](int index, const char *text) {
    if (boolean_argument(request, index)) change.operation += std::string(" (") + text + ")";
  };
  if (member.name == "enable" || member.name == "disable") flag(0, "temporary");
  if (member.name == "maintain") {
    flag(0, "immediate");
    flag(1, "temporary");
  }
  change.target = string_argument(request, member.target_argument);
  if (member.name == "writeProperties") {
    change.properties = changed_names(request);
  } else if (member.target == "PROPERTY" && change.target) {
    change.properties = {*change.target};
  } else if (member.right == Right::Modify && member.name != "delete") {
    // Groups and whole customisations: every property whose value changes.
    change.compare_properties = true;
  }
  return change;
}

}  // namespace qormgr
