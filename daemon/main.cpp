// qord: the service manager daemon. Owns one repository, publishes its
// objects once and serves every client that connects to its sockets;
// `qord --stdio` is the other end of an ssh connection.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "access_control.hpp"
#include "daemon.hpp"
#include "descriptors.hpp"
#include "import.hpp"
#include "manager.hpp"
#include "paths.hpp"
#include "state_files.hpp"
#include "supervisor/supervisor.hpp"
#include "web_front.hpp"

namespace {

// The repository qoradm uses by default: one state for the tool and the
// daemon of a user; the system instance keeps its own.
std::string default_repository() {
  if (::geteuid() == 0) return "/var/lib/qor/repository.db";
  const char *state_home = std::getenv("XDG_STATE_HOME");
  const char *home = std::getenv("HOME");
  std::filesystem::path base;
  if (state_home != nullptr && state_home[0] == '/')
    base = state_home;
  else if (home != nullptr && home[0] == '/')
    base = std::filesystem::path(home) / ".local" / "state";
  else
    throw qord::StartError("no repository: set HOME or XDG_STATE_HOME, or use --repository");
  return (base / "qoradm" / "repository.db").string();
}

// The access policy: `chosen`, or policy.toml beside the repository when
// there is one there, else the built-in one (everyone reads; root and the
// daemon's own account do everything). A policy that does not load stops
// the start.
std::shared_ptr<qoraccess::PolicyStore> load_policy(const std::string &chosen,
                                                    const std::string &repository, qord::Log &log) {
  std::string path = chosen;
  if (path.empty()) {
    path = (std::filesystem::path(repository).parent_path() / "policy.toml").string();
    std::error_code ignored;
    if (!std::filesystem::exists(path, ignored)) {
      log.line("no policy at %s: everyone may read, only root and uid %u may change anything",
               path.c_str(), static_cast<unsigned>(::geteuid()));
      return std::make_shared<qoraccess::PolicyStore>(path, ::geteuid());
    }
  }
  auto store = std::make_shared<qoraccess::PolicyStore>(path, ::geteuid());
  try {
    store->load();
  } catch (const qoraccess::PolicyError &error) {
    throw qord::StartError(std::string("policy not loaded: ") + error.what());
  }
  log.line("policy %s", path.c_str());
  return store;
}

// The status page's and the metrics' addresses.
struct WebAddresses {
  std::vector<std::string> http;
  std::vector<std::string> metrics;
};

int serve(const std::string &repository_option, const std::vector<std::string> &listen,
          const std::string &config, const std::string &policy_option, const std::string &log_path,
          const WebAddresses &web_addresses) {
  qord::Log log(log_path);
  try {
    qord::Limits limits = qord::load_limits(config);
    // Connections in all stay below the descriptors the daemon may open,
    // so that clients together can never leave it none of its own.
    const rlim_t descriptors = qord::raise_descriptor_limit();
    const std::size_t room =
        descriptors > 2 * qord::kReservedDescriptors
            ? static_cast<std::size_t>(descriptors) - qord::kReservedDescriptors
            : static_cast<std::size_t>(descriptors) / 2;
    if (limits.connections_total > room) {
      log.line("connections_total lowered from %zu to %zu: %llu descriptors (RLIMIT_NOFILE)",
               limits.connections_total, room, static_cast<unsigned long long>(descriptors));
      limits.connections_total = room;
    }
    const std::string repository =
        repository_option.empty() ? default_repository() : repository_option;
    // Checked, opened and locked before anything reads or writes it.
    qord::StateFiles state = qord::open_state(repository);

    // Signals arrive through the loop's descriptor only: blocked before any
    // thread starts, so every thread inherits the mask.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    qormgr::sup::Supervisor::prepare_process();

    auto policies = load_policy(policy_option, repository, log);
    std::vector<int> inherited = qord::inherited_listeners();
    auto manager = qormgr::Manager::open(repository);
    manager->set_sole_owner();
    // Every request runs as its connection's peer; none runs as the daemon.
    manager->set_access(std::make_shared<qormgr::AccessControl>(policies, nullptr));
    manager->set_manifest_limit(limits.manifest_bytes);
    // A shard thread serves many connections: it never waits for a turn.
    manager->set_imports_wait(false);
    manager->set_notice([&log](const std::string &text) { log.line("%s", text.c_str()); });
    // What the instances run: records, notify socket and logs beside the
    // repository, so that a restarted daemon adopts what it started.
    manager->supervise(repository + ".run");
    qord::Daemon daemon(manager->server(), limits, log);
    daemon.on_hangup([&] {
      if (auto problem = policies->reload())
        log.line("policy not reloaded, the one in force stays: %s", problem->c_str());
      else
        log.line("policy %s reloaded", policies->path().c_str());
    });
    for (int fd : inherited) daemon.add_listener(fd, {});
    std::vector<std::string> paths = listen;
    if (paths.empty() && inherited.empty()) {
      const std::string socket = qord::default_socket();
      if (socket.empty())
        throw qord::StartError("no default socket: XDG_RUNTIME_DIR is not set; use --listen");
      qord::prepare_socket_directory(socket, ::geteuid() == 0 ? 0755 : 0700);
      paths.push_back("unix:" + socket);
    }
    for (const auto &address : paths) {
      if (address.rfind("unix:", 0) != 0)
        throw qord::StartError(address + ": can listen on unix:PATH only");
      const std::string path = address.substr(5);
      daemon.add_listener(qord::listen_unix(path, ::geteuid() == 0 ? 0666 : 0600), path);
      log.line("listening on %s", address.c_str());
    }
    log.line("repository %s", repository.c_str());
    qord::RequestMetrics request_metrics;
    std::unique_ptr<qord::WebFront> web;
    if (!web_addresses.http.empty() || !web_addresses.metrics.empty()) {
      if (!web_addresses.metrics.empty()) daemon.set_metrics(&request_metrics);
      web = std::make_unique<qord::WebFront>(manager->server(), daemon, request_metrics, log,
                                             web_addresses.http, web_addresses.metrics);
    }
    daemon.run();
    web.reset();  // its connections to the manager close first
    log.line("stopping every instance");
    manager->stop_supervised();
    manager.reset();  // every connection is closed: the repository closes cleanly
    return 0;
  } catch (const qord::StartError &error) {
    log.line("%s", error.what());
  } catch (const qormgr::ManagerError &error) {
    log.line("%s", error.what());
  } catch (const std::exception &error) {
    log.line("cannot start: %s", error.what());
  }
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app("qord: the service manager daemon", "qord");
  std::string repository, config, policy, log_path;
  std::vector<std::string> listen;
  std::optional<std::string> stdio_socket;
  bool stdio = false;
  app.add_option("--repository", repository,
                 "Repository file (default: $XDG_STATE_HOME/qoradm/repository.db, "
                 "/var/lib/qor/repository.db as root)");
  app.add_option("--listen", listen,
                 "Listen on unix:PATH; repeatable (default: $XDG_RUNTIME_DIR/qor/qord.sock, "
                 "/run/qor/qord.sock as root, or the sockets passed by the service manager)");
  app.add_option("--config", config, "Settings file (TOML, a [limits] table)");
  app.add_option("--policy", policy,
                 "Access policy (TOML; default: policy.toml beside the repository, else "
                 "everyone reads and only root and qord's own user change anything); "
                 "SIGHUP re-reads it");
  app.add_option("--log", log_path,
                 "Log to this file instead of standard error (SIGHUP reopens it)");
  WebAddresses web;
  app.add_option("--http", web.http,
                 "Serve the status page (read-only, what everyone may read) on 127.0.0.1:PORT, "
                 "[::1]:PORT or unix:PATH; repeatable");
  app.add_option("--metrics", web.metrics,
                 "Serve metrics in the Prometheus text format at /metrics on 127.0.0.1:PORT, "
                 "[::1]:PORT (what everyone may read) or unix:PATH (everything; the socket is "
                 "the daemon's account's alone); repeatable");
  auto *stdio_flag = app.add_flag("--stdio", stdio,
                                  "Join standard input and output to a running daemon "
                                  "(what ssh runs on a remote host)");
  app.add_option("socket", stdio_socket,
                 "With --stdio: the daemon's socket (default: " + qord::system_socket() + ")")
      ->needs(stdio_flag);
  auto *import = app.add_subcommand(
      "import", "Import a manifest into the running daemon's repository (all or nothing)");
  std::string manifest, connect;
  import->add_option("FILE", manifest, "Manifest (TOML)")->required();
  import->add_option("--connect", connect,
                     "The daemon's address (default: $QOR_ADDRESS, else the local daemon's "
                     "default socket)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &error) {
    const int status = app.exit(error);
    // The client's usage errors are 2, as qoradm's; the daemon's stay CLI11's.
    return import->parsed() && status != 0 ? qord::kImportUsage : status;
  }
  if (import->parsed()) {
    // The daemon's own options mean nothing to the client.
    for (const auto *option : app.get_options())
      if (option->count() > 0 && option->get_name() != "--help") {
        std::fprintf(stderr, "qord: import: %s is an option of the daemon, not of qord import\n",
                     option->get_name().c_str());
        return qord::kImportUsage;
      }
    return qord::import_command(manifest, connect);
  }
  if (stdio) {
    ::signal(SIGPIPE, SIG_IGN);
    return qord::stdio_bridge(stdio_socket.value_or(qord::system_socket()));
  }
  return serve(repository, listen, config, policy, log_path, web);
}
