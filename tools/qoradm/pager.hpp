// Long output on a terminal goes through the user's pager, as people expect
// of an administration tool: $PAGER (default "less", with LESS=FRX unless
// LESS is set: it quits at once when everything fits, and keeps colours).
#pragma once

#include <sys/types.h>

namespace qoradm {

class Pager {
 public:
  Pager() = default;
  ~Pager();  // waits for the pager
  Pager(const Pager &) = delete;
  Pager &operator=(const Pager &) = delete;
  // Starts the pager on standard output when it is a terminal (and PAGER
  // is not empty or "cat"); false when none was started.
  bool start();
  // Closes the pager's input and waits until the user leaves it.
  void finish();

 private:
  pid_t pid_ = -1;
};

}  // namespace qoradm
