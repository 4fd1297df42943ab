/*
 * Carries manifest import and export as calls on a served object. Static tables describe the
 * methods and their result types, and manifests_interface completes and registers them on first
 * use, so callers take the tables from it. The outcome functions pack results into those types and
 * the client functions unpack them by the same field names, which must therefore agree in all
 * three places. Import repeats its call while another import is running; export calls once. A
 * bounded reader loads manifest text from a file or pipe.
 */
#include "manifests.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace qormgr {
namespace {

constinit evx_structfield_t import_fields[] = {
    {"added", &evx_t_array_string, B_FALSE},
    {"updated", &evx_t_array_string, B_FALSE},
    {"unchanged", &evx_t_array_string, B_FALSE},
};
// The 3 is the length of import_fields and has to change with it.
constinit evx_type_t import_type = {DT_STRUCT, "ImportResult", -1, 3, {.t_fields = import_fields},
                                    B_FALSE};
constinit evx_structfield_t export_fields[] = {
    {"manifest", &evx_t_string, B_FALSE},
    {"services", &evx_t_array_string, B_FALSE},
};
constinit evx_type_t export_type = {DT_STRUCT, "ExportResult", -1, 2, {.t_fields = export_fields},
                                    B_FALSE};

// Arguments go by position: import_once pushes the text first, then the name.
constinit evx_parameter_t import_params[] = {
    {"text", &evx_t_string, B_FALSE},
    {"name", &evx_t_string, B_FALSE},
};
// The parameter may be null, which is how export_manifest says that no patterns were given.
constinit evx_parameter_t export_params[] = {
    {"patterns", &evx_t_array_string, B_TRUE},
};
// The error type is the qor module's QorError, filled in at registration.
constinit evx_method_t import_method = {"import", S_PRIVATE, 2,       &import_type,
                                        nullptr,  B_FALSE,   B_FALSE, import_params};
constinit evx_method_t export_method = {"export", S_PRIVATE, 1,       &export_type,
                                        nullptr,  B_FALSE,   B_FALSE, export_params};
constinit evx_method_t *methods[] = {&import_method, &export_method};
constinit const char *name_keys[] = {"type"};
constinit evx_object_t manifests = {
    kServedDomain, "Manifests", {{1, 0}, {0, 0}}, 0,       2,         0,         0,      1,
    nullptr,       methods,     nullptr,          nullptr, name_keys, name_keys, nullptr};

}  // namespace

// Both error types are filled in before the interface is registered, and call_once makes
// concurrent first callers wait until that is done.
evx_object_t *manifests_interface() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    auto *error = zc_type_find("org.zav.qor", "QorError");
    import_method.am_error = error;
    export_method.am_error = error;
    zc_interface_register(&manifests);
  });
  return &manifests;
}

evx_name_t *manifests_name() {
  return served_name("Manifests");
}

Data import_outcome_value(const ImportOutcome &outcome) {
  auto out = need(evx_data_new_struct(&import_type));
  set_field(out.get(), "added", strings_value(outcome.added));
  set_field(out.get(), "updated", strings_value(outcome.updated));
  set_field(out.get(), "unchanged", strings_value(outcome.unchanged));
  return out;
}

Data export_outcome_value(const ExportOutcome &outcome) {
  auto out = need(evx_data_new_struct(&export_type));
  set_field(out.get(), "manifest", need(evx_data_new_string(outcome.manifest.c_str())));
  set_field(out.get(), "services", strings_value(outcome.services));
  return out;
}

