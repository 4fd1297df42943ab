// The persistent store of the service manager: services, instances, their
// layered property groups and properties, state, snapshots, logs and the
// journal of changes that other processes follow.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "manifest.hpp"
#include "sqlite.hpp"
#include "states.hpp"

namespace qormgr {

// A request the manager refuses: ErrorCode and ErrorTarget wire names.
class ServiceError : public std::runtime_error {
 public:
  ServiceError(std::string error_code, std::string error_target, const std::string &message,
               std::string aux_text = {})
      : std::runtime_error(message),
        code(std::move(error_code)),
        target(std::move(error_target)),
        aux(std::move(aux_text)) {}
  std::string code;
  std::string target;
  std::string aux;
};

struct Timestamp {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  static Timestamp now();
};

struct EntityKey {
  std::string service;
  std::string instance;  // empty for a service
  bool is_instance() const { return !instance.empty(); }
  std::string fmri() const;
};

struct PgView {
  std::string name;
  std::string type;
  unsigned flags = 0;
};

struct PropView {
  std::string pg;
  std::string name;
  std::string type;
  std::vector<std::string> values;
};

struct DecorationView {
  std::string layer;
  std::optional<std::string> bundle;
  Timestamp modtime;
  std::optional<std::string> type;
  std::optional<std::vector<std::string>> values;
};

struct InstanceStatus {
  State state = State::Uninit;
  State next_state = State::None;
  std::string aux;
  Timestamp stime;
  int contract = -1;
  bool enabled = false;  // effective
  bool enabled_stored = false;
  bool temporary = false;  // a temporary override is in force
  std::string restarter;
};

struct LogView {
  std::string name;
  std::string contents;
  Timestamp modtime;
};

struct JournalEntry {
  std::int64_t seq = 0;
  std::string kind;  // "statechange", "addition", "removal"
  EntityKey entity;
  State state = State::None;
  State next_state = State::None;
  std::string aux;
  Timestamp time;
  std::string reason;
};

struct SnapshotGroup;  // a property group as a snapshot keeps it
struct EntityLayers;
class EntityRecord;

// Group flag that makes a property group read-only for administrators.
inline constexpr unsigned kPgReadOnly = 1;
inline constexpr int kSchemaVersion = 2;
inline constexpr std::size_t kLogLimit = 64 * 1024;

// "pg/property" -> (pg, property); refuses malformed paths with INVALID.
std::pair<std::string, std::string> split_property_path(const std::string &path);

enum class Action { Enable, Disable, Restart, Refresh, Clear, Maintain };

class Repository {
 public:
  // Opens (and on first use creates and seeds) the repository file. A file
  // that is not a repository of this version is refused and left untouched.
  Repository(const std::string &path, std::string_view manifest_text, std::string_view source);

  std::vector<EntityKey> services();
  std::vector<EntityKey> instances(const std::string &service);  // "" for all
  // Every service, then every instance, each by name: one query.
  std::vector<EntityKey> entity_keys();
  bool exists(const EntityKey &key);
  EntityMeta meta(const EntityKey &key);
  // The templates that apply: an instance's own followed by its service's.
  std::vector<PgTemplateSeed> templates(const EntityKey &key);

  std::vector<PgView> pgs(const EntityKey &key);
  std::vector<PropView> properties(const EntityKey &key,
                                   const std::optional<std::vector<std::string>> &pgs);
  PropView property(const EntityKey &key, const std::string &path);
  std::vector<DecorationView> entity_decorations(const EntityKey &key);
  std::vector<DecorationView> pg_decorations(const EntityKey &key, const std::string &pg);
  std::vector<DecorationView> property_decorations(const EntityKey &key, const std::string &path);

