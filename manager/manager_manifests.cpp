// The objects served beside the module's: manifests imported and exported
// with the caller's rights, and the audit log.

#include <fnmatch.h>

#include <algorithm>
#include <cstring>

#include "manager_impl.hpp"
#include "run_definition.hpp"

namespace qormgr {

// The audit log's one method: the entries the caller may read.
zc_err_t Manager::Impl::invoke_audit_log(void *context, zs_object_t *, const char *, int argc,
                                         evx_data_t **argv, evx_data_t **result,
                                         evx_data_t **error) {
  auto *self = static_cast<Impl *>(context);
  return self->guard(error, [&] {
    *result = qormgr::answer_entries(self->repository.database(), *self->current_access()->policy(),
                                     *self->caller(), argc, argv);
  });
}

// The manifests object: import and export with the caller's rights.
zc_err_t Manager::Impl::invoke_manifests(void *context, zs_object_t *, const char *method, int argc,
                                         evx_data_t **argv, evx_data_t **result,
                                         evx_data_t **error) {
  auto *self = static_cast<Impl *>(context);
  auto status = self->answer(error, [&] {
    const Args args{argc, argv};
    if (std::strcmp(method, "import") == 0) {
      *result =
          qormgr::import_outcome_value(self->import(args.string(0), args.string(1))).release();
    } else if (std::strcmp(method, "export") == 0) {
      *result =
          qormgr::export_outcome_value(self->export_services(args.optional_strings(0))).release();
    } else {
      throw ServiceError("INVALID", "NONE", std::string("unknown method ") + method);
    }
  });
  std::lock_guard guard_lock(self->lock);
  self->publish_changes();
  return status;
}

// Adds what is new in the manifest and updates the manifest layer of what
// exists, in one transaction with its audit, after the whole manifest has
// been parsed and the caller found to hold the modify right on every
// service it names: all or nothing.
qormgr::ImportOutcome Manager::Impl::import(const std::string &text, const std::string &name) {
  const auto decided = decider();
  const auto &who = decided.who;
  const auto &policy = decided.policy;
  // Parsing costs many times the text's size: a caller who can modify no
  // service at all is refused before it.
  if (!policy->may_hold_somewhere(*who, qoraccess::Right::Modify))
    throw qormgr::Denied(qoraccess::refuse(qormgr::kImportMember, qoraccess::Right::Modify, *who,
                                           "any service", std::nullopt));
  if (const std::size_t limit = manifest_limit; text.size() > limit)
    throw ServiceError(
        "INVALID", "NONE",
        name + ": longer than the " + std::to_string(limit) + " bytes a manifest may have");
  Manifest manifest;
  {
    // One manifest parsed at a time, outside the repository's lock: the
    // memory a parse takes stays bounded, and other requests go on. One
    // account's many imports wait their turn behind others', or, where
    // threads must not wait, are refused while another is parsed.
    std::optional<qormgr::Turn> parsing;
    if (imports_wait)
      parsing.emplace(import_turns, static_cast<std::int64_t>(who->uid));
    else if (!parsing.emplace(import_turns, qormgr::Turn::IfFree{}).held())
      throw ServiceError("BADSTATE", "NONE", kImportBusy);
    try {
      manifest = parse_manifest(text, name);
    } catch (const ManifestError &error) {
      throw ServiceError("INVALID", "NONE", error.what());
    }
  }
  for (const auto &service : manifest.services) {
    if (!policy->allows(*who, qoraccess::Right::Modify, service.name))
      throw qormgr::Denied(qoraccess::refuse(qormgr::kImportMember, qoraccess::Right::Modify, *who,
                                             service_fmri(service.name), std::nullopt));
    // What an instance runs is code run as the daemon: its own right.
    // Customisations count too: an exported manifest carries the
    // administrator's layer, and an import puts it back.
    auto names_run_group = [](const std::vector<PgSeed> &pgs, const Customisations &customised) {
      for (const auto &pg : pgs)
        if (pg.name == kRunGroup) return true;
      for (const auto &pg : customised.pgs)
        if (pg.name == kRunGroup) return true;
      for (const auto &prop : customised.properties)
        if (prop.pg == kRunGroup) return true;
      return false;
    };
    bool runs = names_run_group(service.pgs, service.customised);
    for (const auto &instance : service.instances)
      runs = runs || names_run_group(instance.pgs, instance.customised);
    if (runs && !policy->allows(*who, qoraccess::Right::Run, service.name))
      throw qormgr::Denied(qoraccess::refuse(qormgr::kImportMember, qoraccess::Right::Run, *who,
                                             service_fmri(service.name), std::nullopt));
  }
  std::lock_guard guard(lock);
  Transaction txn(repository.database(), Transaction::Kind::Write);
  const auto changes = repository.import_manifest(manifest);
  qormgr::ImportOutcome outcome;
  std::vector<qormgr::AuditEntry> entries;
  // What the import added or changed is audited; what it left as it was is
  // reported as such.
  auto audit = [&](const std::vector<EntityKey> &keys, std::vector<std::string> &reported,
                   const char *operation) {
    for (const auto &key : keys) {
      reported.push_back(key.fmri());
      if (!operation) continue;
      qormgr::AuditEntry entry;
      entry.time = Timestamp::now();
      entry.uid = static_cast<std::int64_t>(who->uid);
      entry.user = who->user;
      entry.operation = operation;
      entry.object = key;
      entries.push_back(std::move(entry));
    }
  };
  audit(changes.added, outcome.added, "import");
  audit(changes.updated, outcome.updated, "import (update)");
  audit(changes.unchanged, outcome.unchanged, nullptr);
  std::vector<qormgr::AuditTrim> trimmed;
  if (!entries.empty())
    trimmed = qormgr::AuditTrail(repository.database()).record(entries, policy->audit_limit());
  txn.commit();
  report(trimmed, policy->audit_limit());
  return outcome;
}

// The services the caller may read that a pattern matches (a glob on the
// service name, "qor:/" prefix allowed; every one without patterns).
qormgr::ExportOutcome Manager::Impl::export_services(
    const std::optional<std::vector<std::string>> &patterns) {
  const auto decided = decider();
  const auto &who = decided.who;
  const auto &policy = decided.policy;
  auto wanted = [&](const EntityKey &service) {
    if (!policy->allows(*who, qoraccess::Right::Read, service.service)) return false;
    if (!patterns) return true;
    return std::any_of(patterns->begin(), patterns->end(), [&](const std::string &pattern) {
      std::string_view glob = pattern;
      if (glob.rfind("qor:/", 0) == 0) glob.remove_prefix(5);
      return fnmatch(std::string(glob).c_str(), service.service.c_str(), 0) == 0;
    });
  };
  Manifest manifest;
  {
    std::lock_guard guard(lock);
    manifest = repository.export_manifest(wanted);
  }
  qormgr::ExportOutcome outcome;
  for (const auto &service : manifest.services)
    outcome.services.push_back(service_fmri(service.name));
  outcome.manifest = write_manifest(manifest);
  return outcome;
}

}  // namespace qormgr
