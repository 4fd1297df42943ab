// The manager's answers grow with what they carry, not faster: a read of
// 10,000 properties costs at most 20 times one of 1,000 (a read composed
// property by property over every other took 70 times).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "wire_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A service with `count` properties in its manifest layer and a tenth of them
// customised, behind a loopback connection to a manager of its own.
struct Site {
  Site(const qortest::TempDir &dir, int properties) : count(properties) {
    const auto tag = std::to_string(count);
    std::ofstream manifest(dir.file(tag + ".toml"));
    manifest << "bundle = 'scale'\n[[service]]\nname = 'scale/props'\n"
                "[[service.pg]]\nname = 'g'\ntype = 'application'\n";
    for (int k = 0; k < count; ++k)
      manifest << "[[service.pg.property]]\nname = 'p" << k << "'\ntype = 'count'\nvalues = ['" << k
               << "']\n";
    manifest.close();
    manager = qormgr::Manager::open(dir.file(tag + ".db"), dir.file(tag + ".toml"));
    connection = std::make_unique<qorwire::Connection>(*manager);
    qorwire::open_entity(connection->conn, "scale/props", service);
    std::vector<std::string> names;
    for (int k = 0; k < count; k += 10) names.push_back("g/p" + std::to_string(k));
    const char *value = "7";
    std::vector<qor_PropChange_t> changes;
    for (const auto &name : names)
      changes.push_back(
          {const_cast<char *>(name.c_str()), SPT_COUNT, const_cast<char **>(&value), 1});
    qorwire::Error error;
    EXPECT_EQ(qor_Entity_writeProperties(service, changes.data(), static_cast<int>(changes.size()),
                                         error.out()),
              ZCE_OK);
  }
  // Seconds one read of every property took.
  double read_seconds() {
    qorwire::Error error;
    qor_Property_t *props = nullptr;
    int read = 0;
    const auto start = Clock::now();
    EXPECT_EQ(qor_Entity_readProperties(service, nullptr, 0, &props, &read, error.out()), ZCE_OK);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(read, count);
    qor_Property_array_free(props, read);
    return seconds;
  }

  int count;
  std::unique_ptr<qormgr::Manager> manager;
  std::unique_ptr<qorwire::Connection> connection;
  qorwire::Handle service;
};

// The fastest of several reads of each, taken in turns so that a busy
// machine slows both alike; more rounds (for 5 s at most) while the ratio is
// over, since a loaded machine can stall every read of a few rounds.
TEST(ManagerScaling, ReadingTenTimesThePropertiesTakesAtMostTwentyTimesAsLong) {
  // Under valgrind's one-thread-at-a-time machine a timing says nothing.
  if (const char *preload = std::getenv("LD_PRELOAD"); preload && std::strstr(preload, "vgpreload"))
    GTEST_SKIP() << "timings under valgrind";
  qortest::TempDir dir;
  Site small(dir, 1000), large(dir, 10000);
  double small_best = 1e9, large_best = 1e9;
  const auto give_up = Clock::now() + std::chrono::seconds(5);
  for (int round = 0; round < 9 || (large_best > 20 * small_best && Clock::now() < give_up);
       ++round) {
    small_best = std::min(small_best, small.read_seconds());
    large_best = std::min(large_best, large.read_seconds());
  }
  EXPECT_LE(large_best, 20 * small_best)
      << "1,000 properties: " << small_best * 1e3 << " ms, 10,000: " << large_best * 1e3 << " ms";
}

}  // namespace