namespace {

ManifestAnswer<ImportOutcome> import_once(zc_conn_t *conn, const std::string &text,
                                          const std::string &name) {
  ManifestAnswer<ImportOutcome> answer;
  ServedAnswer served;
  try {
    std::vector<Data> args;
    // Passed as a C string, which ends at the first NUL; this is why read_manifest_file refuses
    // text that holds one.
    args.push_back(need(evx_data_new_string(text.c_str())));
    args.push_back(need(evx_data_new_string(name.c_str())));
    served = call_served(conn, "Manifests", manifests_interface(), "import", std::move(args));
    answer.status = served.status;
    answer.error = std::move(served.error);
    if (served.status == ZCE_OK && served.result)
      answer.outcome = {strings_field(served.result.get(), "added"),
                        strings_field(served.result.get(), "updated"),
                        strings_field(served.result.get(), "unchanged")};
  } catch (const std::bad_alloc &) {
    answer.status = ZCE_CLIENT_NOMEM;
  }
  return answer;
}

// The status, the code and the exact message must all match. Any other BADSTATE error is a final
// answer and is not retried.
bool busy(const ManifestAnswer<ImportOutcome> &answer) {
  return answer.status == ZCE_SERVER_OBJECT && answer.error && answer.error->code == "BADSTATE" &&
         answer.error->message == kImportBusy;
}

}  // namespace

// Tries at least once, then pauses 5, 10, 20, 40, 80, 160 and from there 250 ms between attempts.
// When patience runs out the caller gets the last busy answer as it came. `waiting` is called at
// most once, after the first busy answer.
ManifestAnswer<ImportOutcome> import_manifest(zc_conn_t *conn, const std::string &text,
                                              const std::string &name,
                                              const std::function<void()> &waiting) {
  const auto give_up = std::chrono::steady_clock::now() + kImportPatience;
  std::chrono::milliseconds pause{5};
  for (bool first = true;; first = false) {
    auto answer = import_once(conn, text, name);
    if (!busy(answer) || std::chrono::steady_clock::now() >= give_up) return answer;
    if (first && waiting) waiting();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(250));
  }
}

ManifestAnswer<ExportOutcome> export_manifest(
    zc_conn_t *conn, const std::optional<std::vector<std::string>> &patterns) {
  ManifestAnswer<ExportOutcome> answer;
  try {
    // One slot, left empty when there are no patterns; an empty list of patterns is still sent as
    // a list.
    std::vector<Data> args(1);
    if (patterns) args[0] = strings_value(*patterns);
    auto served = call_served(conn, "Manifests", manifests_interface(), "export", std::move(args));
    answer.status = served.status;
    answer.error = std::move(served.error);
    if (served.status == ZCE_OK && served.result)
      answer.outcome = {text_field(served.result.get(), "manifest").value_or(""),
                        strings_field(served.result.get(), "services")};
  } catch (const std::bad_alloc &) {
    answer.status = ZCE_CLIENT_NOMEM;
  }
  return answer;
}

// A non-empty `problem` means failure, and `text` is then empty. An empty file leaves both empty,
// so callers must test `problem`, not `text`.
ManifestFile read_manifest_file(const std::string &path) {
  ManifestFile file;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    file.problem = path + ": " + std::strerror(errno);
    return file;
  }
  const auto too_long = [&] {
    return path + ": longer than the " + std::to_string(kManifestMaxBytes) +
           " bytes a manifest may have";
  };
  // The size is known up front only for a regular file. If fstat fails or the path is something
  // else, the loop below enforces the limit.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<unsigned long long>(st.st_size) > kManifestMaxBytes) {
    ::close(fd);
    file.problem = too_long();
    return file;
  }
  // A pipe or a file that grows is read up to the limit, and no further.
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before any data came; that is no error, so it is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      file.problem = path + ": " + std::strerror(errno);
      break;
    }
    if (n == 0) break;
    // Checked before appending, so the text never grows past the limit; exactly kManifestMaxBytes
    // is still accepted.
    if (file.text.size() + static_cast<std::size_t>(n) > kManifestMaxBytes) {
      file.problem = too_long();
      break;
    }
    file.text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (file.problem.empty() && file.text.find('\0') != std::string::npos)
    file.problem = path + ": holds a NUL byte: not a manifest";
  // Drops what was read before the failure, so a partial manifest can't be taken for a whole one.
  if (!file.problem.empty()) file.text.clear();
  return file;
}

}  // namespace qormgr
