// The policy and the callers the access tests share: in this process with
// callers given per thread, and against qord with real accounts.
#pragma once

#include <vector>

#include "identity.hpp"
#include "rights.hpp"

namespace qoraccess::testing {

inline const char *const kPolicy = R"(
audit_limit = 50

[[grant]]
groups = [61740]
rights = ["operate"]

[[grant]]
users = [61742]
services = ["network/*"]
rights = ["modify"]

[[deny]]
everyone = true
services = ["network/web"]
rights = ["read"]

[[grant]]
users = [61743]
services = ["network/web"]
rights = ["read", "operate", "modify", "run"]

[[grant]]
users = [61746]
services = ["network/web"]
rights = ["read", "operate", "modify"]

[[deny]]
users = [61745]
rights = ["read"]

[[deny]]
everyone = true
services = ["application/database"]
rights = ["read"]
)";

inline Identity account(uid_t uid, std::vector<gid_t> groups = {}) {
  return make_identity(uid, 61799, std::move(groups));
}

struct Caller {
  const char *what;
  Identity who;
  Rights on_web;         // what the policy above gives the caller on network/web
  bool reads_elsewhere;  // on network/ssh and the manager as a whole
};

inline const Caller kCallers[] = {
    {"an operator", account(61741, {61740}), {Right::Operate}, true},
    {"a network modifier", account(61742), {Right::Modify}, true},
    {"the web's owner", account(61743), Rights::all(), true},
    {"anyone else", account(61744), {}, true},
    {"an account that may read nothing", account(61745), {}, false},
    // Everything on the web but what it runs.
    {"the web's modifier", account(61746), {Right::Read, Right::Operate, Right::Modify}, true},
    {"root", account(0), Rights::all(), true},
};

}  // namespace qoraccess::testing
