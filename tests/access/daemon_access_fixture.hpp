// The fixture of the daemon's access tests: a qord on a socket in a
// temporary directory and clients that run as other accounts (children that
// drop to an unused uid, gid and groups before they connect).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audit.hpp"
#include "daemon_process.hpp"
#include "identity.hpp"

namespace qoraccess {

struct Answer {
  std::string stage;  // "lookup" or "call"
  int status = -1;
  int code = -1;  // ErrorCode of the error record, -1 without one
  int target = -1;
  std::string message;
  int forged_errno = -1;  // with --claim-root: what the kernel said to the forgery
};

class DaemonAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root: clients run as other uids (running as uid " << geteuid() << ")";
    // Clients of other uids must reach the socket inside.
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  }

  void start(const std::string &policy) {
    write_policy(policy);
    daemon.reset();
    std::filesystem::remove(dir.file("repository.db"));
    daemon = std::make_unique<qortest::DaemonProcess>(
        dir, std::string(), std::vector<std::string>{"--policy", dir.file("policy.toml")});
    ASSERT_TRUE(qortest::answers(daemon->socket)) << daemon->log_text();
  }

  void write_policy(const std::string &policy) {
    std::ofstream(dir.file("policy.toml"), std::ios::trunc) << policy;
  }

  // Runs `operation` as `who` in a child that drops its ids first.
  Answer as(const Identity &who, const std::string &operation, bool claim_root = false) {
    std::string groups;
    for (auto group : who.groups)
      if (group != who.gid) groups += (groups.empty() ? "" : ",") + std::to_string(group);
    std::vector<std::string> argv{QORACCESS_AS_USER,
                                  daemon->address(),
                                  std::to_string(who.uid),
                                  std::to_string(who.gid),
                                  groups.empty() ? "-" : groups,
                                  operation};
    if (claim_root) argv.push_back("--claim-root");
    auto result = qortest::run(argv, {}, 20);
    EXPECT_EQ(result.status, 0) << result.err;
    Answer answer;
    std::istringstream lines(result.out);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string first;
      words >> first;
      if (first == "forged-credentials") {
        words >> answer.forged_errno;
        continue;
      }
      std::string code, target;
      answer.stage = first;
      words >> answer.status >> code >> target;
      answer.code = code == "-" ? -1 : std::stoi(code);
      answer.target = target == "-" ? -1 : std::stoi(target);
      std::getline(words >> std::ws, answer.message);
    }
    return answer;
  }

  std::vector<qormgr::AuditEntry> audit() {
    qormgr::Database db(daemon->repository);
    return qormgr::AuditTrail(db).entries({});
  }

  bool log_says(const std::string &text) {
    for (int k = 0; k < 500; ++k) {
      if (daemon->log_text().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  qortest::TempDir dir;
  std::unique_ptr<qortest::DaemonProcess> daemon;
};

}  // namespace qoraccess
