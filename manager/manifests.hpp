// Manifests as an object the manager serves, so that importing and
// exporting work through any connection, a daemon's included, with the
// caller's rights: the interface "Manifests" (domain org.zav.qord).
//
//   import(text, name) -> {added, updated, unchanged}   the manifest's text
//       (never a path: the server opens no file a client names) and the
//       name its messages give it; needs the modify right on every service
//       it names
//   export(patterns)   -> {manifest, services}   the services the caller
//       may read that a pattern matches (glob on the service name; all
//       without patterns), as a manifest that imports back to them
//
// Both answer a QorError record when refused or failed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "members.hpp"
#include "served.hpp"
#include "zavserver.h"

namespace qormgr {

using qoraccess::DenialForm;
using qoraccess::Member;
using qoraccess::MemberKind;
using qoraccess::Right;
using qoraccess::Scope;

// The longest manifest text an import takes: what fits in one request frame
// beside the name and the framing.
inline constexpr std::size_t kManifestMaxBytes = ZS_FRAME_MAX - (64u << 10);

// The interface, registered with the runtime on first use (it refers to the
// qor module's QorError type, so that module must be loaded).
evx_object_t *manifests_interface();
// The name the manifests object is published under.
evx_name_t *manifests_name();
// What a refused import names: the modify right on a service.
inline constexpr Member kImportMember{
    MemberKind::Method, "Manifests", "import", Right::Modify, DenialForm::QorError,
    Scope::Service,     "NONE",      -1,       true,          false};

// What an import changed: FMRIs of the services and instances it added, of
// those it updated and of those it found as the manifest describes them, in
// manifest order.
struct ImportOutcome {
  std::vector<std::string> added, updated, unchanged;
};
// An export: the manifest text and the FMRIs of the services in it.
struct ExportOutcome {
  std::string manifest;
  std::vector<std::string> services;
};

// The server side: the answers as new values.
Data import_outcome_value(const ImportOutcome &outcome);
Data export_outcome_value(const ExportOutcome &outcome);

// The client side: the outcome, or the status of the refusal with the
// error record where the server sent one.
template <class Outcome>
struct ManifestAnswer {
  zc_err_t status = ZCE_OK;
  Outcome outcome;
  std::optional<ServedError> error;
};
// A server that is parsing another manifest refuses with BADSTATE and this
// message; the import is sent again, after a growing pause, for up to
// kImportPatience (`waiting` is called once, when the first pause begins).
inline constexpr const char *kImportBusy =
    "another manifest is being imported; try again when it is done";
inline constexpr std::chrono::seconds kImportPatience{120};
ManifestAnswer<ImportOutcome> import_manifest(zc_conn_t *conn, const std::string &text,
                                              const std::string &name,
                                              const std::function<void()> &waiting = {});
// Without patterns: every service the caller may read.
ManifestAnswer<ExportOutcome> export_manifest(
    zc_conn_t *conn, const std::optional<std::vector<std::string>> &patterns);

// Reads a manifest file for import: its text, or (in `problem`) why it
// cannot be imported: unreadable, longer than kManifestMaxBytes (found
// without reading it all), or holding a NUL byte, which no text may.
struct ManifestFile {
  std::string text;
  std::string problem;  // empty when the text is there
};
ManifestFile read_manifest_file(const std::string &path);

}  // namespace qormgr
