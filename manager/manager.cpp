#include "manager.hpp"

#include <fstream>
#include <sstream>

#include "manager_impl.hpp"
#include "qor_client.h"

namespace qormgr {

// The access control in force, for code that runs without `lock` (the
// runtime's own checks and the event filter).
std::shared_ptr<qormgr::AccessControl> Manager::Impl::current_access() const {
  std::shared_lock guard(access_lock);
  return access;
}

std::shared_ptr<const Model> Manager::Impl::view(const EntityKey *key) {
  if (sole_owner) return model.get();
  std::lock_guard guard(lock);
  refresh_model();
  return model_for(key);
}

void Manager::Impl::refresh_model() {
  if (!sole_owner) {
    // Whole models are built only for listings, and only when one is asked
    // for after a change.
    const auto version = repository.data_version();
    if (!repository.take_touched().empty() || version != seen_version) whole_model_stale = true;
    seen_version = version;
    return;
  }
  const auto touched = repository.take_touched();
  if (!touched.empty()) model.set(model.get()->with_changes(repository, touched));
}

std::shared_ptr<const Model> Manager::Impl::model_for(const EntityKey *key) {
  if (sole_owner) return model.get();
  // One entity, its service and a service's instances: what a read of it
  // needs, without the rest of the repository.
  if (key) return Model::around(repository, *key);
  if (whole_model_stale || !model.get()) {
    model.set(Model::load(repository));
    whole_model_stale = false;
  }
  return model.get();
}

Manager::Impl::~Impl() {
  closing = true;
  // The follower first: it reads `supervision` when it publishes.
  {
    std::lock_guard guard(follower_lock);
    stopping = true;
  }
  follower_wake.notify_all();
  if (follower.joinable()) follower.join();
  supervision.reset();  // its thread may wait for `lock`: not held here
  reports.reset();      // likewise; closing: what is queued records nothing
  if (log_writer) {
    log_writer.reset();  // likewise
    std::lock_guard guard(lock);
    write_pending_logs();
  }
  checkpointer.reset();  // likewise; before the log is let go
  if (server) zs_server_destroy(server);
  if (sole_owner) repository.use_write_ahead_log(false);
}

EntityKey Manager::Impl::key_of(zs_object_t *object) {
  auto *name = zs_object_name(object);
  const char *service = evx_name_get(name, "service");
  const char *instance = evx_name_get(name, "instance");
  return {service ? service : "", instance ? instance : ""};
}

zc_err_t Manager::Impl::store_error(evx_data_t **error, const char *code, const char *target,
                                    const char *message, const char *aux) noexcept {
  if (!error) return ZCE_SERVER_SYSTEM;
  try {
    *error = error_value(code, target, message, aux).release();
    return ZCE_SERVER_OBJECT;
  } catch (...) {
    return ZCE_SERVER_NOMEM;
  }
}

zc_err_t Manager::Impl::get_entry(void *context, zs_object_t *object, const char *attribute,
                                  evx_data_t **result, evx_data_t **error) {
  auto *self = static_cast<Impl *>(context);
  return self->answer(error, [&] {
    self->authorize(object, qoraccess::MemberKind::Attribute, attribute);
    const auto key = key_of(object);
    *result = self->read(*self->view(object == self->master ? nullptr : &key), object, attribute)
                  .release();
  });
}

namespace {

// Reads answered from storage rather than the model: snapshots' contents and
// logs.
bool reads_storage(std::string_view method) {
  return method == "readSnapshotPGs" || method == "readSnapshotProperties" ||
         method == "readSnapshotProperty" || method == "getLogInfo";
}

}  // namespace

zc_err_t Manager::Impl::invoke_entry(void *context, zs_object_t *object, const char *method,
                                     int argc, evx_data_t **argv, evx_data_t **result,
                                     evx_data_t **error) {
  auto *self = static_cast<Impl *>(context);
  return self->answer(error, [&] {
    auto [member, request] =
        self->authorize(object, qoraccess::MemberKind::Method, method, argc, argv);
    const Args args{argc, argv};
    if (!member.changes && !reads_storage(method)) {
      const auto key = key_of(object);
      *result = self->call(*self->view(&key), object, method, args).release();
      return;
    }
    if (member.changes) return self->change(object, method, args, member, request, result);
    std::lock_guard guard_lock(self->lock);
    // What other processes committed meanwhile goes out as events.
    struct Publish {
      Impl *self;
      ~Publish() { self->publish_changes(); }
    } publish{self};
    if (!self->sole_owner) self->refresh_model();
    const auto key = key_of(object);
    *result = self->call(*self->model_for(&key), object, method, args).release();
  });
}

namespace {

std::string manifest_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ManagerError(path + ": cannot read the manifest");
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace

Manager::Manager(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Manager::~Manager() = default;

void Manager::supervise(const std::string &run_dir) {
  Impl *self = impl_.get();
  self->reports = std::make_unique<TaskQueue>();
  // Reports that come while others are recorded wait together and are
  // recorded together, in order, in one transaction and one publication.
  auto record = [self]() noexcept {
    std::vector<Repository::ProcessReport> batch;
    {
      std::lock_guard guard(self->waiting_reports_lock);
      batch.swap(self->waiting_reports);
    }
    std::lock_guard guard(self->lock);
    if (self->closing || batch.empty()) return;
    try {
      self->repository.set_process_states(batch);
    } catch (...) {
      // Not recorded (the repository failed): the next report settles again.
    }
    self->publish_changes();
  };
  auto report = [self, record](const EntityKey &key, const Repository::ProcessState &state) {
    if (self->closing) return;
    bool first = false;
    try {
      std::lock_guard guard(self->waiting_reports_lock);
      first = self->waiting_reports.empty();
      self->waiting_reports.push_back({key, state});
    } catch (const std::bad_alloc &) {
      return;  // lost: the supervisor's next report of it brings it back in line
    }
    if (first) self->reports->push(record);
  };
  auto supervision = std::make_unique<Supervision>(run_dir, report);
  std::lock_guard guard(self->lock);
  // What runs processes is up only once they are reported running.
  self->repository.expect_processes();
  self->supervision = std::move(supervision);
  self->publish_changes();
}

void Manager::stop_supervised() {
  if (!impl_->supervision) return;
  impl_->supervision->stop_all();
  impl_->reports->drain();  // what they did on the way out is recorded
}

std::unique_ptr<Manager> Manager::open(const std::string &repository,
                                       const std::string &manifest_path) {
  std::string text, source = "built-in manifest";
  if (manifest_path.empty()) {
    text = std::string(default_manifest_text());
  } else {
    text = manifest_text(manifest_path);
    source = manifest_path;
  }
  // The library registers the module's interfaces when it is loaded; asking
  // for its version keeps it linked in.
  if (_zav_get_qor_major_version() != 1 || !zc_interface_find(kDomain, "Master") ||
      !resolve_module_types())
    throw ManagerError("the qor module interfaces are not registered");
  std::unique_ptr<Impl> impl;
  try {
    impl = std::make_unique<Impl>(repository, text, source);
    impl->server = zs_server_create();
    if (!impl->server) throw std::bad_alloc();
    const char *keys[1] = {"type"};
    const char *values[1] = {"Master"};
    Name master_name(evx_name_create(kDomain, 1, keys, values));
    if (!master_name) throw std::bad_alloc();
    impl->master = zs_publish(impl->server, master_name.get(), zc_interface_find(kDomain, "Master"),
                              nullptr, &Impl::get_entry, nullptr, impl.get());
    if (!impl->master) throw ManagerError("cannot publish the master object");
    zs_server_set_access(impl->server, &Impl::access_entry, impl.get());
    zs_server_set_event_filter(impl->server, &Impl::capture_subscriber, &Impl::release_subscriber,
                               &Impl::deliver_to, impl.get());
    Name audit_name(qormgr::audit_log_name());
    if (!audit_name) throw std::bad_alloc();
    if (!zs_publish(impl->server, audit_name.get(), qormgr::audit_log_interface(), nullptr, nullptr,
                    &Impl::invoke_audit_log, impl.get()))
      throw ManagerError("cannot publish the audit log");
    Name manifests_name(qormgr::manifests_name());
    if (!manifests_name) throw std::bad_alloc();
    if (!zs_publish(impl->server, manifests_name.get(), qormgr::manifests_interface(), nullptr,
                    nullptr, &Impl::invoke_manifests, impl.get()))
      throw ManagerError("cannot publish the manifests object");
    std::lock_guard guard(impl->lock);
    impl->journal_seen = impl->repository.last_journal_seq();
    impl->repository.set_published(impl->journal_seen);
    impl->seen_version = impl->repository.data_version();
    impl->repository.take_touched();
    // Services and instances are published when first looked up.
    zs_server_set_resolver(impl->server, &Impl::resolve_entry, &Impl::names_entry, impl.get());
  } catch (const ManagerError &) {
    throw;
  } catch (const std::bad_alloc &) {
    throw ManagerError("out of memory while opening " + repository);
  } catch (const std::exception &error) {
    throw ManagerError(error.what());
  }
  return std::unique_ptr<Manager>(new Manager(std::move(impl)));
}

void Manager::set_manifest_limit(std::size_t bytes) {
  impl_->manifest_limit = std::min(bytes, qormgr::kManifestMaxBytes);
}

void Manager::set_imports_wait(bool wait) {
  impl_->imports_wait = wait;
}

void Manager::set_access(std::shared_ptr<qormgr::AccessControl> access) {
  std::lock_guard guard(impl_->lock);
  std::lock_guard guard_access(impl_->access_lock);
  impl_->access = std::move(access);
}

void Manager::Impl::report(const std::vector<qormgr::AuditTrim> &trimmed,
                           std::int64_t limit) const {
  if (!notice) return;
  for (const auto &trim : trimmed)
    notice("audit: " + std::to_string(trim.count) + " older entries of uid " +
           std::to_string(trim.uid) + (trim.user.empty() ? "" : " (" + trim.user + ")") +
           " trimmed, " + std::to_string(trim.total) + " in all (audit_limit " +
           std::to_string(limit) + ", shared among the accounts)");
}

void Manager::set_notice(std::function<void(const std::string &)> notice) {
  impl_->notice = std::move(notice);
}

void Manager::set_sole_owner() {
  // What others committed before the lock was taken is read first.
  std::lock_guard guard(impl_->lock);
  // The owner checks the whole file once, before it reads or changes more.
  try {
    impl_->repository.check_whole_file();
  } catch (const RepositoryError &failure) {
    throw ManagerError(failure.what());
  }
  impl_->repository.take_touched();
  impl_->model.set(Model::load(impl_->repository));
  if (impl_->repository.use_write_ahead_log(true) && !impl_->checkpointer) {
    Impl *self = impl_.get();
    try {
      self->checkpointer = std::make_unique<Checkpointer>(
          self->repository.database(), [self](const std::function<void()> &work) {
            std::lock_guard exclusive(self->lock);
            work();
          });
    } catch (const RepositoryError &) {
      // No second connection: SQLite checkpoints in the commits themselves.
    }
  }
  if (!impl_->log_writer) {
    Impl *self = impl_.get();
    self->repository.write_logs_behind();
    self->log_writer = std::make_unique<DeferredTask>(
        [self] {
          std::lock_guard exclusive(self->lock);
          self->write_pending_logs();
        },
        std::chrono::milliseconds(250));
  }
  impl_->sole_owner = true;
}

std::optional<std::string> Manager::storage_failure() const {
  std::lock_guard guard(impl_->failure_lock);
  return impl_->storage_failure;
}

zs_server_t *Manager::server() const {
  return impl_->server;
}

void Manager::follow_other_processes(std::chrono::milliseconds period) {
  if (impl_->follower.joinable()) return;
  impl_->follower = std::thread([impl = impl_.get(), period] { impl->follow(period); });
}

}  // namespace qormgr
