// qoradm import and export: manifests into and out of the repository,
// through the manager's manifests object (embedded or a daemon alike).
#include "commands.hpp"
#include "errors.hpp"
#include "manifests.hpp"

namespace qoradm {
namespace {

// A failed call of the manifests object, reported as qoradm reports every
// refusal; `tail` ends the message. `change`: the call changes something.
[[noreturn]] void refused(const std::string &what, zc_err_t status,
                          const std::optional<qormgr::ServedError> &error,
                          const std::string &tail = {}, bool change = false) {
  // With an error record the exit status depends on two strings: code INTERNAL together with aux
  // "repository" gives kExitRepository, anything else kExitFailed. `tail` is added to the message
  // alone; the refusal keeps the manager's own text for JSON.
  if (status == ZCE_SERVER_OBJECT && error) {
    Refusal refusal{error->code, error->target, shown(error->message, kMessageLimit), std::nullopt};
    if (!error->aux.empty()) refusal.aux = shown(error->aux);
    const bool repository = error->code == "INTERNAL" && error->aux == "repository";
    throw ToolError{repository ? kExitRepository : kExitFailed,
                    what + ": " + shown(qormgr::describe(*error), kMessageLimit) + tail,
                    std::move(refusal)};
  }
  // Without a record `tail` is dropped: after a lost connection check_change says the change may
  // have been made, which "nothing was imported" would contradict. Both checks throw for any
  // status but success, so the last fail() is reached only with an ok status; it is there because
  // a [[noreturn]] function must not return.
  if (change) check_change(qor::Status(status), what);
  check(qor::Status(status), what);
  fail(kExitFailed, what + ": " + zc_strerror(status));
}

}  // namespace

void import_command(Session &session, const Style &style, const std::string &path) {
  const char *nothing = "; nothing was imported";
  // The file is read on this side and sent as text. A problem here comes before any request, so
  // the message can say that nothing was imported.
  auto file = qormgr::read_manifest_file(path);
  if (!file.problem.empty())
    fail(kExitFailed, "import: " + printable(file.problem, kMessageLimit) + nothing);
  // The callback writes its waiting notice to the error stream, so that with --json the output
  // stream still holds one JSON document and nothing else.
  auto answer = qormgr::import_manifest(session.connection(), file.text, path, [&] {
    style.err() << "qoradm: import: " << printable(path)
                << ": waiting for another import to finish\n";
  });
  if (answer.status != ZCE_OK) refused("import", answer.status, answer.error, nothing, true);
  const auto &added = answer.outcome.added;
  if (style.json) {
    JsonWriter out(style.out());
    out.object()
        .field("file", path)
        .field("added", added)
        .field("updated", answer.outcome.updated)
        .field("unchanged", answer.outcome.unchanged)
        .end();
    return;
  }
  // Unchanged objects are counted but not named: 2 added, 1 updated and 5 unchanged give three
  // lines and then the summary.
  const auto &updated = answer.outcome.updated;
  for (const auto &fmri : added) style.out() << printable(fmri) << ": added\n";
  for (const auto &fmri : updated) style.out() << printable(fmri) << ": updated\n";
  style.out() << printable(path) << ": imported, " << added.size() << " added, " << updated.size()
              << " updated, " << answer.outcome.unchanged.size() << " unchanged\n";
}

void export_command(Session &session, const Style &style, const Objects &objects) {
  // Patterns are matched here, as every command matches them, against the
  // services the caller may read; the manager exports the ones chosen.
  std::optional<std::vector<std::string>> services;
  // Without patterns `services` stays nullopt, which asks for all services; an engaged list asks
  // for the named ones. The two must not be confused, so a list that ends up empty fails below and
  // is never sent.
  if (!objects.arguments.empty()) {
    const FmriFilter filter(objects.arguments, objects.regex);
    services.emplace();
    for (const auto &fmri : matching(session, "", false, true))
      if (filter.matches(fmri)) services->push_back(parse_target(fmri).service);
    if (services->empty()) fail(kExitFailed, "export: no service matches");
  }
  auto answer = qormgr::export_manifest(session.connection(), services);
  if (answer.status != ZCE_OK) refused("export", answer.status, answer.error);
  // This catches what the check above cannot: an export without patterns that found no services,
  // or chosen services that went away after they were listed. It fails instead of writing an empty
  // manifest with exit status 0.
  if (answer.outcome.services.empty()) fail(kExitFailed, "export: no service matches");
  // The manifest goes out exactly as received, since its text is meant to be read back by import;
  // style.json is not consulted.
  style.out() << answer.outcome.manifest;
}

void declare_exchange(CLI::App &parent, Invocation &chosen) {
  auto *importing = parent.add_subcommand(
      "import", "Add and update services and instances from a manifest (all or nothing)");
  auto file = std::make_shared<std::string>();
  // ExistingFile is checked while the command line is parsed. The file can still vanish or prove
  // unreadable before the command runs, which is why import_command looks at file.problem as well.
  importing->add_option("FILE", *file, "Manifest (TOML)")->required()->check(CLI::ExistingFile);
  on_parsed(*importing, chosen,
            succeeds([file](Session &s, const Style &st) { import_command(s, st, *file); }));

  auto *exporting =
      parent.add_subcommand("export", "Write the configuration as a manifest that imports back");
  auto objects = std::make_shared<Objects>();
  add_objects(*exporting, *objects, "PATTERN", "Services to export (default: all)", false);
  on_parsed(*exporting, chosen,
            succeeds([objects](Session &s, const Style &st) { export_command(s, st, *objects); }),
            true);
}

}  // namespace qoradm
