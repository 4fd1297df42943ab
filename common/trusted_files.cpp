/*
 * Opens directories and files only after checking that no user but root or a given owner could
 * have put them there or changed them. walk() goes down from "/" one component at a time, holding
 * a descriptor for the directory reached, so that each check and the next step concern the same
 * directory. It resolves symbolic links itself, because the kernel would follow them without these
 * checks. Every refusal is thrown as Untrusted with the path and the reason.
 */
#include "trusted_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>

namespace qorfiles {

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd &Fd::operator=(Fd &&other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

namespace {

// 40 links are followed and the 41st is refused, which also ends a loop of links.
constexpr int kMaxLinks = 40;

// Keeps the permission bits with setuid, setgid and sticky, and drops the file type: 0100664
// becomes "0664".
std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

[[noreturn]] void refuse(const std::string &path, const std::string &reason) {
  throw Untrusted(path + ": " + reason);
}

[[noreturn]] void refuse_errno(const std::string &path) {
  refuse(path, std::strerror(errno));
}

bool trusted_owner(uid_t uid, uid_t owner) {
  return uid == 0 || uid == owner;
}

// Nobody but root or `owner` can change what the directory holds.
void check_directory(int fd, const std::string &shown, uid_t owner) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) refuse_errno(shown);
  if (!S_ISDIR(st.st_mode)) refuse(shown, "not a directory");
  if (!trusted_owner(st.st_uid, owner))
    refuse(shown, "belongs to uid " + std::to_string(st.st_uid) + ", not to root or uid " +
                      std::to_string(owner));
  // In a sticky directory such as /tmp, users can't rename or remove each other's entries, so
  // being writable is accepted there. Anyone can still add entries, which is why each entry is
  // checked for its own owner.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
    refuse(shown, "others may write to it (mode " + mode_text(st.st_mode) + ")");
}

// "/run//qor/./x" gives run, qor, x. A ".." is kept, since after a symbolic link it means the
// parent of the link's target, which only walk() can tell.
void split_into(const std::string &path, std::deque<std::string> &parts, bool front) {
  std::deque<std::string> pieces;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string piece = path.substr(start, end - start);
    if (!piece.empty() && piece != ".") pieces.push_back(std::move(piece));
    start = end + 1;
  }
  if (front)
    parts.insert(parts.begin(), pieces.begin(), pieces.end());
  else
    parts.insert(parts.end(), pieces.begin(), pieces.end());
}

std::string absolute(const std::string &path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) refuse_errno(path);
  return std::string(cwd) + "/" + path;
}

std::string joined(const std::string &where, const std::string &name) {
  return where == "/" ? "/" + name : where + "/" + name;
}

Fd open_root(uid_t owner) {
  Fd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) refuse_errno("/");
  check_directory(root.get(), "/", owner);
  return root;
}

// Reads a link that sits in the trusted `dir`; it must be root's or the
// owner's (in a sticky directory anyone may have made it).
std::string read_link(int dir, const std::string &name, const struct stat &st,
                      const std::string &shown, uid_t owner) {
  if (!trusted_owner(st.st_uid, owner))
    refuse(shown, "a symbolic link of uid " + std::to_string(st.st_uid) + "; refused");
  char target[PATH_MAX];
  const ssize_t n = ::readlinkat(dir, name.c_str(), target, sizeof target - 1);
  if (n < 0) refuse_errno(shown);
  // readlinkat() writes no terminating zero, so the length has to come from its result.
  return std::string(target, static_cast<std::size_t>(n));
}

// Walks `path` from "/" and returns the directory it names, checked.
// `where` ends as the path walked (links resolved), for messages.
Fd walk(const std::string &path, uid_t owner, bool create, std::string &where) {
  std::deque<std::string> parts;
  split_into(absolute(path), parts, false);
  Fd dir = open_root(owner);
  where = "/";
  int links = 0;
  std::string made;  // the directory mkdirat() just made
  while (!parts.empty()) {
    const std::string name = parts.front();
    parts.pop_front();
    const std::string shown = joined(where, name);
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Only a missing component is created. A missing ".." means that the directory reached was
      // itself removed.
      if (errno != ENOENT || !create || name == "..") refuse_errno(shown);
      if (::mkdirat(dir.get(), name.c_str(), 0700) == 0)
        made = name;
      else if (errno != EEXIST)
        refuse_errno(shown);
      // EEXIST comes here too: another process made the entry in between, and it goes through the
      // same checks as any other.
      parts.push_front(name);  // looked at again: it may be someone else's by now
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) refuse(path, "too many symbolic links");
      const std::string target = read_link(dir.get(), name, st, shown, owner);
      // The target's parts go before what is left of the path: with l -> x/y, the rest of a/l/c
      // becomes x, y, c. A relative target goes on from `dir`, the directory that holds the link.
      split_into(target, parts, true);
      if (!target.empty() && target[0] == '/') {
        dir = open_root(owner);
        where = "/";
      }
      continue;
    }
    // Ours, made just now: 0700 whatever the umask took away.
    if (name == made && ::fchmodat(dir.get(), name.c_str(), 0700, 0) != 0) refuse_errno(shown);
    // Forgotten at once, so that a deeper directory of the same name, as in x/x, is not taken for
    // the one just made.
    made.clear();
    // O_NOFOLLOW makes this fail if a link took the entry's place since fstatat(). O_PATH needs no
    // read permission on the directory.
    Fd next(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) refuse_errno(shown);
    // `where` has its links resolved, so cutting off the last part gives the real parent: "/a/b"
    // becomes "/a", and "/a" becomes "/".
    if (name == "..") {
      const auto slash = where.rfind('/');
      where = slash == 0 ? "/" : where.substr(0, slash);
    } else {
      where = shown;
    }
    check_directory(next.get(), where, owner);
    dir = std::move(next);
  }
  return dir;
}

}  // namespace

