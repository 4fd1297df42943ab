#include "selection.hpp"

#include <algorithm>
#include <new>
#include <set>

#include "commands.hpp"
#include "evx.h"
#include "output.hpp"

namespace qoradm {

namespace {

// Unbalanced brackets would otherwise match literally, and a typo would
// select nothing without saying why.
bool is_valid_glob(const std::string &pattern) {
  for (std::size_t at = 0; at < pattern.size(); ++at) {
    // An escaped character is skipped whole, so "\[" does not open a bracket.
    if (pattern[at] == '\\') {
      ++at;
      continue;
    }
    if (pattern[at] == ']') return false;
    if (pattern[at] != '[') continue;
    // Finds the closing bracket, stepping over a negation and a literal "]" first. In "a[!]b]c"
    // the set opens at 1, the "]" at 3 is literal and the one at 5 closes it; "[]" has no closing
    // bracket left and is rejected.
    std::size_t end = at + 1;
    if (end < pattern.size() && (pattern[end] == '!' || pattern[end] == '^')) ++end;
    if (end < pattern.size() && pattern[end] == ']') ++end;  // a leading ] is literal
    end = pattern.find(']', end);
    if (end == std::string::npos) return false;
    at = end;
  }
  return true;
}

}  // namespace

bool Objects::single() const {
  return arguments.size() == 1 && !regex && !is_pattern(arguments.front());
}

Target instance_meant(Session &session, const Target &target) {
  if (target.is_instance()) return target;
  auto service = session.open(target);  // "no such service" when there is none
  auto [names, status] = qor::service_instances(service.get());
  check(status, shown(target.fmri()));
  if (names.size() == 1) return Target{target.service, names[0]};
  if (names.empty())
    fail(kExitFailed, shown(target.fmri()) + " has no instances; this command needs an instance");
  std::string listed;
  for (const char *name : names)
    listed += (listed.empty() ? "" : ", ") + Target{target.service, name}.fmri();
  fail(kExitUsage, shown(target.fmri()) + " has " + std::to_string(names.size()) +
                       " instances: " + shown(listed) + "; name the ones meant (or '" +
                       shown(target.service) + ":*' for all)");
}

// A lone "]" or a backslash does not make a pattern; such an argument is parsed as an exact name.
bool is_pattern(const std::string &argument) {
  return argument.find_first_of("*?[") != std::string::npos;
}

std::vector<std::string> matching(Session &session, const std::string &pattern, bool regex,
                                  bool services) {
  std::string text = pattern;
  if (text.rfind("qor:/", 0) == 0) text.erase(0, 5);
  auto colon = text.find(':');
  std::string service = text.substr(0, colon);
  std::string instance = colon == std::string::npos ? "" : text.substr(colon + 1);
  auto invalid = [&] { fail(kExitUsage, "invalid pattern \"" + shown(pattern) + "\""); };
  if (!regex && (!is_valid_glob(service) || !is_valid_glob(instance))) invalid();
  if (colon != std::string::npos && instance.empty()) invalid();
  auto scheme = regex ? NS_REGEX : NS_GLOB;
  qor::NameVector names;
  zc_conn_t *conn = session.connection();
  zc_err_t status;
  if (services && instance.empty())
    status = text.empty()
                 ? qor_Service__zav_list(conn, B_FALSE, scheme, names.out(), names.out_count(), 0)
                 : qor_Service__zav_list(conn, B_FALSE, scheme, names.out(), names.out_count(), 1,
                                         "service", service.c_str());
  else if (text.empty())
    status = qor_Instance__zav_list(conn, B_FALSE, scheme, names.out(), names.out_count(), 0);
  else if (instance.empty())
    status = qor_Instance__zav_list(conn, B_FALSE, scheme, names.out(), names.out_count(), 1,
                                    "service", service.c_str());
  else
    status = qor_Instance__zav_list(conn, B_FALSE, scheme, names.out(), names.out_count(), 2,
                                    "service", service.c_str(), "instance", instance.c_str());
  // These statuses are taken as the pattern being refused and must be tested before the general
  // check, which would report a failed listing instead of a usage error.
  if (status == ZCE_SERVER_ILLEGAL || status == ZCE_CLIENT_MISMATCH ||
      status == ZCE_SERVER_MISMATCH)
    invalid();
  check(qor::Status(status), "list");
  std::vector<std::string> fmris;
  for (const evx_name_t *name : names) fmris.push_back(fmri_of(name));
  std::sort(fmris.begin(), fmris.end());
  return fmris;
}

// A pattern as the platform's name pattern, matched by the same matcher the
// daemon uses: bounded in memory and linear in time whatever the pattern.
struct FmriFilter::Compiled {
  evx_name_t *pattern = nullptr;
  ~Compiled() { evx_name_rele(pattern); }
};

namespace {

constexpr const char *kDomain = "fmri";

std::pair<std::string, std::string> split_fmri(const std::string &fmri) {
  std::string text = fmri.rfind("qor:/", 0) == 0 ? fmri.substr(5) : fmri;
  auto colon = text.find(':');
  return {text.substr(0, colon), colon == std::string::npos ? "" : text.substr(colon + 1)};
}

}  // namespace

FmriFilter::FmriFilter(const std::vector<std::string> &patterns, bool regex) {
  for (const auto &pattern : patterns) {
    auto compiled = std::make_unique<Compiled>();
    auto [service, instance] = split_fmri(pattern);
    const bool has_instance =
        pattern.find(':', pattern.rfind("qor:/", 0) == 0 ? 5 : 0) != std::string::npos;
    auto invalid = [&] { fail(kExitUsage, "invalid pattern \"" + shown(pattern) + "\""); };
    if (!regex && (!is_valid_glob(service) || !is_valid_glob(instance))) invalid();
    const char *keys[] = {"service", "instance"};
    const char *values[] = {service.c_str(), instance.c_str()};
    const int pairs = has_instance ? 2 : 1;
    compiled->pattern = regex ? evx_regex_create(kDomain, pairs, keys, values)
                              : evx_glob_create(kDomain, pairs, keys, values);
    if (compiled->pattern == nullptr) throw std::bad_alloc();
    const int usable = evx_name_match(compiled->pattern, compiled->pattern);
    if (usable == -2) throw std::bad_alloc();
    if (usable < 0) invalid();
    compiled_.push_back(std::move(compiled));
  }
}

// Defined here because destroying the unique_ptrs needs the complete Compiled, which the header
// only declares.
FmriFilter::~FmriFilter() = default;

bool FmriFilter::matches(const std::string &fmri) const {
  if (compiled_.empty()) return true;
  auto [service, instance] = split_fmri(fmri);
  const char *keys[] = {"service", "instance"};
  const char *values[] = {service.c_str(), instance.c_str()};
  evx_name_t *name = evx_name_create(kDomain, 2, keys, values);
  if (name == nullptr) throw std::bad_alloc();
  bool any = false;
  int status = 0;
  for (const auto &pattern : compiled_) {
    status = evx_name_match(pattern->pattern, name);
    if (status != 0) break;
  }
  any = status == 1;
  evx_name_rele(name);
  if (status == -2) throw std::bad_alloc();
  return any;
}

std::vector<Selected> select_targets(Session &session, const std::vector<std::string> &arguments,
                                     bool regex, Scope scope) {
  // Every argument is checked before any is expanded: a typo in the last
  // must not leave the first half done.
  std::vector<std::optional<Target>> exact;
  for (const auto &argument : arguments) {
    if (regex || is_pattern(argument)) {
      exact.emplace_back();
      continue;
    }
    exact.emplace_back(parse_target(argument));
  }
  // A service stands for its one instance; one with several is a usage
  // error before anything is done.
  std::vector<std::optional<ToolError>> missing(arguments.size());
  if (scope == Scope::Instances)
    for (std::size_t k = 0; k < arguments.size(); ++k) {
      if (!exact[k] || exact[k]->is_instance()) continue;
      try {
        exact[k] = instance_meant(session, *exact[k]);
      } catch (const ToolError &error) {
        if (error.status != kExitFailed) throw;
        missing[k] = error;
      }
    }
  std::vector<Selected> selected;
  for (std::size_t k = 0; k < arguments.size(); ++k) {
    if (missing[k]) {
      selected.push_back({std::nullopt, missing[k]});
      continue;
    }
    if (exact[k]) {
      selected.push_back({exact[k], std::nullopt});
      continue;
    }
    auto fmris = matching(session, arguments[k], regex, scope == Scope::Entities);
    if (fmris.empty())
      selected.push_back(
          {std::nullopt,
           ToolError{kExitFailed, "\"" + shown(arguments[k]) + "\": no object matches the pattern",
                     std::nullopt}});
    for (const auto &fmri : fmris) selected.push_back({parse_target(fmri), std::nullopt});
  }
  // An object named twice is acted on once, where it is first named.
  std::set<std::string> seen;
  std::erase_if(selected, [&](const Selected &entry) {
    return entry.target && !seen.insert(entry.target->fmri()).second;
  });
  return selected;
}

}  // namespace qoradm
