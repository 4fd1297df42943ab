// One local account cannot take from the others what the daemon keeps for
// everyone: the audit trail, its descriptors, its time.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "access_cases.hpp"
#include "daemon_access_fixture.hpp"
#include "sanitized.hpp"
#include "unix_socket.hpp"

namespace qoraccess {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kUser = 61744;

class DaemonFairnessTest : public DaemonAccessTest {};

// A user who may operate fills the audit table: the entries of root's
// changes stay, the user's oldest go, and what went is recorded and logged.
TEST_F(DaemonFairnessTest, OneAccountsChangesNeverEvictAnothersAuditEntries) {
  start("audit_limit = 20\n[[grant]]\nusers = [61744]\nrights = [\"operate\"]\n");
  for (int k = 0; k < 5; ++k) ASSERT_EQ(as(testing::account(0), "restart").status, ZCE_OK);
  for (int k = 0; k < 25; ++k) ASSERT_EQ(as(testing::account(kUser), "restart").status, ZCE_OK);
  auto entries = audit();
  auto of = [&](std::int64_t uid, const char *operation) {
    return std::count_if(entries.begin(), entries.end(), [&](const qormgr::AuditEntry &e) {
      return e.uid == uid && e.operation == operation;
    });
  };
  EXPECT_EQ(of(0, "restart"), 5);
  EXPECT_EQ(of(kUser, "restart"), 15);
  ASSERT_EQ(of(kUser, "trimmed"), 1);
  EXPECT_EQ(of(0, "trimmed"), 0);
  auto marker = std::find_if(entries.begin(), entries.end(),
                             [](const qormgr::AuditEntry &e) { return e.operation == "trimmed"; });
  EXPECT_EQ(marker->target.value_or(""), "10");
  EXPECT_TRUE(log_says("audit: 1 older entries of uid 61744")) << daemon->log_text();
}

// Seconds of CPU the process has used.
double cpu_seconds(int pid) {
  std::istringstream stat(qortest::read_text("/proc/" + std::to_string(pid) + "/stat"));
  std::string field;
  for (int k = 1; k < 14 && stat >> field; ++k) {
    if (k == 2)  // the name, in parentheses, may hold spaces
      while (field.back() != ')' && stat >> field) {
      }
  }
  unsigned long long user = 0, system = 0;
  stat >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::size_t lines_with(const std::string &text, const std::string &needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++count;
  return count;
}

// qord raises its soft descriptor limit to the hard one; when it runs out
// all the same, it neither spins nor floods its log, and serves again once
// descriptors are free.
TEST_F(DaemonFairnessTest, OutOfDescriptorsTheDaemonNeitherSpinsNorFloodsItsLog) {
  // The sanitizers' own checks take descriptors (UBSan's memory probe opens
  // a pipe) and report errors of their own when there are none.
  if (qortest::kSanitized) GTEST_SKIP() << "a sanitized daemon cannot run out of descriptors";
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max < 512) GTEST_SKIP() << "a hard descriptor limit of " << mine.rlim_max;
  rlimit low = mine;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  daemon = std::make_unique<qortest::DaemonProcess>(dir);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
  ASSERT_TRUE(qortest::answers(daemon->socket)) << daemon->log_text();
  rlimit its{};
  ASSERT_EQ(::prlimit(daemon->pid(), RLIMIT_NOFILE, nullptr, &its), 0);
  EXPECT_EQ(its.rlim_cur, its.rlim_max);

  // Now it gets few, and a client takes more connections than it has.
  rlimit tight{48, 48};
  ASSERT_EQ(::prlimit(daemon->pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  std::vector<int> held;
  for (int k = 0; k < 100; ++k)
    if (int fd = qortest::connect_unix(daemon->socket); fd >= 0) held.push_back(fd);
  std::this_thread::sleep_for(200ms);
  const double before = cpu_seconds(daemon->pid());
  std::this_thread::sleep_for(1s);
  EXPECT_LT(cpu_seconds(daemon->pid()) - before, 0.3);
  EXPECT_LE(lines_with(daemon->log_text(), "accept:"), 21u) << "the log is flooded";
  for (int fd : held) ::close(fd);
  std::this_thread::sleep_for(200ms);
  qortest::Conn conn(daemon->address(), 5000);
  ASSERT_EQ(conn.status, ZCE_OK) << daemon->log_text();
  qortest::Instance web(*conn, "network/web", "default");
  EXPECT_EQ(web.status, ZCE_OK);
}

// A user who opens connection after connection over their limit gets one
// log line per refusal for a while, then none: the log stays small.
TEST_F(DaemonFairnessTest, OneUsersRefusalsCannotFloodTheLog) {
  daemon = std::make_unique<qortest::DaemonProcess>(dir, "[limits]\nconnections_per_uid = 2\n");
  ASSERT_TRUE(qortest::answers(daemon->socket)) << daemon->log_text();
  const std::string flood =
      "import socket, time\n"
      "held = []\n"
      "for k in range(300):\n"
      "  s = socket.socket(socket.AF_UNIX)\n"
      "  s.connect('" +
      daemon->socket +
      "')\n"
      "  held.append(s)\n"
      "time.sleep(0.3)\n";
  auto result = qortest::run({"/usr/bin/python3", "-c", flood}, {}, 20, kUser);
  ASSERT_EQ(result.status, 0) << result.err;
  const auto text = daemon->log_text();
  EXPECT_GE(lines_with(text, "uid 61744: connection refused"), 1u) << text;
  EXPECT_LE(lines_with(text, "uid 61744"), 21u) << text;
}

// Requests held in part count against every uid's bytes together too: many
// uids, each within its own limit, cannot make the daemon hold more.
TEST_F(DaemonFairnessTest, PartialRequestsOfAllUidsTogetherAreBounded) {
  daemon = std::make_unique<qortest::DaemonProcess>(
      dir, "[limits]\nrequest_bytes_per_uid = 800000\nrequest_bytes_total = 1000000\n");
  ASSERT_TRUE(qortest::answers(daemon->socket)) << daemon->log_text();
  // The start of a request of 60 MB that never comes whole.
  auto hold = [&](std::size_t bytes, double seconds) {
    return "import socket, struct, time\n"
           "s = socket.socket(socket.AF_UNIX)\n"
           "s.connect('" +
           daemon->socket +
           "')\n"
           "try:\n"
           "  s.sendall(struct.pack('<I', 60000000) + bytes(" +
           std::to_string(bytes) +
           "))\n"
           "except OSError: pass\n"
           "time.sleep(" +
           std::to_string(seconds) + ")\n";
  };
  auto first = qortest::spawn({"/usr/bin/python3", "-c", hold(700000, 1)}, {}, kUser);
  for (int k = 0; k < 200 && daemon->log_text().empty(); ++k) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);
  auto second = qortest::run({"/usr/bin/python3", "-c", hold(500000, 0.5)}, {}, 20, kUser + 2);
  EXPECT_TRUE(log_says("uid 61746")) << daemon->log_text();
  EXPECT_NE(daemon->log_text().find("limit request_bytes_total"), std::string::npos)
      << daemon->log_text();
  EXPECT_EQ(daemon->log_text().find("uid 61744 pid"), std::string::npos) << "within its limits";
  qortest::finish(first, 10);
  qortest::Conn conn(daemon->address(), 5000);
  qortest::Instance web(*conn, "network/web", "default");
  EXPECT_EQ(web.status, ZCE_OK);
}

// A client that begins a request and never finishes it is cut off once
// request_seconds have passed; one that is merely quiet between requests
// (a watcher) stays.
TEST_F(DaemonFairnessTest, ARequestLeftUnfinishedCutsItsClientOff) {
  daemon = std::make_unique<qortest::DaemonProcess>(dir, "[limits]\nrequest_seconds = 1\n");
  ASSERT_TRUE(qortest::answers(daemon->socket)) << daemon->log_text();
  qortest::Conn quiet(daemon->address(), 5000);
  ASSERT_EQ(quiet.status, ZCE_OK);
  const std::string stall =
      "import socket, struct, sys\n"
      "s = socket.socket(socket.AF_UNIX)\n"
      "s.connect('" +
      daemon->socket +
      "')\n"
      "s.sendall(struct.pack('<I', 1000) + bytes(10))\n"
      "s.settimeout(8)\n"
      "try:\n"
      "  sys.exit(0 if s.recv(1) == b'' else 1)\n"
      "except OSError:\n"
      "  sys.exit(2)\n";
  auto result = qortest::run({"/usr/bin/python3", "-c", stall}, {}, 20, kUser);
  EXPECT_EQ(result.status, 0) << "not cut off: " << result.err;
  EXPECT_NE(daemon->log_text().find("uid 61744"), std::string::npos) << daemon->log_text();
  EXPECT_NE(daemon->log_text().find("limit request_seconds"), std::string::npos);
  qortest::Instance web(*quiet, "network/web", "default");
  EXPECT_EQ(web.status, ZCE_OK) << "the quiet connection stays";
}

}  // namespace
}  // namespace qoraccess
