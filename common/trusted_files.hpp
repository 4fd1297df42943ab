// Files a daemon creates or trusts, reached only through directories that
// no other account can change: every directory on the way belongs to root
// or to the daemon's account and is writable by nobody else (or is sticky,
// like /tmp, so that nobody else can replace what is in it), and a symbolic
// link on the way is followed only when it sits in such a directory and
// belongs to root or the daemon's account. What is opened is opened with
// openat() from the directory checked last, never again by path.
#pragma once

#include <sys/types.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace qorfiles {

// A path that cannot be trusted or used; the message names the path and
// says why.
class Untrusted : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A descriptor closed when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd();
  Fd(Fd &&other) noexcept : fd_(other.release()) {}
  Fd &operator=(Fd &&other) noexcept;
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Opens the directory `path` through trusted directories only. With
// `create`, missing directories are made with mode 0700 (whatever the
// umask). Throws Untrusted.
Fd open_trusted_directory(const std::string &path, uid_t owner, bool create);

// The daemon's own directory: trusted as above, owned by `owner` and
// writable by nobody else. Throws Untrusted.
Fd open_private_directory(const std::string &path, uid_t owner, bool create);

// Opens (creating it 0600 when missing) the file `name` in `directory` for
// reading and writing: a regular file of `owner`, not a link, that no other
// account may read or write. `shown` is the path messages name. Throws
// Untrusted.
Fd open_private_file(int directory, const std::string &name, const std::string &shown, uid_t owner);

// The whole text of a file that root or `owner` owns, that nobody else may
// write, reached through trusted directories. Throws Untrusted.
std::string read_trusted_file(const std::string &path, uid_t owner);

}  // namespace qorfiles
