// An instance's "run" properties and dependencies as the supervisor's
// definition, and the errors explain shows for unusable ones.
#include "run_definition.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace qormgr {
namespace {

// Properties and dependency rules are built by hand here and passed to run_definition, with no
// repository or process involved. The result is a variant, and the tests cover its three outcomes:
// a definition, nothing to run, or an error text. This helper puts a property in the run group;
// its type is always astring, even for counts and booleans, so those are parsed from their text.
PropView prop(const std::string &name, std::vector<std::string> values) {
  return PropView{kRunGroup, name, "astring", std::move(values)};
}

RunDefinition read(const std::vector<PropView> &props,
                   const std::vector<DependencyRule> &deps = {}) {
  return run_definition("qor:/app/web:default", props, deps, [](const std::string &service) {
    return std::vector<std::string>{"qor:/" + service + ":a", "qor:/" + service + ":b"};
  });
}

TEST(RunDefinition, EveryKeyReachesTheDefinition) {
  auto result = read({prop("exec", {"python3", "-m", "http.server"}), prop("kind", {"child"}),
                      prop("stop_signal", {"INT"}), prop("refresh_exec", {"kill", "-HUP", "1"}),
                      prop("working_directory", {"/srv"}), prop("environment", {"A=1", "B=2"}),
                      prop("user", {"www"}), prop("group", {"web"}), prop("notify", {"true"}),
                      prop("start_timeout", {"1500"}), prop("restart_burst", {"7"}),
                      prop("log_limit", {"4096"}), PropView{"other", "exec", "astring", {"x"}}},
                     {{"net", "REQUIRE_ANY", "RESTART", {"qor:/net/link", "qor:/net/lo:default"}}});
  // Stops the test here if an error text came back, since std::get on the wrong alternative
  // throws. The property in group "other" is also named exec, and argv below shows that it was
  // ignored.
  ASSERT_TRUE(std::holds_alternative<sup::Definition>(result));
  const auto &d = std::get<sup::Definition>(result);
  EXPECT_EQ(d.name, "qor:/app/web:default");
  EXPECT_EQ(d.start.argv, (std::vector<std::string>{"python3", "-m", "http.server"}));
  // Several exec values become the argument vector as they stand, so no shell is needed to split
  // them.
  EXPECT_FALSE(d.start.shell);
  EXPECT_EQ(d.kind, sup::Kind::Child);
  // Signal names are given without the SIG prefix.
  EXPECT_EQ(d.stop.signal, SIGINT);
  EXPECT_EQ(d.refresh.argv, (std::vector<std::string>{"kill", "-HUP", "1"}));
  EXPECT_EQ(d.working_directory, "/srv");
  EXPECT_EQ(d.environment, (std::vector<std::string>{"A=1", "B=2"}));
  EXPECT_EQ(d.user, "www");
  EXPECT_EQ(d.group, "web");
  EXPECT_TRUE(d.notify);
  EXPECT_EQ(d.start_timeout, sup::Millis(1500));
  EXPECT_EQ(d.restart_burst, 7);
  EXPECT_EQ(d.log_limit, 4096u);
  ASSERT_EQ(d.dependencies.size(), 1u);
  EXPECT_EQ(d.dependencies[0].grouping, sup::Grouping::RequireAny);
  EXPECT_EQ(d.dependencies[0].restart_on, sup::RestartOn::Restart);
  // A service stands for its instances, any of which will do.
  EXPECT_EQ(d.dependencies[0].targets,
            (std::vector<std::vector<std::string>>{{"qor:/net/link:a", "qor:/net/link:b"},
                                                   {"qor:/net/lo:default"}}));
}

// A kind alone does not make an instance run: without exec the result is monostate, which is
// neither a definition nor an error.
TEST(RunDefinition, WithoutExecNothingRuns) {
  EXPECT_TRUE(std::holds_alternative<std::monostate>(read({prop("kind", {"one-shot"})})));
}

TEST(RunDefinition, UnusableValuesAreNamed) {
  struct Case {
    PropView bad;
    const char *error;
  } cases[] = {
      {prop("kind", {"forever"}), "run/kind: 'forever' is not long-running, one-shot or child"},
      {prop("stop_signal", {"NOPE"}), "run/stop_signal: 'NOPE' is not a signal name"},
      {prop("environment", {"novalue"}), "run/environment: 'novalue' is not NAME=value"},
      {prop("stop_timeout", {"-5"}), "run/stop_timeout: '-5' is not a count"},
      {prop("notify", {"yes"}), "run/notify: 'yes' is not true or false"},
  };
  for (const auto &c : cases) {
    // A valid exec goes with each bad property; without it the result could be monostate and the
    // bad value might never be reported.
    auto result = read({prop("exec", {"true"}), c.bad});
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.error;
    EXPECT_EQ(std::get<std::string>(result), c.error);
  }
}

}  // namespace
}  // namespace qormgr
