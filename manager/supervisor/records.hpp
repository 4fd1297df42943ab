// What a supervisor writes down about a running unit so that the next one
// can adopt it: the processes by pid and kernel start time (a pid alone may
// have been reused), the process group or cgroup, the contract number. Kept
// in a runtime directory without fsync: a crash of the machine ends the
// processes too.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qormgr::sup {

struct RecordedProcess {
  pid_t pid = 0;
  std::uint64_t start_time = 0;
};

struct Record {
  std::uint64_t contract = 0;
  pid_t process_group = 0;
  std::string cgroup;                      // empty: tracked as a process group
  bool completed = false;                  // a one-shot that finished successfully
  std::vector<RecordedProcess> processes;  // the first is the main process
};

std::optional<Record> read_record(const std::string &path);
void write_record(const std::string &path, const Record &record);
void remove_record(const std::string &path);

// A unit name as a file name: letters, digits, '.', '_' and '-' stay, every
// other byte becomes %XX.
std::string file_name_for(const std::string &unit);

}  // namespace qormgr::sup
