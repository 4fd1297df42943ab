// Instance state: administrative actions, the settling of every instance's
// state along its dependencies, and deletion of services and instances.
#include <optional>

#include "repository_internal.hpp"

namespace qormgr {

InstanceStatus Repository::status(const EntityKey &key) {
  return record(key).status();
}

bool Repository::changes_running_state_only(Action action, bool temporary) {
  return action == Action::Restart || action == Action::Refresh ||
         (temporary && action != Action::Clear);
}

void Repository::relax_for(Action action, bool temporary) {
  if (changes_running_state_only(action, temporary)) db_.relax_next_transaction();
}

void Repository::act(const EntityKey &key, Action action, bool temporary, bool immediate) {
  relax_for(action, temporary);
  Transaction txn(db_, Transaction::Kind::Write);
  LogBatch logs(*this);
  auto id = entity_id(key);
  Statement row(db_, "SELECT state, maint, degraded FROM instance_state WHERE entity_id = ?");
  row.with(id);
  if (!row.step()) throw ServiceError("INVALID", "NONE", key.fmri() + " is not an instance");
  auto state = state_from_name(row.text(0));
  bool running = state == State::Online || state == State::Degraded;
  auto now = Timestamp::now();
  std::string reason;
  switch (action) {
    case Action::Enable:
    case Action::Disable: {
      bool on = action == Action::Enable;
      if (temporary)
        Statement(db_, "UPDATE instance_state SET temp_enabled = ? WHERE entity_id = ?")
            .with(on, id)
            .run();
      else
        Statement(db_,
                  "UPDATE instance_state SET enabled = ?, temp_enabled = NULL WHERE entity_id = ?")
            .with(on, id)
            .run();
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
      Statement dependents(
          db_,
          "SELECT e.id, e.service, e.instance, e.meta, p.meta, p.id FROM entities e JOIN "
          "instance_state s ON s.entity_id = e.id LEFT JOIN entities p ON p.service = "
          "e.service AND p.instance = '' WHERE s.state IN ('ONLINE', 'DEGRADED') AND e.id <> ?");
      dependents.with(id);
      while (dependents.step()) {
        for (int column : {3, 4}) {
          if (dependents.is_null(column)) continue;
          bool hit = false;
          const auto owner = dependents.integer(column == 3 ? 0 : 5);
          for (const auto &dependency : dependencies_of(owner, dependents.text_view(column)))
            if (dependency.restart_on == "RESTART")
              for (const auto &target : dependency.targets)
                hit = hit || target == key.fmri() || target == service_fmri(key.service);
          if (hit) {
            restarted.push_back({dependents.integer(0), {dependents.text(1), dependents.text(2)}});
            break;
          }
        }
      }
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
    case Action::Refresh:
      take_snapshot(id, "running", now);
      append_log(id, "Refreshed: configuration reloaded.", now);
      logs.write();
      txn.commit();
      return;
    case Action::Clear:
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
    case Action::Maintain:
      Statement(db_, "UPDATE instance_state SET maint = 1, maint_temp = ? WHERE entity_id = ?")
          .with(temporary, id)
          .run();
      reason = std::string(immediate ? "immediate " : "") + "maintenance" +
               (temporary ? " (temporary)" : "") + " requested";
      append_log(id, reason + ".", now);
      break;
  }
  settle(id, reason, now);
  logs.write();
  txn.commit();
}

std::vector<InstanceNode> Repository::instance_nodes(std::vector<std::int64_t> &ids) {
  std::vector<InstanceNode> nodes;
  Statement rows(db_,
                 "SELECT e.id, e.service, e.instance, s.enabled, s.temp_enabled, s.maint, "
                 "s.degraded, s.state, e.meta, p.meta, p.id FROM entities e JOIN instance_state "
                 "s ON s.entity_id = e.id LEFT JOIN entities p ON p.service = e.service AND "
                 "p.instance = '' ORDER BY e.id");
  while (rows.step()) {
    InstanceNode node;
    node.service = rows.text(1);
    node.instance = rows.text(2);
    node.enabled = rows.is_null(4) ? rows.integer(3) != 0 : rows.integer(4) != 0;
    node.maint = rows.integer(5) != 0;
    node.degraded = rows.integer(6) != 0;
    node.state = state_from_name(rows.text(7));
    if (auto process = processes_.find(instance_fmri(node.service, node.instance));
        process != processes_.end())
      node.process = process->second.state;
    // The service's dependencies first, then the instance's own.
    for (int column : {9, 8})
      if (!rows.is_null(column)) {
        const auto &rules =
            dependencies_of(rows.integer(column == 8 ? 0 : 10), rows.text_view(column));
        node.dependencies.insert(node.dependencies.end(), rules.begin(), rules.end());
      }
    ids.push_back(rows.integer(0));
    nodes.push_back(std::move(node));
  }
  return nodes;
}

const std::vector<DependencyRule> &Repository::dependencies_of(std::int64_t id,
                                                               std::string_view meta) {
  auto &known = dependencies_[id];
  if (known.meta != meta || known.meta.empty()) {
    known.rules = decode_meta(meta).dependencies;
    known.meta = std::string(meta);
  }
  return known.rules;
}

void Repository::settle(std::int64_t primary, const std::string &reason, Timestamp now) {
  std::vector<std::int64_t> ids;
  auto nodes = instance_nodes(ids);
  std::vector<State> before;
  for (const auto &node : nodes) before.push_back(node.state);
  auto settled = settle_states(nodes);
  // Each instance that comes up gets the next contract: read once, counted
  // here (a lookup per instance would scan the table for each).
  std::optional<std::int64_t> next_contract;
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    EntityKey key{nodes[k].service, nodes[k].instance};
    auto state = settled[key.fmri()];
    if (state == before[k]) continue;
    bool was_running = before[k] == State::Online || before[k] == State::Degraded;
    bool running = state == State::Online || state == State::Degraded;
    auto aux = aux_state_for(state, nodes[k].maint);
    std::int64_t contract = -1;
    auto process = processes_.find(key.fmri());
    if (running && process != processes_.end()) {
      contract = process->second.contract;  // the supervisor's unit
    } else if (running && was_running) {
      Statement current(db_, "SELECT contract FROM instance_state WHERE entity_id = ?");
      current.with(ids[k]);
      if (current.step()) contract = current.integer(0);
    } else if (running) {
      if (!next_contract) {
        Statement highest(db_, "SELECT max(contract) + 1 FROM instance_state");
        next_contract = highest.step() && !highest.is_null(0) ? highest.integer(0) : 0;
      }
      contract = (*next_contract)++;
    }
    auto why = ids[k] == primary                                          ? reason
               : process != processes_.end() && nodes[k].process == state ? process->second.reason
               : state == State::Offline ? std::string("dependencies unsatisfied")
               : state == State::Online  ? std::string("dependencies satisfied")
                                         : reason;
    record_transition(ids[k], key,
                      {state, aux, contract, why,
                       "State changed to " + std::string(state_name(state)) + ": " + why + ".",
                       running && !was_running},
                      now);
  }
}

void Repository::set_process_state(const EntityKey &key, const std::optional<ProcessState> &state) {
  if (state)
    processes_[key.fmri()] = *state;
  else
    processes_.erase(key.fmri());
  db_.relax_next_transaction();
  Transaction txn(db_, Transaction::Kind::Write);
  LogBatch logs(*this);
  settle(entity_id(key), state ? state->reason : "no longer supervised", Timestamp::now());
  logs.write();
  txn.commit();
}

void Repository::record_transition(std::int64_t id, const EntityKey &key,
                                   const Transition &transition, Timestamp now) {
  const auto aux =
      transition.aux.empty() ? std::optional<std::string>() : std::optional(transition.aux);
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

void Repository::delete_entity(const EntityKey &key) {
  Transaction txn(db_, Transaction::Kind::Write);
  auto id = entity_id(key);
  if (key.service == "system/restarter")
    throw ServiceError("DENIED", "NONE", key.fmri() + " is the restarter and cannot be deleted");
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
  if (!key.is_instance()) {
    Statement(db_, "DELETE FROM entities WHERE id = ?").with(id).run();
    journal("removal", key, State::None, {}, now, "deleted");
  }
  LogBatch logs(*this);
  settle(-1, "dependency deleted", now);
  logs.write();
  txn.commit();
}

}  // namespace qormgr
