// The daemon's log: lines to standard error or a file, reopened on SIGHUP.
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "daemon.hpp"

namespace qord {

Log::Log(std::string path) : path_(std::move(path)) {
  reopen();
}

Log::~Log() {
  if (file_ != nullptr && file_ != stderr) std::fclose(file_);
}

void Log::reopen() {
  std::lock_guard lock(mu_);
  if (path_.empty()) {
    file_ = stderr;
    return;
  }
  // Append mode keeps what the file already holds, and "e" closes the descriptor on exec, so a
  // program the daemon starts does not inherit it. Opening comes before closing so that a failure
  // leaves the old stream in use.
  std::FILE *fresh = std::fopen(path_.c_str(), "ae");
  if (fresh == nullptr) return;  // keep the old one
  if (file_ != nullptr && file_ != stderr) std::fclose(file_);
  file_ = fresh;
}

void Log::line(const char *format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  // Longer text is cut to 511 bytes.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  // mu_ guards the budget too: admit() changes its map without a lock of its own.
  std::lock_guard lock(mu_);
  if (file_ == nullptr) return;
  std::string note;
  const bool admitted = budget_.admit(text, LineBudget::Clock::now(), note);
  if (!note.empty()) std::fprintf(file_, "%s qord: %s\n", stamp, note.c_str());
  if (admitted) std::fprintf(file_, "%s qord: %s\n", stamp, text);
  std::fflush(file_);
}

}  // namespace qord