  void create_pg(const EntityKey &key, const std::string &name, const std::string &type,
                 unsigned flags);
  void delete_pg(const EntityKey &key, const std::string &name);
  void delete_pg_customisation(const EntityKey &key, const std::string &name);
  // All or nothing. Paths are "pg/property".
  void write_properties(const EntityKey &key, const std::vector<PropView> &changes);
  void delete_property(const EntityKey &key, const std::string &path);
  void delete_property_customisation(const EntityKey &key, const std::string &path);
  void delete_customisations(const EntityKey &key);
  void delete_entity(const EntityKey &key);

  InstanceStatus status(const EntityKey &key);
  void act(const EntityKey &key, Action action, bool temporary = false, bool immediate = false);
  // The next transaction, which makes this action, goes without waiting for
  // the disk when the action changes running state only. For a caller who
  // opens the transaction around act() (the audit).
  void relax_for(Action action, bool temporary);
  // A restart, a refresh and what is temporary change running state only.
  static bool changes_running_state_only(Action action, bool temporary);

  // What a supervised instance's processes show; states settle with it from
  // here on (nullopt: no longer supervised). Running state: no fsync.
  struct ProcessState {
    State state = State::Offline;
    std::string reason;
    std::int64_t contract = -1;
  };
  void set_process_state(const EntityKey &key, const std::optional<ProcessState> &state);
  // Several, in order, each settled as it comes, in one transaction.
  struct ProcessReport {
    EntityKey key;
    std::optional<ProcessState> state;
  };
  void set_process_states(const std::vector<ProcessReport> &reports);
  // From now on an enabled instance whose run group names a program is
  // OFFLINE ("starting") until its processes are reported, rather than up
  // on its dependencies alone; settles every instance once with that.
  void expect_processes();

  std::vector<std::string> snapshots(const EntityKey &key);
  // A null snapshot name reads "running".
  std::vector<PgView> snapshot_pgs(const EntityKey &key, const std::optional<std::string> &snap);
  std::vector<PropView> snapshot_properties(const EntityKey &key,
                                            const std::optional<std::vector<std::string>> &pgs,
                                            const std::optional<std::string> &snap);
  PropView snapshot_property(const EntityKey &key, const std::string &path,
                             const std::optional<std::string> &snap);

  // The instance's log, with what is still to be written behind.
  LogView log(const EntityKey &key);
  // From here on the lines logs gain are written behind: kept in memory
  // (rolled back with their change) until write_pending_logs(), so that a
  // change waits for no rewrite of a log. For the sole owner of the file,
  // whose reads of logs are its own.
  void write_logs_behind();
  // Writes what is kept back, in a transaction of its own without waiting
  // for the disk; outside any transaction.
  void write_pending_logs();

  // Adds what is new in `manifest` and updates the manifest layer and the
  // metadata of what exists, keeping administrative customisations and
  // state (an entry that carries customisations, as an export writes them,
  // replaces the entity's with those); one transaction. Each entity's
  // manifest layer takes the manifest's bundle name. Journals an addition per new service and
  // instance. An entity the manifest describes as it stands is left as it is
  // (its modification times too).
  struct ImportChanges {
    std::vector<EntityKey> added, updated, unchanged;  // in manifest order
  };
  ImportChanges import_manifest(const Manifest &manifest);
  // The configuration of the services `wanted` accepts (all without one) as
  // a manifest: metadata, each layer as it is (the manifest's as property
  // groups, the administrator's as customisations), each service's bundle,
  // and each instance's stored enabled flag.
  Manifest export_manifest(const std::function<bool(const EntityKey &)> &wanted = {});

