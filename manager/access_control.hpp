// The access control of the service manager: who is calling, whether the
// policy in force lets them, and what the audit records of a change.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "audit.hpp"
#include "evx.h"
#include "identity.hpp"
#include "members.hpp"
#include "policy.hpp"

namespace qormgr {

using qoraccess::DenialForm;
using qoraccess::Identity;
using qoraccess::Member;
using qoraccess::MemberKind;
using qoraccess::Policy;
using qoraccess::PolicyStore;
using qoraccess::process_identity;
using qoraccess::Refusal;
using qoraccess::Right;
using qoraccess::Scope;

// A request refused for lack of a right; the manager answers it as
// `refusal.form` says and changes nothing.
class Denied : public std::runtime_error {
 public:
  explicit Denied(Refusal why) : std::runtime_error(why.message), refusal(std::move(why)) {}
  Refusal refusal;
};

class AccessControl {
 public:
  // Requests run as the caller their thread has been given (CallerScope),
  // else as `fallback`; without either they are refused.
  AccessControl(std::shared_ptr<PolicyStore> policies, std::shared_ptr<const Identity> fallback);
  // A manager that serves this process alone: every request is the
  // process's own, with every right, under the built-in policy.
  static std::shared_ptr<AccessControl> for_this_process();

  std::shared_ptr<const Identity> caller() const;
  std::shared_ptr<const Policy> policy() const { return policies_->current(); }
  PolicyStore &policies() { return *policies_; }

 private:
  std::shared_ptr<PolicyStore> policies_;
  std::shared_ptr<const Identity> fallback_;
};

// Makes `who` the caller of the requests this thread runs until the scope
// ends (the daemon sets it around every request of a connection).
class CallerScope {
 public:
  explicit CallerScope(std::shared_ptr<const Identity> who);
  ~CallerScope();
  CallerScope(const CallerScope &) = delete;
  CallerScope &operator=(const CallerScope &) = delete;

 private:
  std::shared_ptr<const Identity> who_;
  const std::shared_ptr<const Identity> *previous_;
};

// One request as the manager receives it.
struct Request {
  MemberKind kind;
  std::string_view interface;  // of the object: "Service", "Instance", "Master"
  std::string_view member;
  // The service or instance; none for the master object.
  std::optional<qormgr::EntityKey> object;
  int argc = 0;
  evx_data_t **argv = nullptr;
};

// The member the request calls, once `who` is found to hold its right.
// Throws Denied otherwise, also for a member the table does not know.
const Member &authorize(const Policy &policy, const Identity &who, const Request &request);

// Whether `who` may see `object` in a listing.
bool may_read(const Policy &policy, const Identity &who, const qormgr::EntityKey &object);

// What the audit records of a request that changes the repository.
ChangeRequest describe_change(const Member &member, const Request &request);

}  // namespace qormgr
