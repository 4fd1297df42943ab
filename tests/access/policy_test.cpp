#include "policy.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "temp_dir.hpp"

namespace qoraccess {
namespace {

Identity person(uid_t uid, std::string user, std::vector<std::pair<gid_t, std::string>> groups) {
  Identity who;
  who.uid = uid;
  who.gid = groups.empty() ? 100 : groups.front().first;
  who.user = std::move(user);
  for (auto &[gid, name] : groups) {
    who.groups.push_back(gid);
    if (!name.empty()) who.group_names.push_back(name);
  }
  return who;
}

const Identity kAlice = person(1001, "alice", {{1001, "alice"}, {2000, "netadm"}});
const Identity kBob = person(1002, "bob", {{1002, "bob"}, {2001, "dba"}});
const Identity kNobody = person(61001, "", {{61002, ""}});
const Identity kRoot = person(0, "root", {{0, "root"}});

std::string show(Rights rights) {
  std::string out;
  for (auto right : kAllRights)
    if (rights.has(right))
      out += std::string(out.empty() ? "" : ",") + std::string(right_name(right));
  return out.empty() ? "-" : out;
}

struct EvaluationCase {
  const char *what;
  const char *policy;
  const Identity *who;
  const char *service;  // "" : the manager as a whole
  const char *expected;
};

const char *const kPolicy = R"(
[[grant]]
groups = ["netadm"]
services = ["network/*"]
rights = ["operate", "modify"]

[[grant]]
users = [1002]
rights = ["operate"]

[[deny]]
everyone = true
services = ["application/database"]
rights = ["read"]

[[grant]]
groups = [2001]
services = ["application/database"]
rights = ["read", "modify"]

[[deny]]
users = ["alice"]
services = ["network/ntp"]
rights = ["modify"]
)";

const EvaluationCase kEvaluations[] = {
    {"nothing said: read only", "", &kAlice, "network/web", "read"},
    {"nothing said, the manager itself", "", &kNobody, "", "read"},
    {"a group grant on a pattern", kPolicy, &kAlice, "network/web", "read,operate,modify"},
    {"a star crosses slashes", kPolicy, &kAlice, "network/dns/client", "read,operate,modify"},
    {"a pattern does not reach other services", kPolicy, &kAlice, "system/logging", "read"},
    {"a pattern does not reach the manager", kPolicy, &kAlice, "", "read"},
    {"a user deny beats a group grant", kPolicy, &kAlice, "network/ntp", "read,operate"},
    {"a user grant by number, everywhere", kPolicy, &kBob, "system/logging", "read,operate"},
    {"a global grant reaches the manager", kPolicy, &kBob, "", "read,operate"},
    {"an everyone deny hides a service", kPolicy, &kAlice, "application/database", "-"},
    {"a group grant beats an everyone deny", kPolicy, &kBob, "application/database",
     "read,operate,modify"},
    {"an account without names", kPolicy, &kNobody, "application/database", "-"},
    {"root holds every right", kPolicy, &kRoot, "application/database", "read,operate,modify,run"},
    {"run is a right of its own, not part of modify",
     "[[grant]]\nusers = [\"alice\"]\nrights = [\"modify\"]\n"
     "[[grant]]\nusers = [\"alice\"]\nservices = [\"network/web\"]\nrights = [\"run\"]\n",
     &kAlice, "network/web", "read,modify,run"},
    {"a deny beats a grant of the same kind",
     "[[grant]]\neveryone = true\nrights = [\"operate\"]\n"
     "[[deny]]\neveryone = true\nrights = [\"operate\"]\n",
     &kAlice, "network/web", "read"},
    {"grants of one kind add up",
     "[[grant]]\ngroups = [\"netadm\"]\nrights = [\"operate\"]\n"
     "[[grant]]\ngroups = [\"alice\"]\nservices = [\"network/web\"]\nrights = [\"modify\"]\n",
     &kAlice, "network/web", "read,operate,modify"},
    {"a name does not match an account without one",
     "[[grant]]\nusers = [\"alice\"]\nrights = [\"operate\"]\n", &kNobody, "network/web", "read"},
    {"a group by number", "[[grant]]\ngroups = [61002]\nrights = [\"modify\"]\n", &kNobody,
     "network/web", "read,modify"},
    {"character classes in patterns",
     "[[deny]]\neveryone = true\nservices = [\"network/[dn]*\"]\nrights = [\"read\"]\n", &kAlice,
     "network/ntp", "-"},
};

TEST(PolicyTest, RightsFollowTheRules) {
  for (const auto &c : kEvaluations) {
    auto policy = Policy::parse(c.policy, "test.toml");
    EXPECT_EQ(show(policy.rights(*c.who, c.service)), c.expected) << c.what;
  }
}

// What refuses an import before its manifest is parsed: it may never say no
// where some service grants the right, and says no where none does.
TEST(PolicyTest, MayHoldSomewhereOnlyWhereSomeRuleGrants) {
  for (const auto &c : kEvaluations) {
    auto policy = Policy::parse(c.policy, "test.toml");
    for (auto right : kAllRights) {
      if (policy.rights(*c.who, c.service).has(right)) {
        EXPECT_TRUE(policy.may_hold_somewhere(*c.who, right)) << c.what;
      }
    }
  }
  struct Case {
    const char *what;
    const char *policy;
    const Identity *who;
    bool may_modify;
  };
  const Case cases[] = {
      {"nothing said", "", &kAlice, false},
      {"a group grant on some services", kPolicy, &kAlice, true},
      {"a group grant on one service", kPolicy, &kBob, true},
      {"no rule for the account", kPolicy, &kNobody, false},
      {"root", kPolicy, &kRoot, true},
      {"a deny alone", "[[deny]]\nusers = [\"alice\"]\nrights = [\"modify\"]\n", &kAlice, false},
      {"another right granted", "[[grant]]\neveryone = true\nrights = [\"operate\"]\n", &kAlice,
       false},
      {"a grant to everyone",
       "[[grant]]\neveryone = true\nservices = [\"x/*\"]\nrights = [\"modify\"]\n", &kNobody, true},
  };
  for (const auto &c : cases)
    EXPECT_EQ(Policy::parse(c.policy, "test.toml").may_hold_somewhere(*c.who, Right::Modify),
              c.may_modify)
        << c.what;
}

TEST(PolicyTest, TheDaemonsOwnAccountHoldsEveryRight) {
  auto policy = Policy::parse(kPolicy, "test.toml");
  EXPECT_EQ(show(policy.rights(kNobody, "application/database")), "-");
  policy.set_owner(kNobody.uid);
  EXPECT_EQ(show(policy.rights(kNobody, "application/database")), "read,operate,modify,run");
  EXPECT_EQ(show(policy.rights(kAlice, "application/database")), "-");
}

struct ErrorCase {
  const char *text;
  std::int64_t line;
  const char *reason;  // a part of the reason
};

const ErrorCase kErrors[] = {
    {"audit_limit = 10\n[[grant]\n", 2, ""},
    {"audit_limit = 0\n", 1, "\"audit_limit\" must be a positive number"},
    {"audit_limit = \"many\"\n", 1, "\"audit_limit\" must be a positive number"},
    {"\n\nlimit = 3\n", 3, "unknown key \"limit\""},
    {"[grant]\nusers = [\"a\"]\n", 1, "must be written as [[grant]] tables"},
    {"[[grant]]\nusers = [\"a\"]\nrights = [\"read\"]\n\n[[deny]]\nrights = [\"read\"]\n", 5,
     "names nobody"},
    {"[[grant]]\nusers = [\"a\"]\n", 1, "has no \"rights\""},
    {"[[grant]]\nusers = [\"a\"]\nrights = []\n", 3, "\"rights\" is empty"},
    {"[[grant]]\nusers = [\"a\"]\nrights = [\n\"read\",\n\"write\"]\n", 5,
     "unknown right \"write\"; the rights are read, operate, modify and run"},
    {"[[grant]]\nusers = [\"a\"]\nrights = [\"read\"]\nservice = [\"x\"]\n", 4,
     "unknown key \"service\""},
    {"[[grant]]\nusers = [\"a\", -1]\nrights = [\"read\"]\n", 2, "non-negative integers"},
    {"[[grant]]\nusers = [\"a\", 1.5]\nrights = [\"read\"]\n", 2, "non-negative integers"},
    {"[[grant]]\nusers = \"a\"\nrights = [\"read\"]\n", 2, "\"users\" must be an array"},
    {"[[grant]]\ngroups = [\"\"]\nrights = [\"read\"]\n", 2, "an empty group name"},
    {"[[grant]]\neveryone = 1\nrights = [\"read\"]\n", 2, "must be true or false"},
    {"[[grant]]\neveryone = true\nservices = []\nrights = [\"read\"]\n", 3,
     "\"services\" is empty"},
    {"[[grant]]\neveryone = true\nservices = [\"network/web:default\"]\nrights = [\"read\"]\n", 3,
     "is not a service pattern"},
};

TEST(PolicyTest, ErrorsNameTheFileTheLineAndTheReason) {
  for (const auto &c : kErrors) {
    try {
      Policy::parse(c.text, "/etc/qord/policy.toml");
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const PolicyError &error) {
      EXPECT_EQ(error.file, "/etc/qord/policy.toml") << c.text;
      EXPECT_EQ(error.line, c.line) << c.text << error.what();
      EXPECT_NE(error.reason.find(c.reason), std::string::npos) << c.text << error.what();
      EXPECT_EQ(std::string(error.what()),
                "/etc/qord/policy.toml:" + std::to_string(c.line) + ": " + error.reason);
    }
  }
}

TEST(PolicyTest, TheShippedExampleParses) {
  auto policy = Policy::load(QORACCESS_EXAMPLE_POLICY);
  EXPECT_EQ(policy.audit_limit(), 10000);
  EXPECT_FALSE(policy.allows(kAlice, Right::Read, "application/database"));
  EXPECT_TRUE(policy.allows(kAlice, Right::Modify, "network/web"));
  EXPECT_EQ(Policy().audit_limit(), kDefaultAuditLimit);
}

TEST(PolicyTest, AMissingFileIsAnError) {
  try {
    Policy::load("/nonexistent/policy.toml");
    ADD_FAILURE();
  } catch (const PolicyError &error) {
    EXPECT_EQ(error.line, 0);
    EXPECT_EQ(std::string(error.what()).rfind("/nonexistent/policy.toml: cannot be read", 0), 0u)
        << error.what();
  }
}

void write(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::trunc) << text;
}

