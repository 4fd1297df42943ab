/*
 * Appends to a unit's log through one descriptor, and rotates by copying the file aside and then
 * emptying it in place. The descriptor is opened on first use and kept until destruction, so
 * rotation has to leave the file itself where it is. Every line the supervisor notes is followed
 * by a size check.
 */
#include "unit_log.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <utility>

namespace qormgr::sup {

UnitLog::UnitLog(std::string path, std::uint64_t limit, int keep)
    : path_(std::move(path)), limit_(limit), keep_(keep) {}

UnitLog::~UnitLog() {
  if (fd_ >= 0) close(fd_);
}

bool UnitLog::open() {
  if (fd_ >= 0) return true;
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  return fd_ >= 0;
}

void UnitLog::set_limits(std::uint64_t limit, int keep) {
  limit_ = limit;
  keep_ = keep;
}

void UnitLog::note(const std::string &text) {
  if (!open()) return;
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm utc {};
  gmtime_r(&now.tv_sec, &utc);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp,
                "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ qord: ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, now.tv_nsec / 1000000);
  // Built whole and written in one call, so that under O_APPEND it is not spread in pieces among
  // the unit's own output.
  std::string line = stamp + text + "\n";
  (void)!write(fd_, line.data(), line.size());
  rotate_if_full();
}

void UnitLog::rotate_if_full() {
  struct stat st {};
  // A limit of 0 turns rotation off, and a file exactly at the limit stays as it is.
  if (fd_ < 0 || limit_ == 0 || fstat(fd_, &st) != 0 ||
      static_cast<std::uint64_t>(st.st_size) <= limit_)
    return;
  // Every kept file is there with its lines at every moment, for whoever
  // reads them meanwhile: each moves up as a second link that replaces the
  // one above, and the new first one is written aside and renamed into place.
  auto kept = [this](int k) { return path_ + "." + std::to_string(k); };
  std::string fresh = kept(1) + ".new";
  if (keep_ >= 1) {
    int in = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (in >= 0 && out >= 0) {
      off_t offset = 0;
      while (sendfile(out, in, &offset, 1 << 20) > 0) {
      }
    }
    if (in >= 0) close(in);
    if (out >= 0) close(out);
  }
  // From the oldest down: with keep_ 3, .2 replaces .3, then .1 replaces .2, and .1 is left for
  // the fresh copy to replace.
  for (int k = keep_ - 1; k >= 1; --k) {
    std::string moved = kept(k + 1) + ".new";
    // link fails when its target exists, so a leftover of an interrupted rotation has to go first.
    unlink(moved.c_str());
    if (link(kept(k).c_str(), moved.c_str()) == 0 &&
        std::rename(moved.c_str(), kept(k + 1).c_str()) != 0)
      unlink(moved.c_str());
  }
  if (keep_ >= 1 && std::rename(fresh.c_str(), kept(1).c_str()) != 0) unlink(fresh.c_str());
  (void)!ftruncate(fd_, 0);
}

}  // namespace qormgr::sup
