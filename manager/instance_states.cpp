// Instance state: administrative actions, what a supervised instance's
// processes show, how each state change is recorded, and deletion of
// services and instances.
#include <optional>

#include "repository_internal.hpp"

namespace qormgr {

// Reads through the entity's record, whose status() is INVALID for a service.
InstanceStatus Repository::status(const EntityKey &key) {
  return record(key).status();
}

// Restart and Refresh qualify whatever `temporary` says; Enable, Disable and Maintain only when
// temporary. Clear never does, since it may lift maintenance that was set permanently: a temporary
// Disable gives true, a temporary Clear false.
bool Repository::changes_running_state_only(Action action, bool temporary) {
  return action == Action::Restart || action == Action::Refresh ||
         (temporary && action != Action::Clear);
}

// Must be called before the Transaction is opened, because the mark applies to the next one.
void Repository::relax_for(Action action, bool temporary) {
  if (changes_running_state_only(action, temporary)) db_.relax_next_transaction();
}

// Enable, Disable, Clear and Maintain change the instance's stored flags, then share the ending
// below the switch, where settle_around works out what follows from them. Restart and Refresh do
// not settle: they write their logs, commit and return from inside the switch. Any exception
// leaves the transaction uncommitted, so a refused action changes nothing in the database.
void Repository::act(const EntityKey &key, Action action, bool temporary, bool immediate) {
  relax_for(action, temporary);
  Transaction txn(db_, Transaction::Kind::Write);
  LogBatch logs(*this);
  auto id = entity_id(key);
  Statement row(db_, "SELECT state, maint, degraded FROM instance_state WHERE entity_id = ?");
  row.with(id);
  // Only instances have a row in instance_state, so a service's key ends here.
  if (!row.step()) throw ServiceError("INVALID", "NONE", key.fmri() + " is not an instance");
  auto state = state_from_name(row.text(0));
  bool running = state == State::Online || state == State::Degraded;
  auto now = Timestamp::now();
  std::string reason;
  switch (action) {
    case Action::Enable:
    case Action::Disable: {
      bool on = action == Action::Enable;
      // A permanent choice also clears the temporary one. After a temporary disable (temp_enabled
      // = 0), a plain enable stores enabled = 1 and temp_enabled = NULL, so the earlier override
      // does not linger.
      if (temporary)
        Statement(db_, "UPDATE instance_state SET temp_enabled = ? WHERE entity_id = ?")
            .with(on, id)
            .run();
      else
        Statement(db_,
                  "UPDATE instance_state SET enabled = ?, temp_enabled = NULL WHERE entity_id = ?")
            .with(on, id)
            .run();
      // Kept without a full stop because settle_around takes it as its reason too, for example
      // "disable (temporary) requested"; the log line adds the stop.
      reason =
          std::string(on ? "enable" : "disable") + (temporary ? " (temporary)" : "") + " requested";
      append_log(id, reason + ".", now);
      break;
    }
    case Action::Restart: {
      if (!running)
        throw ServiceError("BADSTATE", "NONE",
                           "the instance is " + std::string(state_name(state)) + ", not running");
      // A restart is a stop and a start: it keeps the state and renews the
      // contract and the state time; dependents that ask for it restart too.
      std::vector<std::pair<std::int64_t, EntityKey>> restarted{{id, key}};
      // Finds the other running instances, each joined to its service's row, since a dependency
      // may be declared at either level. The matches are collected first and updated later, so
      // instance_state is not modified while this query still steps over it. Only direct
      // dependents are found: targets are compared with the requested instance, not with the
      // dependents added along the way.
      Statement dependents(
          db_,
          "SELECT e.id, e.service, e.instance, e.meta, p.meta, p.id FROM entities e JOIN "
          "instance_state s ON s.entity_id = e.id LEFT JOIN entities p ON p.service = "
          "e.service AND p.instance = '' WHERE s.state IN ('ONLINE', 'DEGRADED') AND e.id <> ?");
      dependents.with(id);
      while (dependents.step()) {
        // Column 3 is the instance's own metadata, owned by the id in column 0; column 4 is its
        // service's, owned by the id in column 5.
        for (int column : {3, 4}) {
          // The service's columns are null when the left join found no row for it.
          if (dependents.is_null(column)) continue;
          bool hit = false;
          const auto owner = dependents.integer(column == 3 ? 0 : 5);
          // A dependency counts only if it restarts on RESTART and targets this instance or its
          // whole service.
          for (const auto &dependency : dependencies_of(owner, dependents.text_view(column)))
            if (dependency.restart_on == "RESTART")
              for (const auto &target : dependency.targets)
                hit = hit || target == key.fmri() || target == service_fmri(key.service);
          if (hit) {
            restarted.push_back({dependents.integer(0), {dependents.text(1), dependents.text(2)}});
            // One hit is enough; going on to the service's metadata could list the same instance
            // twice.
            break;
          }
        }
      }
      // The requested instance comes first, then its dependents. Each keeps its state and aux
      // text; passing no contract makes record_transition allot a new one, and the final true
      // makes it take a "start" snapshot.
      for (const auto &[restart_id, restart_key] : restarted) {
        Statement current(db_, "SELECT state, aux FROM instance_state WHERE entity_id = ?");
        current.with(restart_id);
        if (!current.step()) continue;
        auto current_state = state_from_name(current.text(0));
        auto aux = current.nullable_text(1).value_or("");
        auto why =
            restart_id == id ? std::string("restart requested") : "restarted with " + key.fmri();
        record_transition(restart_id, restart_key,
                          {current_state, aux, std::nullopt, why, "Restarting: " + why + ".", true},
                          now);
      }
      logs.write();
      txn.commit();
      return;
    }
    // No state is required: an instance that is not running can be refreshed as well.
    case Action::Refresh:
      take_snapshot(id, "running", now);
      append_log(id, "Refreshed: configuration reloaded.", now);
      logs.write();
      txn.commit();
      return;
    case Action::Clear:
      // The current state decides which flag is lifted, so one call clears maintenance or
      // degradation, not both.
      if (state == State::Maint) {
        Statement(db_, "UPDATE instance_state SET maint = 0, maint_temp = 0 WHERE entity_id = ?")
            .with(id)
            .run();
        reason = "maintenance cleared";
      } else if (state == State::Degraded) {
        Statement(db_, "UPDATE instance_state SET degraded = 0 WHERE entity_id = ?").with(id).run();
        reason = "degraded state cleared";
      } else {
        throw ServiceError("BADSTATE", "NONE",
                           "the instance is " + std::string(state_name(state)) +
                               "; only MAINT and DEGRADED instances can be cleared");
      }
      append_log(id, reason + ".", now);
      break;
    // Allowed from any state. `immediate` changes nothing but the wording of the reason.
    case Action::Maintain:
      Statement(db_, "UPDATE instance_state SET maint = 1, maint_temp = ? WHERE entity_id = ?")
          .with(temporary, id)
          .run();
      reason = std::string(immediate ? "immediate " : "") + "maintenance" +
               (temporary ? " (temporary)" : "") + " requested";
      append_log(id, reason + ".", now);
      break;
  }
  settle_around(id, reason, now);
  logs.write();
  txn.commit();
}

// A batch of one; see set_process_states for what an absent state means.
void Repository::set_process_state(const EntityKey &key, const std::optional<ProcessState> &state) {
  set_process_states({{key, state}});
}

// Applies a batch of reports in one transaction that need not wait for the disk, with one time for
// all of them. For each instance, processes_ is updated before settling, so the new report is
// already in place when its state is worked out.
void Repository::set_process_states(const std::vector<ProcessReport> &reports) {
  db_.relax_next_transaction();
  Transaction txn(db_, Transaction::Kind::Write);
  LogBatch logs(*this);
  const auto now = Timestamp::now();
  for (const auto &[key, state] : reports) {
    // No state means the instance is no longer supervised, and its entry is dropped.
    if (state)
      processes_[key.fmri()] = *state;
    else
      processes_.erase(key.fmri());
    std::int64_t id = 0;
    try {
      id = entity_id(key);
    } catch (const ServiceError &) {
      // An unknown instance is skipped so that the remaining reports in the batch still count.
      continue;  // deleted meanwhile: nothing to record
    }
    settle_around(id, state ? state->reason : "no longer supervised", now);
    // Up already (its run group came later, or it was taken over): its
    // contract is the unit all the same.
    if (state && state->contract >= 0 &&
        (state->state == State::Online || state->state == State::Degraded))
      Statement(db_,
                "UPDATE instance_state SET contract = ? WHERE entity_id = ? AND state IN "
                "('ONLINE', 'DEGRADED') AND contract <> ?")
          .with(state->contract, id, state->contract)
          .run();
  }
  logs.write();
  txn.commit();
}

// Stores a state change, then journals it, logs it and, for a start, takes a snapshot. It opens no
// transaction itself, so the row, journal and log stand or fall together only within the caller's.
void Repository::record_transition(std::int64_t id, const EntityKey &key,
                                   const Transition &transition, Timestamp now) {
  // Empty aux text is stored as NULL.
  const auto aux =
      transition.aux.empty() ? std::optional<std::string>() : std::optional(transition.aux);
  // A given contract is stored as it is. Otherwise the instance gets one above the highest in the
  // table: with contracts 4 and 7 stored, the next is 8, so it matches no contract currently held.
  if (transition.contract)
    Statement(db_,
              "UPDATE instance_state SET state = ?, next_state = 'NONE', aux = ?, stime_sec = ?, "
              "stime_nsec = ?, contract = ? WHERE entity_id = ?")
        .with(std::string(state_name(transition.state)), aux, now.sec, now.nsec,
              *transition.contract, id)
        .run();
  else
    Statement(db_,
              "UPDATE instance_state SET state = ?, next_state = 'NONE', aux = ?, stime_sec = ?, "
              "stime_nsec = ?, contract = (SELECT max(contract) + 1 FROM instance_state) "
              "WHERE entity_id = ?")
        .with(std::string(state_name(transition.state)), aux, now.sec, now.nsec, id)
        .run();
  journal("statechange", key, transition.state, transition.aux, now, transition.reason);
  append_log(id, transition.log_line, now);
  if (transition.started) take_snapshot(id, "start", now);
}

// Works in two passes: every affected instance is checked before the first row is deleted, so one
// running instance makes the deletion of its whole service fail with nothing removed.
void Repository::delete_entity(const EntityKey &key) {
  Transaction txn(db_, Transaction::Kind::Write);
  auto id = entity_id(key);
  // Compares the service name alone, so the restarter's instances are protected as well as the
  // service.
  if (key.service == "system/restarter")
    throw ServiceError("DENIED", "NONE", key.fmri() + " is the restarter and cannot be deleted");
  // Holds instances only. For a service it lists all of its instances, possibly none, and the
  // service's own row is deleted separately at the end.
  std::vector<std::pair<std::int64_t, EntityKey>> doomed;
  if (key.is_instance()) {
    doomed.push_back({id, key});
  } else {
    Statement rows(db_, "SELECT id, instance FROM entities WHERE service = ? AND instance <> ''");
    rows.with(key.service);
    while (rows.step()) doomed.push_back({rows.integer(0), {key.service, rows.text(1)}});
  }
  for (const auto &[instance_id, instance_key] : doomed) {
    Statement state(db_, "SELECT state FROM instance_state WHERE entity_id = ?");
    state.with(instance_id);
    // An instance without a state row counts as None, which is refused like a running one.
    auto current = state.step() ? state_from_name(state.text(0)) : State::None;
    if (current != State::Disabled && current != State::Maint)
      throw ServiceError("BADSTATE", "NONE",
                         instance_key.fmri() + " is " + std::string(state_name(current)) +
                             "; disable it before deleting it");
  }
  auto now = Timestamp::now();
  for (const auto &[instance_id, instance_key] : doomed) {
    Statement(db_, "DELETE FROM entities WHERE id = ?").with(instance_id).run();
    journal("removal", instance_key, State::None, {}, now, "deleted");
  }
  // The service goes after its instances, so the journal shows their removals first.
  if (!key.is_instance()) {
    Statement(db_, "DELETE FROM entities WHERE id = ?").with(id).run();
    journal("removal", key, State::None, {}, now, "deleted");
  }
  // Must come after the deletions and before settle, which would otherwise work from a graph that
  // still names the deleted entities.
  forget_dependency_graph();
  LogBatch logs(*this);
  // Runs in the same transaction, so the deletion and its effect on the remaining instances are
  // committed together.
  settle(-1, "dependency deleted", now);
  logs.write();
  txn.commit();
}

}  // namespace qormgr
