/*
 * Checks how a client's identity is read from a connected Unix socket and how ids turn into names.
 * One case asks about a socket pair inside this process, one hands over a pipe and expects an
 * exception, and one builds identities from given ids. The last forks a child that gives up root's
 * ids and connects to a Listener, then blocks while the parent reads its identity. It needs root
 * and is skipped otherwise.
 */
#include "identity.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace qoraccess {
namespace {

// Ids no account on a test machine has.
constexpr uid_t kUnusedUid = 61731;
constexpr gid_t kUnusedGid = 61732;
constexpr gid_t kUnusedGroups[] = {61733, 61734};

// A listening socket in the abstract namespace: reachable whatever uid the
// client runs as, and gone with its descriptor.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address_.sun_family = AF_UNIX;
    auto name = "qoraccess-test-" + std::to_string(getpid());
    // The name starts one byte in: the zero left at sun_path[0] is what makes the address abstract
    // on Linux. The pid keeps test processes running side by side apart.
    std::memcpy(address_.sun_path + 1, name.data(), name.size());
    // An abstract name is as long as the address length says, so only the leading zero and the
    // name are counted; sizeof would make the trailing zeros part of it.
    size_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address_), size_) != 0 ||
        listen(fd_, 4) != 0)
      throw std::runtime_error(std::string("listener: ") + std::strerror(errno));
  }
  ~Listener() { close(fd_); }
  Listener(const Listener &) = delete;
  Listener &operator=(const Listener &) = delete;

  int accept_one() const { return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
  // In a forked child: connects and waits until the parent closes.
  [[noreturn]] void connect_and_wait() const {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr *>(&address_), size_) != 0) _exit(3);
    // Nothing is ever sent, so this read returns only when the parent closes its end, and the
    // child stays alive while its identity is read.
    char byte;
    (void)read(fd, &byte, 1);
    _exit(0);
  }

 private:
  int fd_ = -1;
  sockaddr_un address_{};
  socklen_t size_ = 0;
};

TEST(IdentityTest, APeerInThisProcessIsThisProcess) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  auto peer = peer_identity(pair[0]);
  auto self = process_identity();
  close(pair[0]);
  close(pair[1]);
  EXPECT_EQ(peer.uid, geteuid());
  EXPECT_EQ(peer.gid, getegid());
  EXPECT_EQ(peer.groups, self.groups);
  EXPECT_TRUE(peer.in_group(getegid()));
  EXPECT_EQ(peer.user, user_name(geteuid()));
}

TEST(IdentityTest, NotASocketIsRefused) {
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  EXPECT_THROW(peer_identity(pipe_ends[0]), std::system_error);
  close(pipe_ends[0]);
  close(pipe_ends[1]);
}

TEST(IdentityTest, NamesComeFromTheDatabases) {
  EXPECT_EQ(user_name(0), "root");
  EXPECT_EQ(user_name(kUnusedUid), "");
  // The group given twice must come out once.
  auto root = make_identity(0, 0, {0, 0});
  EXPECT_EQ(root.groups, std::vector<gid_t>{0});
  EXPECT_TRUE(root.in_group("root"));
  EXPECT_EQ(root.describe(), "root (uid 0)");
  auto nobody = make_identity(kUnusedUid, kUnusedGid, {});
  EXPECT_EQ(nobody.describe(), "uid 61731");
  EXPECT_TRUE(nobody.group_names.empty());
}

// The identity of a client comes from the kernel: a child that drops to
// other ids is seen with exactly those, names it has none of.
TEST(IdentityTest, APeerThatDroppedItsIdsIsSeenWithTheNewOnes) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to change uid and gid (running as uid " << geteuid() << ")";
  Listener listener;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The uid goes last: once it is no longer root's, the process may not change its groups or
    // gid.
    if (setgroups(std::size(kUnusedGroups), kUnusedGroups) != 0 || setgid(kUnusedGid) != 0 ||
        setuid(kUnusedUid) != 0)
      _exit(2);
    listener.connect_and_wait();
  }
  int fd = listener.accept_one();
  ASSERT_GE(fd, 0);
  auto peer = peer_identity(fd);
  // Closing comes before waitpid, or the child would wait for the close and the parent for the
  // child.
  close(fd);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(peer.uid, kUnusedUid);
  EXPECT_EQ(peer.gid, kUnusedGid);
  // The primary gid is listed together with the supplementary groups: 61732, then 61733 and 61734.
  EXPECT_EQ(peer.groups, (std::vector<gid_t>{kUnusedGid, kUnusedGroups[0], kUnusedGroups[1]}));
  EXPECT_EQ(peer.user, "");
  EXPECT_FALSE(peer.in_group(0));
}

}  // namespace
}  // namespace qoraccess
