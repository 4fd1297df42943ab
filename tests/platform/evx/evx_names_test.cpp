// Names and name patterns.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "evx.h"
#include "evx_test_types.hpp"
#include "sanitized.hpp"

using namespace evxt;

namespace {

// The library hands out a string the caller must free. Null becomes "<null>", so a failed
// conversion shows up as a readable mismatch.
std::string text_of(const evx_name_t *n) {
  char *t = evx_name_to_string(n);
  std::string s = t ? t : "<null>";
  free(t);
  return s;
}

// Runs the same refusals through the three creators, which share one signature. The live count of
// 1 at the end of each round is the empty name alone, so none of the six refused calls left a name
// behind.
TEST(EvxName, CreateValidatesInput) {
  LeakCheck leaks;
  const char *k[] = {"a", "b"};
  const char *v[] = {"1", "2"};
  const char *knull[] = {"a", nullptr};
  const char *vnull[] = {nullptr, "2"};
  using Create = evx_name_t *(*)(const char *, int, const char **, const char **);
  for (Create create : {evx_name_create, evx_glob_create, evx_regex_create}) {
    EXPECT_EQ(create(nullptr, 2, k, v), nullptr);
    EXPECT_EQ(create("d", -1, k, v), nullptr);
    EXPECT_EQ(create("d", 2, nullptr, v), nullptr);
    EXPECT_EQ(create("d", 2, k, nullptr), nullptr);
    EXPECT_EQ(create("d", 2, knull, v), nullptr);
    EXPECT_EQ(create("d", 2, k, vnull), nullptr);
    // With a count of 0 the key and value arrays may be null; with a count of 2, above, either one
    // being null is refused.
    Name empty(create("d", 0, nullptr, nullptr));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(evx_name_count(empty.get()), 0);
    EXPECT_EQ(leaks.names(), 1);
  }
}

TEST(EvxName, CreationCopiesEverything) {
  LeakCheck leaks;
  char domain[] = "org.example";
  char key[] = "type";
  char value[] = "instance";
  const char *keys[] = {key};
  const char *values[] = {value};
  Name n(evx_name_create(domain, 1, keys, values));
  ASSERT_NE(n, nullptr);
  // Overwrites the caller's buffers after creation. A name that had kept the domain pointer would
  // now read "Xrg.example".
  domain[0] = key[0] = value[0] = 'X';
  // The pointer arrays change as well, so keeping those instead of the strings would also show.
  keys[0] = values[0] = "garbage";
  EXPECT_STREQ(evx_name_domain(n.get()), "org.example");
  EXPECT_STREQ(evx_name_key(n.get(), 0), "type");
  EXPECT_STREQ(evx_name_value(n.get(), 0), "instance");
}

// Index access runs from 0 to count - 1, so 3 and -1 both give null here. A null name gives count
// -1 and a null domain.
TEST(EvxName, Accessors) {
  LeakCheck leaks;
  Name n(make_name("d", {{"z", "1"}, {"a", "2"}, {"z", "3"}}));
  EXPECT_EQ(evx_name_scheme(n.get()), -1);
  EXPECT_EQ(evx_name_count(n.get()), 3);
  EXPECT_STREQ(evx_name_key(n.get(), 0), "z");  // creation order kept
  EXPECT_STREQ(evx_name_key(n.get(), 1), "a");
  EXPECT_STREQ(evx_name_get(n.get(), "z"), "1");  // first pair with the key
  EXPECT_STREQ(evx_name_get(n.get(), "a"), "2");
  EXPECT_EQ(evx_name_get(n.get(), "q"), nullptr);
  EXPECT_EQ(evx_name_key(n.get(), 3), nullptr);
  EXPECT_EQ(evx_name_value(n.get(), -1), nullptr);
  Name g(make_name("d", {}, NS_GLOB));
  Name r(make_name("d", {}, NS_REGEX));
  EXPECT_EQ(evx_name_scheme(g.get()), NS_GLOB);
  EXPECT_EQ(evx_name_scheme(r.get()), NS_REGEX);
  EXPECT_EQ(evx_name_count(nullptr), -1);
  EXPECT_EQ(evx_name_domain(nullptr), nullptr);
}

// Follows one name through its references: creation makes one, the hold two, the release one
// again. The data value adds its own, so the test's last release leaves the name alive until the
// value goes. names() counts names and not references, so it stays at 1 throughout.
TEST(EvxName, HoldAndRele) {
  LeakCheck leaks;
  evx_name_t *n = make_name("d", {{"k", "v"}});
  EXPECT_EQ(evx_name_hold(n), n);
  evx_name_rele(n);
  EXPECT_EQ(leaks.names(), 1);
  {
    Data v(evx_data_new_name(n));  // takes its own reference
    evx_name_rele(n);
    EXPECT_EQ(leaks.names(), 1);
    EXPECT_STREQ(evx_name_get(v->d_data.name, "k"), "v");
  }
  EXPECT_EQ(leaks.names(), 0);
  // Releasing null is allowed and does nothing to the count.
  evx_name_rele(nullptr);
}

// Two names are equal when domain, scheme and pairs agree; the order of the pairs does not matter.
TEST(EvxName, Equal) {
  LeakCheck leaks;
  struct Case {
    const char *what;
    Name a, b;
    boolean_t expect;
  } cases[] = {
      {"same", Name(make_name("d", {{"a", "1"}})), Name(make_name("d", {{"a", "1"}})), B_TRUE},
      {"order", Name(make_name("d", {{"a", "1"}, {"b", "2"}})),
       Name(make_name("d", {{"b", "2"}, {"a", "1"}})), B_TRUE},
      {"domain", Name(make_name("d", {{"a", "1"}})), Name(make_name("e", {{"a", "1"}})), B_FALSE},
      {"value", Name(make_name("d", {{"a", "1"}})), Name(make_name("d", {{"a", "2"}})), B_FALSE},
      {"count", Name(make_name("d", {{"a", "1"}})), Name(make_name("d", {{"a", "1"}, {"b", "2"}})),
       B_FALSE},
      {"duplicates", Name(make_name("d", {{"a", "1"}, {"a", "1"}})),
       Name(make_name("d", {{"a", "1"}, {"b", "2"}})), B_FALSE},
      {"empty", Name(make_name("d", {})), Name(make_name("d", {})), B_TRUE},
      {"pattern vs name", Name(make_name("d", {{"a", "1"}}, NS_GLOB)),
       Name(make_name("d", {{"a", "1"}})), B_FALSE},
      {"null", Name(make_name("d", {})), Name(), B_FALSE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(evx_name_equal(c.a.get(), c.b.get()), c.expect);
    // Asks the other way round too. In the "duplicates" case both a=1 pairs on the left are found
    // on the right, so a check in one direction only would call the names equal.
    EXPECT_EQ(evx_name_equal(c.b.get(), c.a.get()), c.expect);
  }
}

// One pattern value against one name value. The expected result is 1 for a match, 0 for none and
// -1 for a pattern that cannot be used; scheme -1 makes a plain name.
struct MatchCase {
  int scheme;
  const char *pattern_value;
  const char *value;
  int expect;
};

TEST(EvxName, MatchTable) {
  LeakCheck leaks;
  const MatchCase cases[] = {
      {NS_GLOB, "net/*", "net/ssh", 1},
      {NS_GLOB, "net/*", "system/net", 0},
      {NS_GLOB, "s?h", "ssh", 1},
      {NS_GLOB, "[ab]x", "bx", 1},
      {NS_GLOB, "*", "", 1},
      {NS_GLOB, "ssh", "ssh2", 0},
      {NS_REGEX, "ss.", "ssh", 1},
      {NS_REGEX, "s", "ssh", 0},  // whole value, not a search
      {NS_REGEX, "sh", "ssh", 0},
      {NS_REGEX, "a|b", "b", 1},
      {NS_REGEX, "a|b", "ab", 0},
      {NS_REGEX, "(net|sys)/.+", "sys/x", 1},
      {NS_REGEX, "[0-9]+", "123", 1},
      {NS_REGEX, "[0-9]+", "12a", 0},
      {NS_REGEX, "(", "(", -1},
      {NS_REGEX, "a|ab", "ab", 1},    // leftmost-longest
      {NS_REGEX, "a)|(b", "ab", -1},  // unmatched '('
      {NS_REGEX, "a)|b", "ab", 0},    // ')' is ordinary: cannot escape the anchoring
      {NS_REGEX, "a)|b", "a)", 1},
      {NS_REGEX, "a)|b", "b", 1},
      {NS_REGEX, "^x$", "x", 1},
      {NS_REGEX, "", "", 1},
      {NS_REGEX, "", "a", 0},
      {NS_REGEX, "[z-a]", "x", -1},
      {-1, "ssh", "ssh", 1},  // plain name as a pattern: literal
      {-1, "s*", "ssh", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.pattern_value) + " ~ " + c.value);
    Name p(make_name("d", {{"service", c.pattern_value}}, c.scheme));
    // The name has a "type" pair that the pattern does not mention. Extra pairs in the name must
    // not prevent a match.
    Name n(make_name("d", {{"type", "instance"}, {"service", c.value}}));
    EXPECT_EQ(evx_name_match(p.get(), n.get()), c.expect);
  }
}

// Patterns come from clients: whatever they are, a match takes bounded
// memory and time linear in the text. Each case runs in a child limited to
// 512 MiB and 20 s of CPU; a pattern that would need more is refused (-1).
TEST(EvxName, HostilePatternsAreRefusedOrMatchedInBounds) {
  // Forty letters with no "b" or "c" among them. A matcher that backtracks would try a number of
  // splits that grows exponentially with the length before giving up on patterns such as (a*)*b.
  const std::string as(40, 'a');
  const struct {
    int scheme;
    const char *pattern;
    std::string value;
    int expect;
  } cases[] = {
      {NS_REGEX, "((.{0,50}){0,50}){0,50}", "network/web", -1},
      {NS_REGEX, "(.{0,90}){0,90}", "network/web", -1},
      {NS_REGEX, "(a*)*b", as, 0},
      {NS_REGEX, "(a|aa)*(a|aa)*(a|aa)*c", as, 0},
      {NS_GLOB, "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", as, 0},
      {NS_REGEX, "(a{0,20}){0,10}", as, 1},
      {NS_REGEX, "(a)\\1", "aa", -1},  // back-references: not in linear time
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.pattern);
    // Resource limits last for the life of a process, so each case gets its own. A child that runs
    // out of time or memory also leaves the test program standing.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // 512u << 20 is 536870912 bytes. Soft and hard limits are equal, and passing the CPU limit
      // ends the child with a signal, which the parent reports.
      rlimit memory{512u << 20, 512u << 20}, cpu{20, 20};
      // The sanitizers reserve far more address space than that for their
      // shadow: there, the CPU limit alone bounds the case.
      if (!qortest::kSanitized) setrlimit(RLIMIT_AS, &memory);
      setrlimit(RLIMIT_CPU, &cpu);
      Name p(make_name("d", {{"service", c.pattern}}, c.scheme));
      Name n(make_name("d", {{"service", c.value.c_str()}}));
      // An exit status holds only 0 to 255, so the result is shifted by 10: -1 becomes 9, 0
      // becomes 10 and 1 becomes 11. _exit skips the exit handlers and stream flushing that the
      // child inherited from the test program.
      _exit(evx_name_match(p.get(), n.get()) + 10);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Must come before the status is read, since WEXITSTATUS means something only for a child that
    // exited by itself.
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status) - 10, c.expect);
  }
}

