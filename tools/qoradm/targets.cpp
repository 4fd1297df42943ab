#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "errors.hpp"
#include "output.hpp"
#include "session.hpp"

namespace qoradm {

std::string Target::fmri() const {
  return "qor:/" + service + (instance.empty() ? "" : ":" + instance);
}

Target parse_target(const std::string &text) {
  std::string rest = text;
  if (rest.rfind("qor:/", 0) == 0) rest.erase(0, 5);
  Target target;
  // The first colon splits, so "web:a:b" gives the instance "a:b", which bad() refuses for its
  // second colon.
  auto colon = rest.find(':');
  target.service = rest.substr(0, colon);
  if (colon != std::string::npos) target.instance = rest.substr(colon + 1);
  auto bad = [](const std::string &part) {
    return std::any_of(part.begin(), part.end(), [](char c) {
      return std::iscntrl(static_cast<unsigned char>(c)) || c == ':' || c == ' ';
    });
  };
  if (target.service.empty() || bad(target.service) || bad(target.instance) ||
      (colon != std::string::npos && target.instance.empty()) || target.service.front() == '/')
    fail(kExitUsage, "invalid service or instance \"" + shown(text) +
                         "\" (expected qor:/SERVICE or qor:/SERVICE:INSTANCE)");
  return target;
}

std::string fmri_of(const evx_name_t *name) {
  const char *service = evx_name_get(name, "service");
  const char *instance = evx_name_get(name, "instance");
  return Target{service ? service : "", instance ? instance : ""}.fmri();
}

std::string repository_path(const std::string &chosen) {
  if (!chosen.empty()) return chosen;
  std::filesystem::path base;
  const char *state_home = std::getenv("XDG_STATE_HOME");
  const char *home = std::getenv("HOME");
  if (state_home && state_home[0] == '/') {
    base = state_home;
  } else if (home && home[0] == '/') {
    base = std::filesystem::path(home) / ".local" / "state";
  } else {
    fail(kExitRepository, "no repository: set HOME or XDG_STATE_HOME, or use --repository");
  }
  auto directory = base / "qoradm";
  std::error_code error;
  // The repository is its user's alone, whatever the umask.
  if (std::filesystem::create_directories(directory, error))
    std::filesystem::permissions(directory, std::filesystem::perms::owner_all, error);
  if (error)
    fail(kExitRepository, directory.string() + ": cannot create the directory: " + error.message());
  return (directory / "repository.db").string();
}

}  // namespace qoradm
