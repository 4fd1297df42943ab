#include "records.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace qormgr::sup {

std::optional<Record> read_record(const std::string &path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  Record record;
  std::string kind;
  if (!(in >> kind >> record.contract >> record.process_group)) return std::nullopt;
  record.completed = kind == "completed";
  std::string cgroup;
  in >> std::ws;
  std::getline(in, cgroup);
  if (cgroup != "-") record.cgroup = cgroup;
  RecordedProcess process;
  while (in >> process.pid >> process.start_time) record.processes.push_back(process);
  return record;
}

void write_record(const std::string &path, const Record &record) {
  std::ostringstream out;
  out << (record.completed ? "completed " : "running ") << record.contract << ' '
      << record.process_group << ' ' << (record.cgroup.empty() ? "-" : record.cgroup) << '\n';
  for (const auto &process : record.processes)
    out << process.pid << ' ' << process.start_time << '\n';
  // Written whole and renamed over, so a reader never sees half a record.
  std::string temporary = path + ".new";
  {
    std::ofstream file(temporary, std::ios::trunc);
    file << out.str();
  }
  std::rename(temporary.c_str(), path.c_str());
}

void remove_record(const std::string &path) {
  unlink(path.c_str());
}

std::string file_name_for(const std::string &unit) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : unit) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (out.empty() || out[0] == '.') out.insert(0, "%");
  return out;
}

}  // namespace qormgr::sup