// A key the name lacks fails the match even when its pattern is "*", as "zone" shows. A pattern
// without pairs matches on the domain alone.
TEST(EvxName, MatchNeedsDomainAndEveryPatternPair) {
  LeakCheck leaks;
  Name n(make_name("d", {{"type", "instance"}, {"service", "net/ssh"}, {"instance", "default"}}));
  Name p_all(make_name("d", {{"service", "net/*"}, {"instance", "def*"}}, NS_GLOB));
  Name p_missing(make_name("d", {{"service", "net/*"}, {"zone", "*"}}, NS_GLOB));
  Name p_domain(make_name("e", {{"service", "*"}}, NS_GLOB));
  Name p_none(make_name("d", {}, NS_GLOB));
  Name p_bad_elsewhere(make_name("e", {{"service", "("}}, NS_REGEX));
  EXPECT_EQ(evx_name_match(p_all.get(), n.get()), 1);
  EXPECT_EQ(evx_name_match(p_missing.get(), n.get()), 0);
  EXPECT_EQ(evx_name_match(p_domain.get(), n.get()), 0);
  EXPECT_EQ(evx_name_match(p_none.get(), n.get()), 1);
  // The domains differ, yet the answer is -1 and not 0: a pattern that cannot be compiled is
  // reported before a mismatch elsewhere can hide it.
  EXPECT_EQ(evx_name_match(p_bad_elsewhere.get(), n.get()), -1);
  EXPECT_EQ(evx_name_match(nullptr, n.get()), 0);
  // Duplicate keys in the name: any pair with the key may match.
  Name dup(make_name("d", {{"k", "x"}, {"k", "y"}}));
  // "y" is the value of the second pair. Looking the key up with evx_name_get would find only "x"
  // and miss it.
  Name p_y(make_name("d", {{"k", "y"}}, NS_REGEX));
  EXPECT_EQ(evx_name_match(p_y.get(), dup.get()), 1);
}

