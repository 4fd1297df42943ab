// What the status page and the metrics show of the manager, read through
// the client library over a loopback connection as one reader: requests and
// events pass the manager's own access control, so a reader sees exactly
// what the policy lets that account read.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "identity.hpp"
#include "qor_client.h"
#include "states.hpp"
#include "values.hpp"
#include "zavserver.h"

namespace qord {

// The reader that holds exactly what the policy gives everyone: an account
// no rule can name (no uid, no groups), neither root nor the daemon's own.
std::shared_ptr<const qoraccess::Identity> everyone();

// The state names, by the QORState constants' order ("NONE" ... "LEGACY").
inline constexpr int kStateCount = 8;
const char *state_label(int state);

struct InstanceRow {
  std::string fmri;
  std::string state;  // "ONLINE", ...
  timespec since{};   // when it entered that state
  std::string why;    // the explanation of a state other than online
  std::string name;   // the common name, "" for none (not read for metrics)
};

struct DependencyView {
  std::string name;
  std::string grouping;    // "require_all", ...
  std::string restart_on;  // "error", ...
  bool inherited = false;  // stated by the service for all its instances
  std::vector<std::pair<std::string, std::string>> targets;  // FMRI and state ("" unknown)
};

struct PropertyView {
  std::string owner;  // "service" or "instance"
  std::string name;
  std::string type;
  std::vector<std::string> values;
};

struct InstanceDetail {
  InstanceRow row;
  std::string description;  // the instance's (or its service's) description
  bool enabled = false;
  std::string aux_state;
  std::vector<DependencyView> dependencies;
  std::vector<PropertyView> properties;
  std::vector<std::string> log_lines;  // the last few
};

class Overview {
 public:
  // What changed: an instance's row to send again, or one to drop.
  struct Change {
    std::string fmri;
    bool removed = false;
  };

  // Identity string -> state, of every instance the reader sees.
  using StateMap = std::map<std::string, qormgr::State>;

  // A loopback connection to `server` whose every call runs as `reader`.
  // Throws std::runtime_error when the connection cannot be made.
  Overview(zs_server_t *server, std::shared_ptr<const qoraccess::Identity> reader);
  ~Overview();
  Overview(const Overview &) = delete;
  Overview &operator=(const Overview &) = delete;

  // Every instance the reader may read, with its explanation. Empty when
  // the reader may not read the manager at all.
  std::vector<InstanceRow> instances();
  // Only states and times, no explanations (one call: what metrics need).
  std::vector<InstanceRow> states();
  std::optional<InstanceRow> row(const std::string &fmri);
  std::optional<InstanceDetail> detail(const std::string &fmri);

  // Subscribes to the manager's events as the reader; `changed` runs on the
  // runtime's delivery thread for each change the reader may see. Every
  // statechange is counted by its new state (state_changes()). A reader
  // that may not read the manager yet subscribes at the first reading after
  // a policy lets it. Readings and follow() run on one thread.
  void follow(std::function<void(const Change &)> changed);
  std::array<unsigned long long, kStateCount> state_changes() const;

  struct Events;

 private:
  void subscribe();
  std::vector<InstanceRow> rows(bool with_explanations);
  // Why an instance is in `state`, given every state the reader sees; fills
  // `detail` (dependencies, properties, log) when it is given.
  std::string explain(const std::string &fmri, const std::string &state, const StateMap &states,
                      InstanceDetail *detail);
  std::string common_name(const std::string &fmri);
  void read_extras(const qormgr::FmriParts &parts, zc_instance_t *instance, InstanceDetail &detail);

  std::shared_ptr<const qoraccess::Identity> reader_;
  zc_conn_t *conn_ = nullptr;
  zc_instance_t *master_ = nullptr;  // subscribed while following
  std::unique_ptr<Events> events_;
};

}  // namespace qord
