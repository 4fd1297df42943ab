// A unit's log: the file its standard output and error are appended to, with
// the supervisor's own lines between them, rotated past a size.
#pragma once

#include <cstdint>
#include <string>

namespace qormgr::sup {

class UnitLog {
 public:
  UnitLog() = default;
  UnitLog(std::string path, std::uint64_t limit, int keep);
  ~UnitLog();
  UnitLog(const UnitLog &) = delete;
  UnitLog &operator=(const UnitLog &) = delete;

  bool open();                    // false when the file cannot be opened
  int fd() const { return fd_; }  // O_APPEND, handed to the unit's processes
  const std::string &path() const { return path_; }
  void set_limits(std::uint64_t limit, int keep);

  // One line of the supervisor's own: "<UTC time> qord: <text>".
  void note(const std::string &text);
  // Rotates when the file has outgrown its limit: path.1 .. path.keep hold
  // the older contents. The processes keep their descriptor, which appends
  // to the emptied file; a line written between the copy and the truncation
  // is lost.
  void rotate_if_full();

 private:
  std::string path_;
  std::uint64_t limit_ = 0;
  int keep_ = 0;
  int fd_ = -1;
};

}  // namespace qormgr::sup
