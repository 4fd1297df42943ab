#include "supervision.hpp"

#include <sstream>

#include "run_definition.hpp"
#include "values.hpp"

namespace qormgr {
namespace {

Repository::ProcessState process_state(const sup::UnitStatus &status) {
  Repository::ProcessState out;
  out.reason = status.reason;
  out.contract = static_cast<std::int64_t>(status.contract);
  switch (status.state) {
    case sup::UnitState::Online:
      out.state = State::Online;
      break;
    case sup::UnitState::Degraded:
      out.state = State::Degraded;
      break;
    case sup::UnitState::Maintenance:
      // The administrator's hold is the repository's own; only a failure
      // is the processes' doing.
      out.state = status.reason == "administrative request" ? State::Offline : State::Maint;
      break;
    default:
      out.state = State::Offline;
      break;
  }
  return out;
}

// Everything of a definition that a start uses, to notice a change.
std::string fingerprint(const sup::Definition &d) {
  std::ostringstream out;
  auto words = [&out](const std::vector<std::string> &v) {
    for (const auto &w : v) out << w.size() << ':' << w;
    out << '|';
  };
  words(d.start.argv);
  words(d.stop.argv);
  words(d.refresh.argv);
  words(d.environment);
  out << d.start.shell << static_cast<int>(d.kind) << d.stop.signal << d.refresh.signal << '|'
      << d.working_directory << '|' << d.user << '|' << d.notify << d.start_timeout.count() << ','
      << d.stop_timeout.count() << ',' << d.restart_delay.count() << ','
      << d.restart_delay_max.count() << ',' << d.restart_burst << ',' << d.restart_window.count()
      << ',' << d.log_limit << ',' << d.log_keep;
  for (const auto &dep : d.dependencies) {
    out << '|' << dep.name << static_cast<int>(dep.grouping) << static_cast<int>(dep.restart_on);
    for (const auto &group : dep.targets) words(group);
  }
  return out.str();
}

}  // namespace

Supervision::Supervision(const std::string &run_dir, Report report) {
  sup::Options options;
  options.state_dir = run_dir;
  options.log_dir = run_dir + "/log";
  options.listener = [report = std::move(report)](const sup::UnitStatus &status) {
    auto parts = parse_fmri(status.name);
    if (parts) report({parts->service, parts->instance}, process_state(status));
  };
  supervisor_ = std::make_unique<sup::Supervisor>(options);
}

Supervision::~Supervision() = default;

void Supervision::sync(const std::shared_ptr<const Model> &next) {
  const Model &model = *next;
  // A dependency on a service names its instances: when one comes or goes,
  // every definition is made again.
  std::size_t instances = 0;
  bool same_members = synced_ != nullptr;
  model.each_instance("", [&](const EntityRecord &instance) {
    ++instances;
    if (same_members && synced_->find(instance.key()) == nullptr) same_members = false;
  });
  same_members = same_members && instances == synced_instances_;
  auto instances_of = [&model](const std::string &service) {
    std::vector<std::string> out;
    model.each_instance(
        service, [&](const EntityRecord &instance) { out.push_back(instance.key().fmri()); });
    return out;
  };
  model.each_instance("", [&](const EntityRecord &instance) {
    // The same record as last time: its definition and state stand.
    if (same_members && synced_->find(instance.key()) == &instance) return;
    std::vector<PropView> run;
    try {
      for (const auto *p : instance.properties(std::vector<std::string>{kRunGroup}))
        run.push_back(*p);
    } catch (const ServiceError &) {
      return;  // no run group: runs nothing
    }
    std::vector<DependencyRule> rules;
    if (const auto *service = model.find({instance.key().service, {}}))
      rules = service->meta().dependencies;
    for (const auto &rule : instance.meta().dependencies) rules.push_back(rule);
    const std::string fmri = instance.key().fmri();
    auto definition = run_definition(fmri, run, rules, instances_of);
    auto *d = std::get_if<sup::Definition>(&definition);
    if (!d) return;  // nothing to run, or unusable (explain shows the run group)
    auto print = fingerprint(*d);
    auto &known = defined_[fmri];
    if (known != print) {
      known = print;
      supervisor_->define(*d);
    }
    const auto &status = instance.status();
    bool held = status.state == State::Maint && status.aux == "administrative_request";
    if (held) {
      if (held_.insert(fmri).second) supervisor_->maintain(fmri, false);
      return;
    }
    bool cleared = held_.erase(fmri) > 0;
    if (cleared) supervisor_->clear(fmri);
    auto wanted = wanted_.find(fmri);
    if (!cleared && wanted != wanted_.end() && wanted->second == status.enabled) return;
    wanted_[fmri] = status.enabled;
    if (status.enabled)
      supervisor_->enable(fmri);
    else
      supervisor_->disable(fmri);
  });
  synced_ = next;
  synced_instances_ = instances;
}

void Supervision::act(const EntityKey &key, Action action, bool immediate) {
  const std::string fmri = key.fmri();
  if (!defined_.count(fmri)) return;
  switch (action) {
    case Action::Restart:
      supervisor_->restart(fmri);
      break;
    case Action::Refresh:
      supervisor_->refresh(fmri);
      break;
    case Action::Clear:
      supervisor_->clear(fmri);
      break;
    case Action::Maintain:
      held_.insert(fmri);
      supervisor_->maintain(fmri, immediate);
      break;
    case Action::Enable:
    case Action::Disable:
      break;  // sync passes the flag on
  }
}

void Supervision::stop_all() {
  supervisor_->stop_all();
}

std::optional<std::string> Supervision::log_path(const EntityKey &key) const {
  if (!defined_.count(key.fmri())) return std::nullopt;
  return supervisor_->log_path(key.fmri());
}

}  // namespace qormgr
