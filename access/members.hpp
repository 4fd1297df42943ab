// Every member of the module's protocol with the right it needs and the way
// a refusal is answered: one table, read by the daemon before a request
// touches the repository and by qoradm to say which right was missing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "identity.hpp"
#include "rights.hpp"

namespace qoraccess {

enum class MemberKind { Lookup, Listing, Attribute, Method, Subscription };

// How a refusal reaches the client: as a QorError record with the code
// "DENIED" where the member has an error type, else as the status
// ZCE_SERVER_PRIV.
enum class DenialForm { QorError, Privilege };

// What the right is held on: the object's own service, or the manager as a
// whole (the master object and its events).
enum class Scope { Service, Manager };

struct Member {
  MemberKind kind;
  // "Entity" for a member that services and instances inherit; empty for
  // lookup and listing, which concern every interface.
  std::string_view interface;
  std::string_view name;
  Right right;
  DenialForm denial;
  Scope scope;
  // The ErrorTarget of a refusal and the argument that names it (-1: the
  // refusal names the object itself).
  std::string_view target;
  int target_argument;
  // The member changes the repository: it is audited.
  bool changes;
  // The member lists other objects: those the client may not read are left out.
  bool filtered;
};

// The whole table.
std::span<const Member> members();

// The member `name` of kind `kind` on an object of interface `interface`
// ("Service", "Instance", "Master"; inherited members included); null for a
// member the module does not have. Lookup and listing ignore the name.
const Member *find_member(MemberKind kind, std::string_view interface, std::string_view name);

// A refusal as the daemon answers it.
struct Refusal {
  DenialForm form;
  std::string target;   // ErrorTarget wire name
  std::string aux;      // what was refused: the group, property, snapshot or object
  std::string message;  // names the missing right
};

// `object` is the object's FMRI (or "the service manager"); `target_text` the
// value of the member's target argument where it has one.
Refusal refuse(const Member &member, Right missing, const Identity &who, const std::string &object,
               const std::optional<std::string> &target_text);

// How many refusals refuse() has made in this process for lack of `right`
// (the daemon's metrics).
std::uint64_t refusals_made(Right right);

}  // namespace qoraccess