TEST(PolicyStoreTest, AReloadReplacesTheWholePolicyOrNothing) {
  qortest::TempDir dir;
  auto path = dir.file("policy.toml");
  write(path, "[[grant]]\nusers = [\"alice\"]\nrights = [\"operate\"]\n");
  PolicyStore store(path, 4242);
  EXPECT_EQ(show(store.current()->rights(kAlice, "x")), "read") << "before load: built-in";
  store.load();
  auto first = store.current();
  EXPECT_EQ(show(first->rights(kAlice, "x")), "read,operate");

  write(path, "audit_limit = 5\n[[grant]]\nusers = [\"alice\"]\nrights = [\"modify\"]\n");
  EXPECT_EQ(store.reload(), std::nullopt);
  EXPECT_EQ(show(store.current()->rights(kAlice, "x")), "read,modify");
  EXPECT_EQ(store.current()->audit_limit(), 5);
  // A request that started with the first policy keeps it to the end.
  EXPECT_EQ(show(first->rights(kAlice, "x")), "read,operate");

  write(path, "audit_limit = 7\n[[grant]]\nusers = [\"alice\"]\nrights = [\"everything\"]\n");
  auto kept = store.reload();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->rfind(path + ":4: unknown right \"everything\"", 0), 0u) << *kept;
  EXPECT_EQ(show(store.current()->rights(kAlice, "x")), "read,modify");
  EXPECT_EQ(store.current()->audit_limit(), 5);

  std::filesystem::remove(path);
  EXPECT_TRUE(store.reload());
  EXPECT_EQ(store.current()->audit_limit(), 5);
  // The owner passed to the store holds every right in every policy it loads.
  EXPECT_TRUE(store.current()->rights(person(4242, "", {}), "x") == Rights::all());
}

TEST(PolicyStoreTest, WithoutAFileTheBuiltInPolicyStays) {
  PolicyStore store;
  store.load();
  EXPECT_EQ(store.reload(), std::nullopt);
  EXPECT_EQ(show(store.current()->rights(kAlice, "network/web")), "read");
}

}  // namespace
}  // namespace qoraccess
