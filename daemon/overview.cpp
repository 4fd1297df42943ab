/*
 * Reads service instances, their states and the reasons behind them from the manager over a
 * loopback connection, and passes the manager's events on to a follower. A reading starts with one
 * listing sorted by FMRI; it becomes a state map, from which dependency targets get their states
 * without asking the manager about each. Lookups and reads run under a CallerScope for the stored
 * reader, so what that reader cannot see is missing from the result rather than an error. The
 * event subscription is tried by follow() and again by each later listing until it succeeds, and
 * the destructor withdraws it before closing the connection.
 */
#include "overview.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "access_control.hpp"
#include "names.hpp"
#include "qor_client.hpp"
#include "states.hpp"
#include "values.hpp"

namespace qord {

namespace {

constexpr int kLogBytes = 8192;  // of an instance's log, for its last lines
// An upper limit: when lines are long, the bytes fetched may hold fewer.
constexpr std::size_t kLogLines = 20;

// Building a std::string from a null pointer is undefined, so null becomes the empty string here.
std::string text(const char *value) {
  return value != nullptr ? value : "";
}

// The name of a listed or delivered object as its identity string.
std::string fmri_of(const evx_name_t *name) {
  if (name == nullptr) return {};
  const char *service = evx_name_get(name, "service");
  const char *instance = evx_name_get(name, "instance");
  // A name without a service has no identity; one without an instance still has its service's.
  if (service == nullptr) return {};
  return instance != nullptr ? qormgr::instance_fmri(service, instance)
                             : qormgr::service_fmri(service);
}

bool running(const std::string &state) {
  return state == "ONLINE" || state == "DEGRADED";
}

// Copies everything into strings of its own, so the result outlives the library's array. A failed
// call gives an empty list, the same as an object without dependencies.
std::vector<DependencyView> dependencies_of(zc_instance_t *handle, bool inherited) {
  qor::DependencyArray deps;
  if (!qor::call(qor_Entity_get_dependencies, handle, deps.out(), deps.out_count())) return {};
  std::vector<DependencyView> out;
  for (const auto &dep : deps) {
    DependencyView view{text(dep.sd_name),
                        qoradm::grouping_text(dep.sd_grouping),
                        qoradm::restart_text(dep.sd_restartOn),
                        inherited,
                        {}};
    // States start out empty; resolve() fills in those it finds, and explain() prints the ones
    // left empty as "unknown".
    for (int k = 0; k < dep.sd_target_count; ++k)
      view.targets.push_back({text(dep.sd_target[k]), ""});
    out.push_back(std::move(view));
  }
  return out;
}

// The service's dependencies first, then the instance's own.
std::vector<DependencyView> all_dependencies(zc_conn_t *conn, const qormgr::FmriParts &parts,
                                             zc_instance_t *instance) {
  std::vector<DependencyView> out;
  // If the service cannot be looked up, the instance's own dependencies are still returned.
  if (auto service = qor::lookup_service(conn, parts.service.c_str(), B_FALSE))
    out = dependencies_of(service.value.get(), true);
  auto own = dependencies_of(instance, false);
  out.insert(out.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
  return out;
}

// Turns the rows' state labels back into State values. The map's key order matters: resolve()
// finds a service's instances by walking neighbouring keys.
Overview::StateMap state_map(const std::vector<InstanceRow> &rows) {
  Overview::StateMap states;
  for (const auto &row : rows) states[row.fmri] = qormgr::state_from_name(row.state);
  return states;
}

// Fills in each target's state from `states`.
void resolve(std::vector<DependencyView> &deps, const Overview::StateMap &states) {
  for (auto &dep : deps)
    for (auto &[target, state] : dep.targets) {
      // A target that names an instance matches a key exactly; one that names a service falls
      // through to the prefix walk.
      auto found = states.find(target);
      if (found != states.end()) {
        state = qormgr::state_name(found->second);
        continue;
      }
      // A service: as good as its best instance (its instances sort together).
      const std::string prefix = target + ":";
      // Keys with the same prefix are neighbours, so the walk ends at the first key without it.
      // The colon keeps out longer service names: target "net/a" takes in "net/a:x" but not
      // "net/ab:x".
      for (auto it = states.lower_bound(prefix);
           it != states.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
        const std::string name(qormgr::state_name(it->second));
        // The first instance sets the state and a running one replaces it: OFFLINE then DEGRADED
        // gives DEGRADED, ONLINE then OFFLINE stays ONLINE. With no instance in the map the state
        // stays empty.
        if (state.empty() || running(name)) state = name;
      }
    }
}

// Rebuilds a rule from the view so that the verdict comes from the manager's own dependency_met().
// That call gets the full state map, not the states resolve() wrote into the targets.
bool met(const DependencyView &dep, const Overview::StateMap &states) {
  qormgr::DependencyRule rule;
  rule.name = dep.name;
  rule.grouping = dep.grouping;
  // The view's grouping is lower case for display, while the rule gets it in capitals:
  // "require_all" becomes "REQUIRE_ALL".
  std::transform(rule.grouping.begin(), rule.grouping.end(), rule.grouping.begin(), ::toupper);
  for (const auto &[target, state] : dep.targets) rule.targets.push_back(target);
  return qormgr::dependency_met(rule, states);
}

}  // namespace

// Callers share one default-constructed identity, made on the first call; the language guarantees
// that a static local is initialised once even when threads race.
std::shared_ptr<const qoraccess::Identity> everyone() {
  static const auto nobody = std::make_shared<const qoraccess::Identity>();
  return nobody;
}

const char *state_label(int state) {
  return qoradm::state_text(static_cast<qor_QORState_t>(state));
}

// The manager's events, handed to the follower with a count of every
// statechange by its new state.
struct Overview::Events {
  // Set by follow() before it subscribes, so no event can arrive while it is empty.
  std::function<void(const Change &)> changed;
  // Atomic because the delivery thread adds to the counts while state_changes() reads them.
  std::array<std::atomic<unsigned long long>, kStateCount> counts{};