TEST(EvxName, ToStringEscapes) {
  LeakCheck leaks;
  Name n(make_name("org.x",
                   {{"type", "instance"}, {"fmri", "svc:/net/ssh:default"}, {"a=b", "c,d\\"}}));
  EXPECT_EQ(text_of(n.get()), "org.x:type=instance,fmri=svc\\:/net/ssh\\:default,a\\=b=c\\,d\\\\");
  Name e(make_name("d", {}));
  EXPECT_EQ(text_of(e.get()), "d:");
  // The separators are written even around empty parts, which keeps an empty pair (":=") distinct
  // from no pairs at all ("d:" above).
  Name empties(make_name("", {{"", ""}}));
  EXPECT_EQ(text_of(empties.get()), ":=");
  EXPECT_EQ(evx_name_to_string(nullptr), nullptr);
}

// Combines 3 domains with 6 pair sets, most of them built from separators, backslashes or empty
// strings. Printing, parsing and printing again must give the same text.
TEST(EvxName, ParseRoundTrip) {
  LeakCheck leaks;
  const std::vector<std::vector<std::pair<const char *, const char *>>> pair_sets = {
      {},
      {{"", ""}},
      {{"k", "v"}},
      {{",", "="}, {":", "\\"}, {"\\\\", ",,"}},
      {{"fmri", "svc:/a/b:c"}, {"x", ""}, {"", "y"}},
      {{"k", "v"}, {"k", "w"}},
  };
  for (const char *domain : {"org.example.qor", "", "a:b,c=d\\"}) {
    for (const auto &pairs : pair_sets) {
      Name n(make_name(domain, pairs));
      std::string text = text_of(n.get());
      SCOPED_TRACE(text);
      Name p(evx_name_parse(text.c_str()));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(evx_name_equal(n.get(), p.get()), B_TRUE);
      // ASSERT, because the loop below indexes both names by the same count. That loop is needed
      // because evx_name_equal ignores order.
      ASSERT_EQ(evx_name_count(p.get()), evx_name_count(n.get()));
      for (int i = 0; i < evx_name_count(n.get()); i++) {  // order kept too
        EXPECT_STREQ(evx_name_key(p.get(), i), evx_name_key(n.get(), i));
        EXPECT_STREQ(evx_name_value(p.get(), i), evx_name_value(n.get(), i));
      }
      EXPECT_EQ(text_of(p.get()), text);
    }
  }
}

