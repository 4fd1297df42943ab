// Every instance with its state and what it depends on, read once through
// the library, and the questions asked of it: is a dependency met, who
// depends on an object, why is an instance not online.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "session.hpp"

namespace qoradm {

struct Requirement {
  std::string name;
  qor_DepGrouping_t grouping = SDG_REQUIRE_ALL;
  qor_DepRestart_t restart_on = SDR_NONE;
  std::vector<std::string> targets;
  bool inherited = false;  // stated by the instance's service
};

struct Node {
  std::string fmri;
  qor_QORState_t state = SQORS_NONE;
  std::optional<std::string> aux;
  bool enabled = false;
  std::vector<Requirement> requirements;  // the service's first, then the instance's own
};

class Graph {
 public:
  // Reads every instance concurrently over the session's connection.
  static Graph load(Session &session);

  const Node *find(const std::string &fmri) const;
  const std::map<std::string, Node> &nodes() const { return nodes_; }
  // Whether the listing held every instance there is (the embedded manager,
  // all rights): a daemon lists only what the caller may read, and says
  // nothing of the rest, so a target missing from it may be hidden.
  bool complete() const { return complete_; }
  // How a target missing from the graph is described: "absent" only where
  // the listing is complete.
  const char *missing_text() const { return complete_ ? "absent" : "unknown"; }
  // The requirements a service states for all its instances.
  const std::vector<Requirement> *service_requirements(const std::string &service_fmri) const;

  // What a dependency target names is in: an instance's state, a service's
  // best instance's; nullopt when it does not exist. `down` are taken as
  // disabled (to ask what a change would do).
  std::optional<qor_QORState_t> target_state(const std::string &target,
                                             const std::set<std::string> &down = {}) const;
  bool met(const Requirement &requirement, const std::set<std::string> &down = {}) const;
  // The targets that keep a requirement from being met.
  std::vector<std::string> blocking(const Requirement &requirement) const;

  // Instances whose requirement names `fmri` (or, for a service, any of its
  // instances).
  struct Dependent {
    const Node *node;
    const Requirement *requirement;
  };
  std::vector<Dependent> dependents(const std::string &fmri) const;

  // Enabled instances whose met requirements would fail once `down` are
  // disabled or deleted (those themselves excluded).
  std::vector<std::string> broken_by(const std::set<std::string> &down) const;

 private:
  std::map<std::string, Node> nodes_;
  bool complete_ = false;
  std::map<std::string, std::vector<Requirement>> services_;
};

bool is_running(qor_QORState_t state);
// "qor:/svc" for "qor:/svc:inst" (and for "qor:/svc" itself).
std::string service_of(const std::string &fmri);

}  // namespace qoradm