  static void on_statechange(zc_instance_t *, qor_StateChange_t *event, timespec, void *arg) {
    auto *self = static_cast<Events *>(arg);
    const auto state = static_cast<std::size_t>(event->ssc_state);
    // A negative state becomes a huge number in the cast, so this single test rejects both ends;
    // with kStateCount at 8, states 0 to 7 are counted.
    if (state < self->counts.size()) self->counts[state]++;
    // The identity is copied out before the event is freed, and the follower runs only afterwards,
    // so it never holds a pointer into the event.
    Change change{fmri_of(event->ssc_source), false};
    qor_StateChange_free(event);
    self->changed(change);
  }
  static void on_addition(zc_instance_t *, qor_Addition_t *event, timespec, void *arg) {
    auto *self = static_cast<Events *>(arg);
    // An addition is reported just like a state change, so the follower sends the row in both
    // cases.
    Change change{fmri_of(event->sa_name), false};
    qor_Addition_free(event);
    self->changed(change);
  }
  static void on_removal(zc_instance_t *, qor_Removal_t *event, timespec, void *arg) {
    auto *self = static_cast<Events *>(arg);
    // A removal carries its identity as a finished string, so there is no name to take apart.
    Change change{text(event->sr_fmri), true};
    qor_Removal_free(event);
    self->changed(change);
  }
};

Overview::Overview(zs_server_t *server, std::shared_ptr<const qoraccess::Identity> reader)
    : reader_(std::move(reader)) {
  // When this throws, the destructor does not run, so only the members already built are cleaned
  // up.
  if (zc_connect_loopback(server, &conn_) != ZCE_OK)
    throw std::runtime_error("no loopback connection to the manager");
}

Overview::~Overview() {
  // Set only once the state subscription has succeeded; null means there is nothing to withdraw.
  // The subscriptions hold a raw pointer to events_, so they have to go before the members are
  // destroyed.
  if (master_ != nullptr) {
    qormgr::CallerScope as(reader_);
    void *arg = nullptr;
    (void)qor_Master_unsubscribe_statechange(master_, &arg);
    (void)qor_Master_unsubscribe_additions(master_, &arg);
    (void)qor_Master_unsubscribe_removals(master_, &arg);
    // subscribe() took this handle out of its smart pointer, so it must be given back by hand, and
    // before its connection closes.
    zc_instance_rele(master_);
  }
  zc_close(conn_);
}

void Overview::follow(std::function<void(const Change &)> changed) {
  // Has to exist before subscribe(), which does nothing without it. A subscription that fails here
  // is not reported; the next listing tries again.
  events_ = std::make_unique<Events>();
  events_->changed = std::move(changed);
  subscribe();
}

void Overview::subscribe() {
  // Returns at once before follow() or when already subscribed, which is why rows() can call it on
  // each listing.
  if (!events_ || master_ != nullptr) return;
  qormgr::CallerScope as(reader_);
  auto master = qor::lookup_master(conn_, B_FALSE);
  // The reader may not read the manager (now: a reloaded policy may let it).
  if (!master || qor_Master_subscribe_statechange(master.value.get(), &Events::on_statechange,
                                                  events_.get()) != ZCE_OK)
    return;
  // Keeping the handle marks the subscription as made. The state subscription alone decides this:
  // the results of the two calls below are ignored, so without them state changes still arrive.
  master_ = master.value.release();
  (void)qor_Master_subscribe_additions(master_, &Events::on_addition, events_.get());
  (void)qor_Master_subscribe_removals(master_, &Events::on_removal, events_.get());
}

// All zeros before follow(). The counts are loaded one by one, so an event arriving during the
// loop may or may not be included.
std::array<unsigned long long, kStateCount> Overview::state_changes() const {
  std::array<unsigned long long, kStateCount> out{};
  if (events_)
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = events_->counts[k].load();
  return out;
}

std::vector<InstanceRow> Overview::rows(bool with_explanations) {
  subscribe();  // if the reader could not before
  qormgr::CallerScope as(reader_);
  auto master = qor::lookup_master(conn_, B_FALSE);
  // A manager the reader may not read and a listing that fails both end as an empty list.
  if (!master) return {};
  auto listed = qor::master_instances(master.value.get());
  if (!listed) return {};
  std::vector<InstanceRow> rows;
  for (const auto &entry : listed.value)
    rows.push_back({text(entry.ssi_fmri), state_label(entry.ssi_state), entry.ssi_stime, {}});
  std::sort(rows.begin(), rows.end(),
            [](const InstanceRow &a, const InstanceRow &b) { return a.fmri < b.fmri; });
  // Up to here one listing has been enough; explanations and names need further calls for each
  // row.
  if (!with_explanations) return rows;
  // Built from the whole listing before the first row is explained, since an instance may depend
  // on one that sorts after it.
  const auto states = state_map(rows);
  for (auto &row : rows) {
    if (row.state != "ONLINE") row.why = explain(row.fmri, row.state, states, nullptr);
    row.name = common_name(row.fmri);
  }
  return rows;
}

std::vector<InstanceRow> Overview::instances() {
  return rows(true);
}

std::vector<InstanceRow> Overview::states() {
  return rows(false);
}

std::optional<InstanceRow> Overview::row(const std::string &fmri) {
  // The explanation needs every state the reader sees: a row costs a listing.
  auto all = rows(false);
  const auto states = state_map(all);
  for (auto &row : all)
    if (row.fmri == fmri) {
      if (row.state != "ONLINE") row.why = explain(row.fmri, row.state, states, nullptr);
      row.name = common_name(row.fmri);
      return row;
    }
  // Not in the listing: the instance may be gone or may be hidden from this reader, and the caller
  // cannot tell which.
  return std::nullopt;
}

// OFFLINE is explained by the unmet dependencies, other states by state_reason(), and ONLINE gets
// an empty text. With `detail` given, dependencies and extras are collected whatever the state.
std::string Overview::explain(const std::string &fmri, const std::string &state,
                              const StateMap &states, InstanceDetail *detail) {
  qormgr::CallerScope as(reader_);
  auto parts = qormgr::parse_fmri(fmri);
  if (!parts || parts->instance.empty()) return {};
  auto handle =
      qor::lookup_instance(conn_, parts->service.c_str(), parts->instance.c_str(), B_FALSE);
  if (!handle) return {};
  std::string aux;
  qor::ExtendedState extended;
  // Optional: if it cannot be read, the auxiliary state stays empty and `enabled` false, and the
  // explanation goes on without them.
  if (qor::call(qor_Instance_get_ex_state, handle.value.get(), qor::out(extended))) {
    aux = text(extended->ses_auxstate);
    if (detail != nullptr) detail->enabled = extended->ses_enabled_state == B_TRUE;
  }
  std::vector<DependencyView> deps;
  // Fetching dependencies costs more calls, so a row in another state does without them.
  if (state == "OFFLINE" || detail != nullptr) {
    deps = all_dependencies(conn_, *parts, handle.value.get());
    resolve(deps, states);
  }
  std::string why;
  if (state == "OFFLINE") {
    std::string unmet;
    for (const auto &dep : deps) {
      if (met(dep, states)) continue;
      std::string holding;
      // Names only the targets in the way: running ones under exclude_all, those not running under
      // any other grouping.
      for (const auto &[target, target_state] : dep.targets)
        if (dep.grouping == "exclude_all" ? running(target_state) : !running(target_state))
          holding += (holding.empty() ? "" : ", ") + target + " " +
                     (target_state.empty() ? "unknown" : target_state);
      // A dependency "net" with targets a OFFLINE, b ONLINE and c not seen gives "net (a OFFLINE,
      // c unknown)"; further dependencies follow after a semicolon.
      unmet += (unmet.empty() ? "" : "; ") + dep.name + " (" + holding + ")";
    }
    // Offline with no unmet dependency falls back to the auxiliary state, then to the bare word.
    why = unmet.empty() ? (aux.empty() ? "offline" : aux) : "waiting for " + unmet;
  } else if (state != "ONLINE") {
    why = qoradm::state_reason(static_cast<qor_QORState_t>(qormgr::state_from_name(state)), aux);
  }
  if (detail != nullptr) {
    detail->aux_state = aux;
    // Moved only now, because the loop above still reads the list.
    detail->dependencies = std::move(deps);
    read_extras(*parts, handle.value.get(), *detail);
  }
  return why;
}

std::optional<InstanceDetail> Overview::detail(const std::string &fmri) {
  auto all = rows(false);
  const auto states = state_map(all);
  for (const auto &row : all) {
    if (row.fmri != fmri) continue;
    InstanceDetail detail;
    detail.row = row;
    // explain() returns the reason and, through the pointer, fills in the other fields of `detail`
    // on the way.
    detail.row.why = explain(row.fmri, row.state, states, &detail);
    detail.row.name = common_name(row.fmri);
    return detail;
  }
  return std::nullopt;
}

std::string Overview::common_name(const std::string &fmri) {
  qormgr::CallerScope as(reader_);
  auto parts = qormgr::parse_fmri(fmri);
  if (!parts) return {};
  auto handle =
      qor::lookup_instance(conn_, parts->service.c_str(), parts->instance.c_str(), B_FALSE);
  if (!handle) return {};
  // An instance without a name of its own has its service's. (The out
  // pointer is filled once the call's statement ends.)
  qor::String name;
  const bool named =
      qor::call(qor_Entity_getCommonName, handle.value.get(), "C", qor::out(name)).ok();
  // A successful call may still leave no string, so both are checked before the pointer is read.
  return named && name ? std::string(name.get()) : std::string();
}

// Each part is optional: what cannot be read leaves its field of `detail` empty. Runs inside the
// CallerScope that explain() opened.
void Overview::read_extras(const qormgr::FmriParts &parts, zc_instance_t *instance,
                           InstanceDetail &detail) {
  auto read_properties = [&](zc_instance_t *handle, const char *owner) {
    auto properties = qor::read_properties(handle);
    if (!properties) return;
    for (const auto &property : properties.value) {
      PropertyView view{owner, text(property.sp_name), qoradm::type_text(property.sp_type), {}};
      for (int k = 0; k < property.sp_values_count; ++k)
        view.values.push_back(text(property.sp_values[k]));
      detail.properties.push_back(std::move(view));
    }
  };
  if (auto service = qor::lookup_service(conn_, parts.service.c_str(), B_FALSE)) {
    // (The out pointer is filled once the call's statement ends.)
    qor::String description;
    const bool described =
        qor::call(qor_Entity_getDescription, instance, "C", qor::out(description)).ok();
    if (described && description) detail.description = description.get();
    // The service's properties go in ahead of the instance's. A name set on both appears twice,
    // told apart by its owner.
    read_properties(service.value.get(), "service");
  }
  read_properties(instance, "instance");
  qor::LogInfo log;
  const bool logged = qor::call(qor_Instance_getLogInfo, instance, kLogBytes, qor::out(log)).ok();
  if (logged && log && log->sli_contents != nullptr && log->sli_contents->zco_data != nullptr) {
    // Only a view into the log's buffer, so `log` must stay alive until the lines are copied into
    // strings below.
    std::string_view contents(static_cast<const char *>(log->sli_contents->zco_data),
                              log->sli_contents->zco_size);
    // A log cut to its last bytes starts inside a line: that piece goes.
    if (log->sli_size > static_cast<int>(contents.size())) {
      const auto newline = contents.find('\n');
      // "tail\nfull\n" is cut to "full\n"; without any newline the whole piece goes.
      contents.remove_prefix(newline == contents.npos ? contents.size() : newline + 1);
    }
    std::vector<std::string> lines;
    // "a\nb" and "a\nb\n" both give the lines a and b: a last line needs no newline, and a final
    // newline adds no empty line.
    while (!contents.empty()) {
      const auto newline = contents.find('\n');
      lines.emplace_back(contents.substr(0, newline));
      contents.remove_prefix(newline == contents.npos ? contents.size() : newline + 1);
    }
    // With 25 lines the first 5 are skipped; with 20 or fewer, none.
    const std::size_t skip = lines.size() > kLogLines ? lines.size() - kLogLines : 0;
    detail.log_lines.assign(lines.begin() + static_cast<std::ptrdiff_t>(skip), lines.end());
  }
}

}  // namespace qord
