// The manager's state and the members that serve requests, split by
// concern over manager.cpp (opening, dispatch, the model in force),
// manager_access.cpp (rights and the event filter), manager_reads.cpp
// (attributes and methods), manager_events.cpp (the journal as events) and
// manager_manifests.cpp (import, export and the audit log).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "access_control.hpp"
#include "checkpointer.hpp"
#include "deferred_task.hpp"
#include "group_commit.hpp"
#include "history.hpp"
#include "manager.hpp"
#include "manifests.hpp"
#include "model.hpp"
#include "module_values.hpp"
#include "repository.hpp"
#include "supervision.hpp"
#include "task_queue.hpp"
#include "turns.hpp"
#include "values.hpp"

namespace qormgr {

struct Manager::Impl {
  explicit Impl(const std::string &path, const std::string &manifest_text,
                const std::string &source)
      : repository(path, manifest_text, source) {}

  Repository repository;
  // Written under both `lock` and `access_lock`; read under either.
  std::shared_ptr<qormgr::AccessControl> access = qormgr::AccessControl::for_this_process();
  mutable std::shared_mutex access_lock;

  // The access control in force, for code that runs without `lock` (the
  // runtime's own checks and the event filter).
  std::shared_ptr<qormgr::AccessControl> current_access() const;
  std::mutex lock;  // handlers run on any client thread
  // One manifest parsed at a time, the turns shared among the accounts.
  qormgr::FairTurns import_turns;
  // Whether an import waits for its turn (set_imports_wait).
  std::atomic<bool> imports_wait{true};
  // The longest manifest text an import takes (set_manifest_limit).
  std::atomic<std::size_t> manifest_limit{qormgr::kManifestMaxBytes};
  // Told of every trimming of the audit table (set_notice); set before
  // serving.
  std::function<void(const std::string &)> notice;
  // Tells `notice` what trimming took.
  void report(const std::vector<qormgr::AuditTrim> &trimmed, std::int64_t limit) const;
  zs_server_t *server = nullptr;
  zs_object_t *master = nullptr;
  // Services and instances published so far, by identity string; under `lock`.
  std::map<std::string, zs_object_t *> objects;
  std::int64_t journal_seen = 0;

  // The model every read answers from. Changes are made under `lock` and
  // published before the lock is let go.
  PublishedModel model;
  // No other process writes the repository (set_sole_owner): reads need not
  // look for other connections' commits.
  std::atomic<bool> sole_owner{false};
  // While the sole owner keeps the write-ahead log: copies it back off the
  // request path (its restarts take `lock`).
  std::unique_ptr<Checkpointer> checkpointer;
  // Likewise: writes the lines instance logs gained (they are written
  // behind), 250 ms after a change (a rewrite of each log touched, with
  // `lock` taken: not after every change), and the rest at close.
  std::unique_ptr<DeferredTask> log_writer;
  // With `lock` held: the same, now.
  void write_pending_logs() noexcept;
  std::int64_t seen_version = 0;  // the file's data version the model shows
  // The model to answer a read of `key` from (the master's: null), up to
  // date with the file.
  std::shared_ptr<const Model> view(const EntityKey *key);
  // With `lock` held: the same. Embedded (not the sole owner), a read of one
  // entity loads that entity alone, and the whole model is built for
  // listings only, again after a change.
  std::shared_ptr<const Model> model_for(const EntityKey *key);
  bool whole_model_stale = true;
  // With `lock` held: the model built again if another connection committed,
  // else with what this connection's commits touched read again.
  void refresh_model();
  // With `lock` held, after a change: the model refreshed and the journal
  // sent out as events. A failure is left for the next round (the change is
  // committed; its answer must not turn into an error).
  void publish_changes() noexcept;

  // Changes of writers who commit at once share a transaction (one wait for
  // the disk); each batch holds `lock` and is published once, after its
  // commit (manager_changes.cpp).
  GroupCommit commits{repository.database(), lock,
                      [this] {
                        if (!sole_owner) refresh_model();
                      },
                      [this] { publish_changes(); }};
  // A method that changes the repository, run in the next batch as its
  // caller, audited in the same savepoint; its result in `result`.
  void change(zs_object_t *object, const std::string &method, const Args &args,
              const qoraccess::Member &member, const qormgr::Request &request, evx_data_t **result);

  // Set by supervise(): created under `lock`. Its reports are recorded on
  // a thread of their own, in order, with `lock` taken: the supervisor's
  // thread hands them over and goes on reacting to its processes.
  std::unique_ptr<Supervision> supervision;
  std::unique_ptr<TaskQueue> reports;
  std::mutex waiting_reports_lock;  // a leaf: nothing is taken inside it
  std::vector<Repository::ProcessReport> waiting_reports;
  std::atomic<bool> closing{false};

  std::thread follower;
  std::mutex follower_lock;
  std::condition_variable follower_wake;
  bool stopping = false;

  ~Impl();

  // With `lock` held: publishes the service or instance (on demand).
  void publish(const EntityKey &key);
  // The runtime's resolver: a lookup of a service or instance nobody
  // published yet publishes it when it exists; listings name every one.
  static zc_err_t resolve_entry(void *context, const evx_name_t *name) noexcept;
  static zc_err_t names_entry(void *context, zs_name_each_f each, void *sink) noexcept;
  // What the repository said when a lookup or a listing could not be
  // answered (those answers carry a status only).
  std::mutex failure_lock;
  std::optional<std::string> storage_failure;  // under failure_lock
  void note_storage_failure(const std::string &message);

  static EntityKey key_of(zs_object_t *object);