  // Every entity composed, in the order of their ids; or the one of `id`.
  std::vector<EntityRecord> load_records(std::optional<std::int64_t> id = std::nullopt);
  EntityRecord record(const EntityKey &key);
  // The ids of the entities this connection's commits changed since the
  // last call (added, changed or removed), once each.
  std::vector<std::int64_t> take_touched();
  // Changes whenever another connection commits to the file.
  std::int64_t data_version();
  const std::string &bundle() const { return bundle_; }
  // Write-ahead logging (one wait for the disk per commit, readers never
  // blocked by the writer) while this process alone uses the file; back to
  // the rollback journal, which needs no shared memory file beside the
  // repository, when it lets go. Left as it is where the file is read-only.
  // Whether the log is in use now.
  bool use_write_ahead_log(bool on);
  // Every page of the file read and checked: RepositoryError when it is
  // damaged (opening checks only the header, the schema and the length).
  void check_whole_file() { db_.check_whole_file(); }

  std::int64_t last_journal_seq();
  std::vector<JournalEntry> journal_after(std::int64_t seq);
  // The journal is trimmed no further than `seq`, the last entry this
  // process has sent out as an event (no bound until it is first called).
  void set_published(std::int64_t seq) { published_ = seq; }

  const std::string &path() const { return db_.path(); }
  // For changes that span several calls in one transaction (the audit).
  Database &database() { return db_; }

 private:
  using Layers = EntityLayers;
  void watch_changes();
  std::int64_t entity_id(const EntityKey &key);
  Layers load_layers(std::int64_t id);
  std::vector<SnapshotGroup> resolved_groups(std::int64_t id);
  std::vector<SnapshotGroup> snapshot_groups(const EntityKey &key,
                                             const std::optional<std::string> &snap);
  void check_writable(const EntityKey &key, std::int64_t id, const Layers &layers,
                      const PropView &change);
  void put_admin_pg(std::int64_t id, const std::string &name, const std::string &type,
                    unsigned flags, bool masked);
  // Removes the administrator's entries of a group (and its properties).
  void drop_admin_pg(std::int64_t id, const std::string &name);
  void drop_admin_property(std::int64_t id, const std::string &pg, const std::string &name);
  void create_schema();
  void seed(const Manifest &manifest);
  void seed_pgs(std::int64_t id, const std::vector<PgSeed> &pgs, Timestamp now);
  std::int64_t add_entity(const std::string &service, const std::string &instance,
                          const EntityMeta &meta, Timestamp now);
  // An instance as a manifest states it: entity, groups, state (UNINIT) and log.
  std::int64_t add_instance(const std::string &service, const InstanceSeed &instance,
                            Timestamp now);
  // Replaces an existing entity's metadata and manifest layer; the
  // administrator's layer stays.
  void update_from_manifest(std::int64_t id, const EntityMeta &meta, const std::vector<PgSeed> &pgs,
                            Timestamp now);
  // The groups and properties of an entity's manifest layer.
  std::vector<PgSeed> manifest_layer(std::int64_t id);
  // Whether an import would leave the entity as it is: the same metadata,
  // manifest layer and bundle, and no customisations other than its own.
  bool describes_as_is(std::int64_t id, const EntityMeta &meta, const std::vector<PgSeed> &pgs,
                       const std::string &bundle, const Customisations &customised);
  // The administrator's layer of an entity, and replacing it.
  Customisations customisations(std::int64_t id);
  void replace_customisations(std::int64_t id, const Customisations &customised, Timestamp now);
  // The bundle of the manifest an entity's manifest layer came from.
  std::string bundle_of(std::int64_t id);
  void set_bundle(std::int64_t id, const std::string &bundle);
  void take_snapshot(std::int64_t id, const std::string &name, Timestamp now);
  // Adds a line to an instance's log: at once, or inside a LogBatch when
  // the batch writes.
  void append_log(std::int64_t id, const std::string &line, Timestamp now);
  // The lines one action appends (the request, each state change) kept
  // until it writes them, so that each log is rewritten once per action
  // rather than once per line; dropped unwritten with a failed action.
  class LogBatch {
   public:
    explicit LogBatch(Repository &repository);
    ~LogBatch();
    LogBatch(const LogBatch &) = delete;
    LogBatch &operator=(const LogBatch &) = delete;
    void write();

