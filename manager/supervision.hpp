// The manager's side of the supervisor: instances whose "run" group says
// what they run are defined to it and driven by their administrative
// state (enabled, held in maintenance), restart, refresh and clear are
// passed on, and what their processes do comes back as their state.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model.hpp"
#include "repository.hpp"
#include "supervisor/supervisor.hpp"

namespace qormgr {

class Supervision {
 public:
  // `report` is called on the supervisor's thread with each instance's
  // process state.
  using Report = std::function<void(const EntityKey &, const Repository::ProcessState &)>;
  Supervision(const std::string &run_dir, Report report);
  ~Supervision();

  // Brings the supervisor in line with the model. Call after each change.
  // While the instances are the same, one whose record and whose service's
  // record are those of the model synced last has not changed and is passed
  // over: a process's report changes one instance, not all of them.
  void sync(std::shared_ptr<const Model> model);
  // Restart, refresh, clear and immediate maintenance of a supervised
  // instance, after the repository took them.
  void act(const EntityKey &key, Action action, bool immediate);
  // Stops every supervised instance, dependents first.
  void stop_all();
  // The instance's log when it is supervised.
  std::optional<std::string> log_path(const EntityKey &key) const;

 private:
  std::unique_ptr<sup::Supervisor> supervisor_;
  std::map<std::string, std::string> defined_;  // identity -> what it was defined as
  std::set<std::string> held_;                  // held in maintenance by the administrator
  std::map<std::string, bool> wanted_;          // enabled, as last passed on
  // The model synced last, kept so that its records stay alive and a record
  // of a later model is never mistaken for one of it, and its instances in
  // order, each with its service's record.
  struct Synced {
    const EntityRecord *instance;
    const EntityRecord *service;
  };
  std::shared_ptr<const Model> synced_;
  std::vector<Synced> synced_instances_;
};

}  // namespace qormgr
