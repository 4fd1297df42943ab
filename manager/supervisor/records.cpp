/*
 * Keeps one unit's record as a small text file: a header line with the state word, contract,
 * process group and cgroup, then one line of pid and start time per process. read_record parses by
 * position what write_record lays out, so the two must change together. file_name_for gives the
 * name such a file can be kept under.
 */
#include "records.hpp"

#include <fcntl.h>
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
  // Rewritten in place (no new inode per start): a crash between the write
  // and the truncation leaves old lines at the end, which name processes
  // that are checked by start time before anything is adopted.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string text = out.str();
  // The tail is cut off only after a complete write.
  if (pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()))
    (void)!ftruncate(fd, static_cast<off_t>(text.size()));
  close(fd);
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
  // No name starts with a dot: ".a" becomes "%.a". That cannot clash with an escape, since the
  // loop puts two hex digits after its '%'.
  if (out.empty() || out[0] == '.') out.insert(0, "%");
  return out;
}

}  // namespace qormgr::sup
