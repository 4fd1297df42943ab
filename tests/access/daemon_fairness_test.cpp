// One local account cannot take from the others what the daemon keeps for
// everyone: the audit trail, its descriptors, its time.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <filesystem>

#include "access_cases.hpp"
#include "daemon_access_fixture.hpp"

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

}  // namespace
}  // namespace qoraccess