// Each text breaks the form that evx_name_to_string writes: a missing separator, a trailing comma,
// a bare separator inside a part, a backslash at the end, or one before a character that needs
// none ("\q"). Accepting them would give one name several spellings.
TEST(EvxName, ParseRejectsNonCanonicalText) {
  LeakCheck leaks;
  for (const char *text : {"", "nodomain", "d:k", "d:k=v,", "d:k=v=w", "d:k=v:w", "d:,k=v",
                           "d,x:k=v", "d=x:k=v", "d:k=v\\", "d:k\\q=v", "d::"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(evx_name_parse(text), nullptr);
  }
  EXPECT_EQ(evx_name_parse(nullptr), nullptr);
}

// Six threads hold, match and release one shared name 200 times each, against a glob and a regex
// that are shared too. The name count must come out even at the end.
TEST(EvxName, SharedAcrossThreads) {
  LeakCheck leaks;
  Name n(make_name("d", {{"service", "net/ssh"}}));
  Name g(make_name("d", {{"service", "net/*"}}, NS_GLOB));
  Name r(make_name("d", {{"service", "net/.*"}}, NS_REGEX));
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; i++) {
        evx_name_t *h = evx_name_hold(n.get());
        if (evx_name_match(g.get(), h) != 1 || evx_name_match(r.get(), h) != 1) bad++;
        // The value takes its own reference, so h can be released while v still lives; v drops its
        // reference at the end of the round.
        Data v(evx_data_new_name(h));
        evx_name_rele(h);
      }
    });
  }
  // The threads use the names and the counter by reference, so they must finish before those go
  // out of scope.
  for (auto &t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
