/*
 * Maps each protocol member to the right it needs, through one compile-time table, and builds the
 * answer when that right is missing. find_member() picks the row for a kind, interface and name;
 * that row and the right found missing go into refuse(), which fills in a Refusal and adds one to
 * a process-wide counter that refusals_made() reads back. The table is constant and the counters
 * are atomic, so these functions take no lock and may run on several threads at once.
 */
#include "members.hpp"

#include <array>
#include <atomic>

namespace qoraccess {
namespace {

using enum MemberKind;
using enum DenialForm;
// Short names for the table's right and scope columns; the kind and denial columns use their
// enumerators directly through the using declarations above. No row asks for Right::Run, so a
// caller that finds that right lacking has to pass it to refuse() itself.
constexpr auto kRead = Right::Read;
constexpr auto kOperate = Right::Operate;
constexpr auto kModify = Right::Modify;
constexpr auto kService = Scope::Service;
constexpr auto kManager = Scope::Manager;

// kind, interface, name, right, denial, scope, target, target argument,
// changes, filtered
constexpr std::array kMembers{
    // Finding objects: a name the client may not read is refused whether or
    // not the object exists, so a refusal reveals nothing.
    Member{Lookup, "", "", kRead, Privilege, kService, "NONE", -1, false, false},
    Member{Listing, "", "", kRead, Privilege, kService, "NONE", -1, false, true},

    Member{Attribute, "Entity", "fmri", kRead, Privilege, kService, "NONE", -1, false, false},
    Member{Attribute, "Entity", "scope", kRead, Privilege, kService, "NONE", -1, false, false},
    Member{Attribute, "Entity", "service", kRead, Privilege, kService, "NONE", -1, false, false},
    Member{Attribute, "Entity", "dependencies", kRead, QorError, kService, "NONE", -1, false,
           false},
    Member{Attribute, "Entity", "manpages", kRead, QorError, kService, "NONE", -1, false, false},
    Member{Attribute, "Entity", "doclinks", kRead, QorError, kService, "NONE", -1, false, false},
    Member{Attribute, "Entity", "pgs", kRead, QorError, kService, "NONE", -1, false, false},
    Member{Attribute, "Entity", "decorations", kRead, QorError, kService, "NONE", -1, false, false},
    Member{Attribute, "Service", "instances", kRead, QorError, kService, "NONE", -1, false, false},
    Member{Attribute, "Instance", "instance", kRead, Privilege, kService, "NONE", -1, false, false},
    Member{Attribute, "Instance", "restarter", kRead, QorError, kService, "NONE", -1, false, false},
    Member{Attribute, "Instance", "enabled", kRead, QorError, kService, "NONE", -1, false, false},
    Member{Attribute, "Instance", "state", kRead, QorError, kService, "NONE", -1, false, false},
    Member{Attribute, "Instance", "ex_state", kRead, QorError, kService, "NONE", -1, false, false},
    Member{Attribute, "Instance", "snapshots", kRead, QorError, kService, "NONE", -1, false, false},
    Member{Attribute, "Master", "services", kRead, QorError, kManager, "NONE", -1, false, true},
    Member{Attribute, "Master", "instances", kRead, QorError, kManager, "NONE", -1, false, true},

    Member{Method, "Entity", "delete", kModify, QorError, kService, "NONE", -1, true, false},
    Member{Method, "Entity", "deleteCust", kModify, QorError, kService, "NONE", -1, true, false},
    Member{Method, "Entity", "createPG", kModify, QorError, kService, "PROPERTYGROUP", 0, true,
           false},
    Member{Method, "Entity", "deletePG", kModify, QorError, kService, "PROPERTYGROUP", 0, true,
           false},
    Member{Method, "Entity", "readPGDecorations", kRead, QorError, kService, "PROPERTYGROUP", 0,
           false, false},
    Member{Method, "Entity", "deletePGCust", kModify, QorError, kService, "PROPERTYGROUP", 0, true,
           false},
    Member{Method, "Entity", "readProperties", kRead, QorError, kService, "NONE", -1, false, false},
    Member{Method, "Entity", "writeProperties", kModify, QorError, kService, "NONE", -1, true,
           false},
    Member{Method, "Entity", "readProperty", kRead, QorError, kService, "PROPERTY", 0, false,
           false},
    Member{Method, "Entity", "writeProperty", kModify, QorError, kService, "PROPERTY", 0, true,
           false},
    Member{Method, "Entity", "deleteProperty", kModify, QorError, kService, "PROPERTY", 0, true,
           false},
    Member{Method, "Entity", "readPropertyDecorations", kRead, QorError, kService, "PROPERTY", 0,
           false, false},
    Member{Method, "Entity", "deletePropertyCust", kModify, QorError, kService, "PROPERTY", 0, true,
           false},
    Member{Method, "Entity", "getCommonName", kRead, QorError, kService, "NONE", -1, false, false},
    Member{Method, "Entity", "getDescription", kRead, QorError, kService, "NONE", -1, false, false},
    Member{Method, "Entity", "getPGTemplates", kRead, QorError, kService, "NONE", -1, false, false},
    Member{Method, "Entity", "getPropTemplates", kRead, QorError, kService, "PROPERTYGROUP", 0,
           false, false},
    Member{Method, "Instance", "readSnapshotPGs", kRead, QorError, kService, "SNAPSHOT", 0, false,
           false},
    Member{Method, "Instance", "readSnapshotProperties", kRead, QorError, kService, "SNAPSHOT", 1,
           false, false},
    Member{Method, "Instance", "readSnapshotProperty", kRead, QorError, kService, "PROPERTY", 0,
           false, false},
    Member{Method, "Instance", "clear", kOperate, QorError, kService, "NONE", -1, true, false},
    Member{Method, "Instance", "restart", kOperate, QorError, kService, "NONE", -1, true, false},
    Member{Method, "Instance", "refresh", kOperate, QorError, kService, "NONE", -1, true, false},
    Member{Method, "Instance", "maintain", kOperate, QorError, kService, "NONE", -1, true, false},
    Member{Method, "Instance", "enable", kOperate, QorError, kService, "NONE", -1, true, false},
    Member{Method, "Instance", "disable", kOperate, QorError, kService, "NONE", -1, true, false},
    Member{Method, "Instance", "getLogInfo", kRead, QorError, kService, "NONE", -1, false, false},

    // Events tell of every object, so subscribing needs the right to read
    // the manager as a whole.
    Member{Subscription, "Master", "statechange", kRead, Privilege, kManager, "NONE", -1, false,
           false},
    Member{Subscription, "Master", "additions", kRead, Privilege, kManager, "NONE", -1, false,
           false},
    Member{Subscription, "Master", "removals", kRead, Privilege, kManager, "NONE", -1, false,
           false},
};

// Matches a row's interface against the object's. "Entity" rows serve both "Service" and
// "Instance" but not "Master", and nothing is inherited the other way. So "fmri" is found on an
// instance, while "restart", an "Instance" row, is not found on a service.
bool offered_by(std::string_view member_interface, std::string_view interface) {
  if (member_interface == interface) return true;
  return member_interface == "Entity" && (interface == "Service" || interface == "Instance");
}

}  // namespace

// The span points into the constant table itself, so it stays valid for the life of the process
// and callers need not copy the rows.
std::span<const Member> members() {
  return kMembers;
}

// Scans the table from the top and returns the first match, so the order would matter if two rows
// could answer the same request. The kind is compared first because a name only has meaning within
// its kind. The result points into the static table: callers may keep it and must not free it.
const Member *find_member(MemberKind kind, std::string_view interface, std::string_view name) {
  for (const auto &member : kMembers) {
    if (member.kind != kind) continue;
    // These rows have an empty interface and name, so the comparison below would turn away any
    // real name. The kind alone identifies them, which works because each of the two kinds has a
    // single row.
    if (kind == Lookup || kind == Listing) return &member;
    if (member.name == name && offered_by(member.interface, interface)) return &member;
  }
  // Null means no row covers the request, for example (Method, "Service", "restart"). It is not a
  // refusal, and callers must test for it before passing the row on to refuse(), which takes a
  // reference.
  return nullptr;
}

namespace {
// Refusals made in this process, by the right missing (Read, Operate, Modify).
std::array<std::atomic<std::uint64_t>, 3> g_refusals{};

// Turns the flag values 1, 2 and 4 into the array positions 0, 1 and 2. Whatever is neither Read
// nor Operate lands on 2, so a refusal for Run is counted together with Modify and the index stays
// inside the array.
std::size_t right_index(Right right) {
  return right == Right::Read ? 0 : right == Right::Operate ? 1 : 2;
}
}  // namespace

// Relaxed order is enough, since the number stands alone and no other data is published through
// it. Values read for different rights are not a snapshot of one moment.
std::uint64_t refusals_made(Right right) {
  return g_refusals[right_index(right)].load(std::memory_order_relaxed);
}

// The right reported and counted is `missing`, not member.right, so a caller can refuse for a
// different right than the row names. The row supplies only the form, the target and the member's
// name.
Refusal refuse(const Member &member, Right missing, const Identity &who, const std::string &object,
               const std::optional<std::string> &target_text) {
  // Counted before any string is built, so the refusal is included even if an allocation below
  // throws.
  g_refusals[right_index(missing)].fetch_add(1, std::memory_order_relaxed);
  Refusal refusal;
  refusal.form = member.denial;
  refusal.target = std::string(member.target);
  // Names the argument only when the row has one and the caller supplied its text; otherwise the
  // object. For "writeProperty" (argument 0) with the text "config/port" this gives "config/port";
  // for "restart" (argument -1) it gives the object, whatever target_text holds.
  refusal.aux = member.target_argument >= 0 && target_text ? *target_text : object;
  std::string what = member.name.empty() ? std::string(member.kind == Lookup ? "lookup" : "listing")
                                         : std::string(member.name);
  // For a "statechange" subscription this reads: alice (uid 1001) lacks the read right on the
  // service manager (statechange refused).
  refusal.message = who.describe() + " lacks the " + std::string(right_name(missing)) +
                    " right on " + object + " (" + what + " refused)";
  return refusal;
}

}  // namespace qoraccess
