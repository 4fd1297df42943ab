// Settling instance states along their dependencies: every instance after a
// change of configuration, or only what one instance's change can reach (an
// administrative action, a process report), found through an index of
// dependents kept in memory.
#include <optional>
#include <string>
#include <unordered_set>

#include "repository_internal.hpp"

namespace qormgr {
namespace {

// The columns instance_node() reads, of every instance or of one.
const char *node_query(bool one) {
  // instance_node() reads these by position, so a new column belongs at the end. The row with an
  // empty instance is the service itself; the LEFT JOIN keeps instances without one and leaves
  // columns 9 and 10 null. Entities without a state row do not appear.
  static const std::string columns =
      "SELECT e.id, e.service, e.instance, s.enabled, s.temp_enabled, s.maint, s.degraded, "
      "s.state, e.meta, p.meta, p.id FROM entities e JOIN instance_state s ON s.entity_id = "
      "e.id LEFT JOIN entities p ON p.service = e.service AND p.instance = ''";
  static const std::string every = columns + " ORDER BY e.id";
  static const std::string single = columns + " WHERE e.id = ?";
  return one ? single.c_str() : every.c_str();
}

}  // namespace

// The flag must be set before settling, because awaits_process() answers false without it. The
// relaxed setting must likewise precede the Transaction, which picks it up when it is constructed.
// With -1 as primary no instance is singled out, so "supervised" is left for states that the other
// reasons in record_settled() do not cover.
void Repository::expect_processes() {
  expect_processes_ = true;
  db_.relax_next_transaction();
  Transaction txn(db_, Transaction::Kind::Write);
  LogBatch logs(*this);
  settle(-1, "supervised", Timestamp::now());
  logs.write();
  txn.commit();
}

// Whether the instance has a program to run but no process known yet. False once a process is on
// record, or before expect_processes() was called.
bool Repository::awaits_process(std::int64_t id, std::optional<std::int64_t> service_id,
                                const EntityKey &key) {
  if (!expect_processes_ || processes_.count(key.fmri())) return false;
  // Most instances run nothing: a look at the stored properties first, the
  // composed run group only where one could name a program.
  Statement probe(db_,
                  "SELECT 1 FROM props WHERE entity_id IN (?, ?) AND pg = 'run' AND name = "
                  "'exec' LIMIT 1");
  // Without a service row the instance's id is bound twice, which changes nothing in an IN list.
  probe.with(id, service_id.value_or(id));
  if (!probe.step()) return false;
  // The probe may have matched a command that is not the effective one, so the composed value
  // decides: an empty exec there means nothing is run.
  const auto composed = record(key);
  for (const auto *prop : composed.properties(std::vector<std::string>{"run"}))
    if (prop->name == "exec") return !prop->values.empty();
  return false;
}

// Builds the settling input for one row of node_query(). A process on record gives its state
// directly; an enabled instance outside maintenance that still awaits one is held offline, so its
// dependents do not come up too early.
InstanceNode Repository::instance_node(const Statement &row) {
  InstanceNode node;
  node.service = row.text(1);
  node.instance = row.text(2);
  // A temporary setting overrides the stored one while it is not null: enabled 1 with temp_enabled
  // 0 gives a disabled node.
  node.enabled = row.is_null(4) ? row.integer(3) != 0 : row.integer(4) != 0;
  node.maint = row.integer(5) != 0;
  node.degraded = row.integer(6) != 0;
  node.state = state_from_name(row.text(7));
  const EntityKey key{node.service, node.instance};
  if (auto process = processes_.find(key.fmri()); process != processes_.end())
    node.process = process->second.state;
  else if (node.enabled && !node.maint &&
           awaits_process(row.integer(0),
                          row.is_null(10) ? std::nullopt : std::optional(row.integer(10)), key))
    node.process = State::Offline;  // starting: up once its processes say so
  // The service's dependencies first, then the instance's own.
  for (int column : {9, 8})
    if (!row.is_null(column)) {
      // The id must belong to the same entity as the text, since it is the cache key: column 8
      // goes with the instance's id in column 0, column 9 with the service's id in column 10.
      const auto &rules = dependencies_of(row.integer(column == 8 ? 0 : 10), row.text_view(column));
      node.dependencies.insert(node.dependencies.end(), rules.begin(), rules.end());
    }
  return node;
}

// Fills ids in step with the result: ids[k] is the row id of nodes[k], which record_settled()
// relies on.
std::vector<InstanceNode> Repository::instance_nodes(std::vector<std::int64_t> &ids) {
  std::vector<InstanceNode> nodes;
  Statement rows(db_, node_query(false));
  while (rows.step()) {
    ids.push_back(rows.integer(0));
    nodes.push_back(instance_node(rows));
  }
  return nodes;
}

// Decoded rules are cached per entity and reused while the stored text is unchanged. Empty text is
// decoded each time, as a new cache entry is also empty and could not be told apart. The reference
// points into the cache, and new text for the same id overwrites what it shows.
const std::vector<DependencyRule> &Repository::dependencies_of(std::int64_t id,
                                                               std::string_view meta) {
  auto &known = dependencies_[id];
  if (known.meta != meta || known.meta.empty()) {
    known.rules = decode_meta(meta).dependencies;
    known.meta = std::string(meta);
  }
  return known.rules;
}

const Repository::DependencyGraph &Repository::dependency_graph() {
  // Another connection's commit may have changed what depends on what; this
  // connection's own changes of it drop the graph (forget_dependency_graph).
  const auto version = data_version();
  if (graph_ && graph_->version == version) return *graph_;
  DependencyGraph graph;
  graph.version = version;
  Statement rows(db_,
                 "SELECT e.id, e.service, e.instance, e.meta, p.meta, p.id FROM entities e JOIN "
                 "instance_state s ON s.entity_id = e.id LEFT JOIN entities p ON p.service = "
                 "e.service AND p.instance = ''");
  while (rows.step()) {
    const auto id = rows.integer(0);
    // Each instance is indexed under its own name and its service's, because a dependency target
    // may be either.
    auto &member = graph.members[id];
    member.fmri = instance_fmri(rows.text_view(1), rows.text_view(2));
    member.service_fmri = service_fmri(rows.text_view(1));
    graph.instance_ids[member.fmri] = id;
    graph.service_instances[member.service_fmri].push_back(id);
    for (int column : {4, 3}) {
      if (rows.is_null(column)) continue;
      const auto &rules =
          dependencies_of(rows.integer(column == 3 ? 0 : 5), rows.text_view(column));
      for (const auto &rule : rules)
        for (const auto &target : rule.targets) {
          auto &named = graph.dependents[target];
          // All rules of one instance are read in one go, so comparing with the last entry is
          // enough to avoid duplicates: if instance 7 and its service both name a target, the list
          // gets one 7.
          if (named.empty() || named.back() != id) named.push_back(id);
          member.targets.push_back(target);
        }
    }
  }
  // Stored only when complete, so a read that fails midway leaves no half-built graph behind.
  graph_ = std::move(graph);
  return *graph_;
}

// A reference obtained from dependency_graph() dangles after this, so it must not be called while
// one is in use.
void Repository::forget_dependency_graph() {
  graph_.reset();
}

void Repository::settle(std::int64_t primary, const std::string &reason, Timestamp now) {
  std::vector<std::int64_t> ids;
  auto nodes = instance_nodes(ids);
  auto settled = settle_states(nodes);
  record_settled(nodes, ids, settled, primary, reason, now);
}

// Gives settle_states() just the reachable instances plus the present states of what they depend
// on. Falls back to settling everything when the graph does not know the primary or a row has
// gone.
void Repository::settle_around(std::int64_t primary, const std::string &reason, Timestamp now) {
  const auto &graph = dependency_graph();
  if (!graph.members.count(primary)) return settle(primary, reason, now);
  // The instance and, transitively, whatever names it or its service.
  std::vector<std::int64_t> ids{primary};
  std::unordered_set<std::int64_t> reached{primary};
  // The list grows while it is walked, hence the index. If 2 depends on 1 and 3 on 2, it goes from
  // {1} to {1, 2} to {1, 2, 3}; the reached set admits each id once, so circular dependencies end
  // too.
  for (std::size_t k = 0; k < ids.size(); ++k) {
    const auto &member = graph.members.at(ids[k]);
    for (const auto *name : {&member.fmri, &member.service_fmri}) {
      auto dependents = graph.dependents.find(*name);
      if (dependents == graph.dependents.end()) continue;
      for (auto dependent : dependents->second)
        if (reached.insert(dependent).second) ids.push_back(dependent);
    }
  }
  std::vector<InstanceNode> nodes;
  nodes.reserve(ids.size());
  for (auto id : ids) {
    Statement row(db_, node_query(true));
    row.with(id);
    if (!row.step()) return settle(primary, reason, now);
    nodes.push_back(instance_node(row));
  }
  // What they depend on beyond them keeps its state: nothing here reaches it.
  std::map<std::string, State> fixed;
  // Reads the stored state of an instance outside the reached set, once. Reached instances are
  // left out because their states are about to be worked out anew.
  auto keep = [&](std::int64_t id) {
    if (reached.count(id) || fixed.count(graph.members.at(id).fmri)) return;
    Statement state(db_, "SELECT state FROM instance_state WHERE entity_id = ?");
    state.with(id);
    if (state.step()) fixed[graph.members.at(id).fmri] = state_from_name(state.text(0));
  };
  for (auto id : ids)
    for (const auto &target : graph.members.at(id).targets) {
      // An exact instance name is tried first, then a service, for which the state of each
      // instance is kept. A target known as neither adds nothing.
      if (auto instance = graph.instance_ids.find(target); instance != graph.instance_ids.end())
        keep(instance->second);
      else if (auto service = graph.service_instances.find(target);
               service != graph.service_instances.end())
        for (auto instance_id : service->second) keep(instance_id);
    }
  auto settled = settle_states(nodes, std::move(fixed));
  record_settled(nodes, ids, settled, primary, reason, now);
}

// Writes a transition for each node whose settled state differs from its stored one, and works out
// its contract and reason. The settled map must hold an entry for each node, or at() throws.
void Repository::record_settled(const std::vector<InstanceNode> &nodes,
                                const std::vector<std::int64_t> &ids,
                                const std::map<std::string, State> &settled, std::int64_t primary,
                                const std::string &reason, Timestamp now) {
  // Each instance that comes up gets the next contract: read once, counted
  // here (a lookup per instance would scan the table for each).
  std::optional<std::int64_t> next_contract;
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    EntityKey key{nodes[k].service, nodes[k].instance};
    const auto before = nodes[k].state;
    auto state = settled.at(key.fmri());
    if (state == before) continue;
    bool was_running = before == State::Online || before == State::Degraded;
    bool running = state == State::Online || state == State::Degraded;
    auto aux = aux_state_for(state, nodes[k].maint);
    // Stays -1 for an instance that is not running. A move between online and degraded without a
    // process on record keeps the stored contract.
    std::int64_t contract = -1;
    auto process = processes_.find(key.fmri());
    if (running && process != processes_.end()) {
      contract = process->second.contract;  // the supervisor's unit
    } else if (running && was_running) {
      Statement current(db_, "SELECT contract FROM instance_state WHERE entity_id = ?");
      current.with(ids[k]);
      if (current.step()) contract = current.integer(0);
    } else if (running) {
      // With 7 as the highest stored contract, two instances coming up in this pass get 8 and 9.
      // An empty table makes max() null, and counting starts at 0.
      if (!next_contract) {
        Statement highest(db_, "SELECT max(contract) + 1 FROM instance_state");
        next_contract = highest.step() && !highest.is_null(0) ? highest.integer(0) : 0;
      }
      contract = (*next_contract)++;
    }
    // Offline here with no process on record means instance_node() found a program that has not
    // reported yet.
    const bool starting = process == processes_.end() && nodes[k].process == State::Offline;
    // The order matters: the caller's reason goes to the primary alone, then a process's own
    // reason applies if its state is the one settled on, and only then the general texts.
    auto why = ids[k] == primary                                          ? reason
               : process != processes_.end() && nodes[k].process == state ? process->second.reason
               : starting && state == State::Offline                      ? std::string("starting")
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

}  // namespace qormgr