  // Runs one request: a refusal becomes a QorError, a storage failure an
  // INTERNAL error naming the repository, anything else a plain status.
  // Nothing escapes: the runtime that calls the handlers is C.
  template <class Body>
  zc_err_t guard(evx_data_t **error, Body &&body) noexcept {
    return answer(error, [&] {
      std::lock_guard guard_lock(lock);
      body();
    });
  }

  // As guard, for a body that takes `lock` itself (for as short as it can).
  template <class Body>
  zc_err_t answer(evx_data_t **error, Body &&body) noexcept {
    try {
      body();
      return ZCE_OK;
    } catch (const qormgr::Denied &denied) {
      const auto &refusal = denied.refusal;
      if (refusal.form == qoraccess::DenialForm::Privilege) return ZCE_SERVER_PRIV;
      return store_error(error, "DENIED", refusal.target.c_str(), refusal.message.c_str(),
                         refusal.aux.c_str());
    } catch (const ServiceError &refusal) {
      return store_error(error, refusal.code.c_str(), refusal.target.c_str(), refusal.what(),
                         refusal.aux.c_str());
    } catch (const RepositoryError &failure) {
      return store_error(error, "INTERNAL", "NONE", failure.what(), "repository");
    } catch (const ManifestError &failure) {
      return store_error(error, "INTERNAL", "NONE", failure.what(), "repository");
    } catch (const std::bad_alloc &) {
      return ZCE_SERVER_NOMEM;
    } catch (...) {
      return ZCE_SERVER_SYSTEM;
    }
  }

  static zc_err_t store_error(evx_data_t **error, const char *code, const char *target,
                              const char *message, const char *aux) noexcept;

  // The handlers: entered by the runtime's server side on the requesting
  // client's thread (loopback) or a qord shard thread, with no runtime lock
  // held; reads take no lock, changes take `lock` (order: docs/threads.md).
  static zc_err_t get_entry(void *context, zs_object_t *object, const char *attribute,
                            evx_data_t **result, evx_data_t **error);

  static zc_err_t invoke_entry(void *context, zs_object_t *object, const char *method, int argc,
                               evx_data_t **argv, evx_data_t **result, evx_data_t **error);

  std::shared_ptr<const qoraccess::Identity> caller() const;

  // Refuses the request (Denied) unless its caller holds the member's right.
  std::pair<const qoraccess::Member &, qormgr::Request> authorize(zs_object_t *object,
                                                                  qoraccess::MemberKind kind,
                                                                  const char *member, int argc = 0,
                                                                  evx_data_t **argv = nullptr);

  // Lookups, listings and subscriptions, which the runtime answers itself:
  // the member table decides them like every other request.
  static zc_err_t access_entry(void *context, zs_access_t kind, const evx_name_t *name,
                               zs_object_t * /*object*/, const char *event) noexcept;

  // Events follow the read right too: a subscription remembers who made it,
  // and each event goes only to subscribers who may read its service.
  // Entered by the runtime: capture and release on the thread that
  // subscribes or ends a subscription, deliver_to on the emitting thread
  // with the server's sub_mu held; they take access_lock only.
  static void *capture_subscriber(void *context) noexcept;
  static void release_subscriber(void *, void *subscriber) noexcept;
  // The service or instance an event is about, from its payload.
  static std::optional<EntityKey> event_subject(const char *event, const evx_data_t *payload);
  static int deliver_to(void *context, void *subscriber, zs_object_t *, const char *event,
                        const evx_data_t *payload) noexcept;

  // The audit log's one method: the entries the caller may read.
  static zc_err_t invoke_audit_log(void *context, zs_object_t *, const char *, int argc,
                                   evx_data_t **argv, evx_data_t **result, evx_data_t **error);

  // The manifests object: import and export with the caller's rights.
  static zc_err_t invoke_manifests(void *context, zs_object_t *, const char *method, int argc,
                                   evx_data_t **argv, evx_data_t **result, evx_data_t **error);

  // The caller of a request and the policy that decides it, read once: one
  // request, one policy.
  struct Decider {
    std::shared_ptr<const qoraccess::Identity> who;
    std::shared_ptr<const qoraccess::Policy> policy;
  };
  Decider decider() const;

  // Adds what is new in the manifest and updates the manifest layer of what
  // exists, in one transaction with its audit, after the whole manifest has
  // been parsed and the caller found to hold the modify right on every
  // service it names: all or nothing.
  qormgr::ImportOutcome import(const std::string &text, const std::string &name);

  // The services the caller may read that a pattern matches (a glob on the
  // service name, "qor:/" prefix allowed; every one without patterns).
  qormgr::ExportOutcome export_services(const std::optional<std::vector<std::string>> &patterns);

  Data read(const Model &view, zs_object_t *object, const std::string &attribute);

  Data struct_service(const Model &view, const EntityRecord &service);

  Data struct_instance(const EntityRecord &instance);

  Data read_master(const Model &view, const std::string &attribute);

  // The administrative action a method asks for, if it is one.
  struct ActionRequest {
    Action action;
    bool temporary = false;
    bool immediate = false;
  };
  static std::optional<ActionRequest> action_of(const std::string &method, const Args &args);
  // Reads answer from `view`; changes go to the repository.
  Data call(const Model &view, zs_object_t *object, const std::string &method, const Args &args);

  Data prop_templates(const Model &view, const EntityKey &key, const std::string &pg,
                      const std::string &pg_type, const std::string &locale);

  // The last `max_size` bytes of the log; max_size <= 0 asks for all of it.
  Data log_info(const EntityKey &key, long long max_size);

  // Emits what the journal holds beyond what was emitted already, from this
  // process or any other. Called with `lock` held.
  // Reads the journal in batches until it is drained: one change may
  // journal many thousands of entries.
  void emit_journal();

  void emit(const JournalEntry &entry);

  void follow(std::chrono::milliseconds period);
};

}  // namespace qormgr