   private:
    Repository &repository_;
    bool outer_;
  };
  // Lines added to a log: written, or kept back (write_logs_behind).
  void add_to_log(std::int64_t id, const std::string &lines, Timestamp now);
  void write_log(std::int64_t id, const std::string &lines, Timestamp now);
  void journal(const std::string &kind, const EntityKey &key, State state, const std::string &aux,
               Timestamp time, const std::string &reason);
  // Every instance with its effective flags, state and dependencies; `ids`
  // receives their entity ids in the same order.
  std::vector<InstanceNode> instance_nodes(std::vector<std::int64_t> &ids);
  InstanceNode instance_node(const Statement &row);
  // Whether the instance waits for its first process report (expect_processes).
  bool awaits_process(std::int64_t id, std::optional<std::int64_t> service_id,
                      const EntityKey &key);
  bool expect_processes_ = false;
  // Who names whom, for settling only what a change can reach: built from
  // every instance's dependencies when first needed, dropped by this
  // connection's changes of entities and rebuilt after another's commits.
  struct DependencyGraph {
    std::int64_t version = 0;  // data_version when built
    struct Member {
      std::string fmri;
      std::string service_fmri;
      std::vector<std::string> targets;  // what its dependencies name
    };
    std::unordered_map<std::int64_t, Member> members;                       // by instance id
    std::unordered_map<std::string, std::vector<std::int64_t>> dependents;  // by target named
    std::unordered_map<std::string, std::int64_t> instance_ids;
    std::unordered_map<std::string, std::vector<std::int64_t>> service_instances;
  };
  std::optional<DependencyGraph> graph_;
  const DependencyGraph &dependency_graph();
  void forget_dependency_graph();
  // The dependencies an entity's stored metadata states, decoded once for
  // as long as that text stays the same: every state change reads every
  // instance's.
  const std::vector<DependencyRule> &dependencies_of(std::int64_t id, std::string_view meta);
  struct DecodedDependencies {
    std::string meta;
    std::vector<DependencyRule> rules;
  };
  std::unordered_map<std::int64_t, DecodedDependencies> dependencies_;
  // An instance's running state as it changes: `contract` none for the
  // next one; `started` when it came up (a "start" snapshot is taken).
  struct Transition {
    State state;
    std::string aux;
    std::optional<std::int64_t> contract;
    std::string reason;
    std::string log_line;
    bool started = false;
  };
  // Every instance state transition goes through here: stored with its time
  // and contract, journalled (so announced and seen by other processes) and
  // logged.
  void record_transition(std::int64_t id, const EntityKey &key, const Transition &transition,
                         Timestamp now);
  // Recomputes every instance's state and records each change; `reason` is
  // given for `primary`, the others change because of their dependencies.
  void settle(std::int64_t primary, const std::string &reason, Timestamp now);
  // The same for `primary` and, transitively, what depends on it: what an
  // administrative action or a process report of one instance can change.
  void settle_around(std::int64_t primary, const std::string &reason, Timestamp now);
  // Records the change of each of `nodes` (entity ids in `ids`) that
  // settled differently.
  void record_settled(const std::vector<InstanceNode> &nodes, const std::vector<std::int64_t> &ids,
                      const std::map<std::string, State> &settled, std::int64_t primary,
                      const std::string &reason, Timestamp now);

  Database db_;
  std::string bundle_;
  std::map<std::string, ProcessState> processes_;  // by identity string
  struct PendingLog {
    std::string lines;
    Timestamp last;
  };
  std::optional<std::map<std::int64_t, PendingLog>> log_batch_;  // inside a LogBatch
  bool logs_behind_ = false;
  // The lines kept back, of every instance or of one, oldest first.
  std::map<std::int64_t, PendingLog> pending_logs(std::optional<std::int64_t> id);
  std::int64_t published_ = std::numeric_limits<std::int64_t>::max();
};

}  // namespace qormgr
