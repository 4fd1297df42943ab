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
      << d.working_directory << '|' << d.user << '|' << d.group << '|' << d.unusable << '|'
      << d.notify << d.start_timeout.count() << ',' << d.stop_timeout.count() << ','
      << d.restart_delay.count() << ',' << d.restart_delay_max.count() << ',' << d.restart_burst
      << ',' << d.restart_window.count() << ',' << d.log_limit << ',' << d.log_keep;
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

void Supervision::sync(std::shared_ptr<const Model> current) {
  const Model &model = *current;
  // Every instance with its service's record, in the model's order (both
  // are ordered by service name): no lookup per instance.
  std::vector<const EntityRecord *> services;
  model.each_service([&](const EntityRecord &service) { services.push_back(&service); });
  std::vector<Synced> instances;
  std::size_t at = 0;
  model.each_instance("", [&](const EntityRecord &instance) {
    const auto &name = instance.key().service;
    while (at < services.size() && services[at]->key().service < name) ++at;
    bool found = at < services.size() && services[at]->key().service == name;
    instances.push_back({&instance, found ? services[at] : nullptr});
  });
  // Compared with the last model only while the instances are the same
  // ones (dependency targets name a service's instances, so a new or
  // removed instance is a change for others too).
  bool same = synced_ && instances.size() == synced_instances_.size();
  for (std::size_t k = 0; same && k < instances.size(); ++k) {
    const auto &was = synced_instances_[k].instance->key();
    const auto &is = instances[k].instance->key();
    same = instances[k].instance == synced_instances_[k].instance ||
           (was.service == is.service && was.instance == is.instance);
  }
  auto instances_of = [&model](const std::string &service) {
    std::vector<std::string> out;
    model.each_instance(
        service, [&](const EntityRecord &instance) { out.push_back(instance.key().fmri()); });
    return out;
  };
  for (std::size_t k = 0; k < instances.size(); ++k) {
    if (same && instances[k].instance == synced_instances_[k].instance &&
        instances[k].service == synced_instances_[k].service)
      continue;  // neither it nor its service changed
    const EntityRecord &instance = *instances[k].instance;
    std::vector<PropView> run;
    try {
      for (const auto *p : instance.properties(std::vector<std::string>{kRunGroup}))
        run.push_back(*p);
    } catch (const ServiceError &) {
      continue;  // no run group: runs nothing
    }
    std::vector<DependencyRule> rules;
    if (instances[k].service) rules = instances[k].service->meta().dependencies;
    for (const auto &rule : instance.meta().dependencies) rules.push_back(rule);
    const std::string fmri = instance.key().fmri();
    auto definition = run_definition(fmri, run, rules, instances_of);
    if (std::holds_alternative<std::monostate>(definition)) continue;  // runs nothing
    if (auto *why = std::get_if<std::string>(&definition)) {
      // Defined all the same: the supervisor holds it in maintenance with
      // the reason, where explain and the log show it.
      sup::Definition unusable;
      unusable.name = fmri;
      unusable.unusable = *why;
      definition = std::move(unusable);
    }
    auto *d = std::get_if<sup::Definition>(&definition);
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
      continue;
    }
    bool cleared = held_.erase(fmri) > 0;
    if (cleared) supervisor_->clear(fmri);
    auto wanted = wanted_.find(fmri);
    if (!cleared && wanted != wanted_.end() && wanted->second == status.enabled) continue;
    wanted_[fmri] = status.enabled;
    if (status.enabled)
      supervisor_->enable(fmri);
    else
      supervisor_->disable(fmri);
  }
  synced_ = std::move(current);
  synced_instances_ = std::move(instances);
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