Fd open_trusted_directory(const std::string &path, uid_t owner, bool create) {
  std::string where;
  return walk(path, owner, create, where);
}

// Stricter than open_trusted_directory() for the last directory: it must be the owner's, not
// root's, and a sticky bit does not excuse write permission for others.
Fd open_private_directory(const std::string &path, uid_t owner, bool create) {
  std::string where;
  Fd dir = walk(path, owner, create, where);
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) refuse_errno(where);
  if (st.st_uid != owner)
    refuse(where, "belongs to uid " + std::to_string(st.st_uid) + ", not to uid " +
                      std::to_string(owner) + " that runs this daemon");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    refuse(where, "others may write to it (mode " + mode_text(st.st_mode) + ")");
  return dir;
}

Fd open_private_file(int directory, const std::string &name, const std::string &shown,
                     uid_t owner) {
  // O_EXCL tells a file made here from one that was there before; only the latter needs the owner
  // and mode checks below.
  Fd fd(
      ::openat(directory, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  const bool created = fd.get() >= 0;
  if (!created && errno == EEXIST)
    fd = Fd(::openat(directory, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP) refuse(shown, "a symbolic link; refused");
    refuse_errno(shown);
  }
  struct stat st {};
  // Asks the open descriptor, not the name, so the answers hold for the very file that is
  // returned.
  if (::fstat(fd.get(), &st) != 0) refuse_errno(shown);
  if (!S_ISREG(st.st_mode)) refuse(shown, "not a regular file");
  if (created) {
    // Whatever the umask: the owner reads and writes, nobody else.
    if (::fchmod(fd.get(), 0600) != 0) refuse_errno(shown);
    return fd;
  }
  if (st.st_uid != owner)
    refuse(shown, "belongs to uid " + std::to_string(st.st_uid) + ", not to uid " +
                      std::to_string(owner) + " that runs this daemon");
  if ((st.st_mode & 077) != 0)
    refuse(shown, "others may read or write it (mode " + mode_text(st.st_mode) +
                      "); make it the daemon's alone (chmod 600)");
  return fd;
}

// Others may read this file but not write to it, and it may be root's. The last component is
// handled here because walk() returns directories only; when it is a link, the loop starts over
// with the target's path.
std::string read_trusted_file(const std::string &path, uid_t owner) {
  std::string current = absolute(path);
  for (int links = 0;; ++links) {
    const auto slash = current.rfind('/');
    const std::string parent = slash == 0 ? "/" : current.substr(0, slash);
    const std::string name = current.substr(slash + 1);
    std::string where;
    Fd dir = walk(parent, owner, false, where);
    const std::string shown = joined(where, name);
    struct stat st {};
    if (name.empty() || ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      refuse_errno(shown);
    if (S_ISLNK(st.st_mode)) {
      if (links >= kMaxLinks) refuse(path, "too many symbolic links");
      const std::string target = read_link(dir.get(), name, st, shown, owner);
      // A relative target counts from the directory of the link: "../b" in /etc/qor becomes
      // "/etc/qor/../b", and walk() resolves the "..".
      current = !target.empty() && target[0] == '/' ? target : joined(where, target);
      continue;
    }
    // Without O_NONBLOCK, opening a FIFO would wait for a writer before the check for a regular
    // file could refuse it.
    Fd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) refuse_errno(shown);
    if (::fstat(fd.get(), &st) != 0) refuse_errno(shown);
    if (!S_ISREG(st.st_mode)) refuse(shown, "not a regular file");
    if (!trusted_owner(st.st_uid, owner))
      refuse(shown, "belongs to uid " + std::to_string(st.st_uid) + ", not to root or uid " +
                        std::to_string(owner));
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      refuse(shown, "others may write to it (mode " + mode_text(st.st_mode) + ")");
    std::string text;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      // A signal that came before any data was read is no failure; the read is tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) refuse_errno(shown);
      if (n == 0) return text;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
}

}  // namespace qorfiles
