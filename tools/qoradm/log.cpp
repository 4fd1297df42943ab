// qoradm log: an instance's log.
#include <iostream>

#include "commands.hpp"
#include "errors.hpp"

namespace qoradm {

void log_command(Session &session, const Style &style, const Target &target, int max_bytes) {
  auto handle = session.open_instance(target);
  qor::LogInfo log;
  check(qor::call(qor_Instance_getLogInfo, handle.get(), max_bytes, qor::out(log)),
        shown(target.fmri()) + ": log");
  std::string_view contents;
  if (log->sli_contents && log->sli_contents->zco_data)
    contents = {static_cast<const char *>(log->sli_contents->zco_data),
                log->sli_contents->zco_size};
  if (style.json) {
    JsonWriter out(std::cout);
    out.object()
        .field("name", or_empty(log->sli_name))
        .field("size", log->sli_size)
        .field("modified", iso_time(log->sli_MTime))
        .field("contents", contents)
        .end();
    return;
  }
  std::cout << contents;
  if (!contents.empty() && contents.back() != '\n') std::cout << '\n';
}

}  // namespace qoradm
