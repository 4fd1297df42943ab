// Every allocation failure in a few representative qoradm commands: the
// preloaded allocator (fail_alloc.c) fails the k-th allocation after the
// repository is opened, for every k up to what the command makes. Each run
// must end with status 0, or 1 or 3 and a message; never a signal, a
// sanitizer report or (in the AddressSanitizer build, where LeakSanitizer
// checks at exit) a leak; and the repository keeps the value from before or
// after the change.
//
// A command's failure points are split into shards, one test each, so that
// ctest runs them side by side. Measured: about 2 200 points for show and
// 1 400 for prop set (each followed by a reading run), some 210 s of CPU in
// all on an idle machine.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "process.hpp"
#include "temp_dir.hpp"

namespace {

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A command, and for one that changes the repository a reading command
// whose output afterwards must be the one from before or after the change.
// A read and a write: every failure point costs a process start under the
// sanitizer (about 45 ms), so the set stays small.
struct Command {
  const char *label;
  std::vector<std::string> args;
  std::vector<std::string> check;
};

const Command kCommands[] = {
    {"show", {"show", "network/web:default"}, {}},
    {"prop_set",
     {"prop", "set", "network/web", "httpd/port", "count", "81"},
     {"prop", "get", "network/web", "httpd/port"}},
};
constexpr int kShards = 6;

struct Point {
  const Command *command;
  int shard;
};
void PrintTo(const Point &point, std::ostream *out) {
  *out << point.command->label << ", shard " << point.shard;
}

class QoradmAllocSweep : public testing::TestWithParam<Point> {
 protected:
  qortest::Env env() const {
    return {{"TZ", "UTC"},
            {"LC_ALL", "C"},
            {"XDG_STATE_HOME", dir.file("state")},
            {"HOME", dir.file("home")},
            // The preloaded allocator comes before the sanitizer's; it
            // forwards to it, so that LeakSanitizer still sees every block.
            {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=1:abort_on_error=0"}};
  }
  std::vector<std::string> command(const std::vector<std::string> &args) const {
    std::vector<std::string> argv{QORADM_PATH, "--repository", repository};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  qortest::Result armed(const std::vector<std::string> &args, long fail_at) const {
    auto environment = env();
    environment["LD_PRELOAD"] = QORADM_FAIL_ALLOC;
    environment["FAIL_AT"] = std::to_string(fail_at);
    environment["FAIL_REPORT"] = report;
    std::remove(report.c_str());
    return qortest::run(command(args), environment, 30);
  }
  // A reading command, unarmed; leaks are the armed runs' business.
  qortest::Result reading(const std::vector<std::string> &args) const {
    auto environment = env();
    environment["ASAN_OPTIONS"] = "detect_leaks=0";
    return qortest::run(command(args), environment, 30);
  }
  // The allocations counted and whether one failed; false without a report.
  bool reported(long *count, bool *failed) const {
    std::ifstream in(report);
    int flag = 0;
    if (!(in >> *count >> flag)) return false;
    *failed = flag != 0;
    return true;
  }

  qortest::TempDir dir;
  std::string repository = dir.file("repository.db");
  std::string report = dir.file("report");
};

TEST_P(QoradmAllocSweep, EveryFailurePointEndsCleanly) {
  const Command &c = *GetParam().command;
  const int shard = GetParam().shard;
  ASSERT_EQ(qortest::run(command({"list"}), env()).status, 0);
  const std::string pristine = read_file(repository);
  auto restore = [&] { std::ofstream(repository, std::ios::binary | std::ios::trunc) << pristine; };

  // What the command makes without failures, and what it leaves.
  const qortest::Result clean = armed(c.args, 0);
  ASSERT_EQ(clean.status, 0) << clean.err;
  long total = 0;
  bool failed = false;
  ASSERT_TRUE(reported(&total, &failed));
  ASSERT_GT(total, 0);
  std::string after;
  if (!c.check.empty()) after = reading(c.check).out;

  std::string before;
  if (!c.check.empty()) {
    restore();
    before = reading(c.check).out;
  }
  long points = 0, refused = 0;
  for (long k = 1 + shard; k <= total; k += kShards) {
    restore();
    const qortest::Result result = armed(c.args, k);
    SCOPED_TRACE(std::string(c.label) + ", allocation " + std::to_string(k) + " of " +
                 std::to_string(total));
    ASSERT_FALSE(result.timed_out);
    EXPECT_TRUE(result.status == 0 || result.status == 1 || result.status == 3)
        << "status " << result.status << "\n"
        << result.err;
    EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos) << result.err;
    long count = 0;
    bool injected = false;
    ASSERT_TRUE(reported(&count, &injected)) << "the run ended before its exit handlers";
    ++points;
    if (result.status != 0) {
      ++refused;
      EXPECT_NE(result.err.find("qoradm: "), std::string::npos) << result.err;
    }
    if (!c.check.empty()) {
      const qortest::Result now = reading(c.check);
      ASSERT_EQ(now.status, 0) << now.err;
      EXPECT_TRUE(now.out == before || now.out == after) << now.out;
    }
    if (HasFailure()) break;  // the first broken point says it all
  }
  std::printf("%s, shard %d: %ld failure points of %ld, %ld refused with a message\n", c.label,
              shard, points, total, refused);
}

std::vector<Point> points() {
  std::vector<Point> all;
  for (const Command &c : kCommands)
    for (int shard = 0; shard < kShards; ++shard) all.push_back({&c, shard});
  return all;
}

INSTANTIATE_TEST_SUITE_P(Commands, QoradmAllocSweep, testing::ValuesIn(points()),
                         [](const testing::TestParamInfo<Point> &point) {
                           return std::string(point.param.command->label) + "_" +
                                  std::to_string(point.param.shard);
                         });

}  // namespace
