// qoradm import and export: manifests into and out of the repository.
#include "commands.hpp"
#include "errors.hpp"

namespace qoradm {

void import_command(Session &session, const Style &style, const std::string &path) {
  std::vector<std::string> added;
  try {
    added = session.manager().import_manifest(path);
  } catch (const qorsim::ManagerError &error) {
    fail(kExitFailed, std::string("import: ") + printable(error.what(), kMessageLimit) +
                          "; nothing was imported");
  }
  if (style.json) {
    JsonWriter out(style.out());
    out.object().field("file", path).field("added", added).end();
    return;
  }
  for (const auto &fmri : added) style.out() << printable(fmri) << ": added\n";
  style.out() << printable(path) << ": imported, " << added.size() << " added\n";
}

void export_command(Session &session, const Style &style, const Objects &objects) {
  const FmriFilter filter(objects.arguments, objects.regex);
  bool any = false;
  auto manifest = session.manager().export_manifest([&](const std::string &fmri) {
    bool wanted = filter.matches(fmri);
    any = any || wanted;
    return wanted;
  });
  if (!any) fail(kExitFailed, "export: no service matches");
  style.out() << manifest;
}

}  // namespace qoradm
