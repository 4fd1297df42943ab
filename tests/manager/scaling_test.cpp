// The manager's answers grow with what they carry, not faster: a read of
// 10,000 properties costs at most 20 times one of 1,000 (a read composed
// property by property over every other took 70 times).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "wire_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The fastest of a few reads of every property of a service that has `count`
// in its manifest layer and a tenth of them customised, through a loopback
// connection to a manager of its own.
double fastest_read_seconds(const qortest::TempDir &dir, int count) {
  const auto tag = std::to_string(count);
  std::ofstream manifest(dir.file(tag + ".toml"));
  manifest << "bundle = 'scale'\n[[service]]\nname = 'scale/props'\n"
              "[[service.pg]]\nname = 'g'\ntype = 'application'\n";
  for (int k = 0; k < count; ++k)
    manifest << "[[service.pg.property]]\nname = 'p" << k << "'\ntype = 'count'\nvalues = ['" << k
             << "']\n";
  manifest.close();
  auto manager = qormgr::Manager::open(dir.file(tag + ".db"), dir.file(tag + ".toml"));
  qorwire::Connection connection(*manager);
  qorwire::Handle service;
  qorwire::open_entity(connection.conn, "scale/props", service);
  std::vector<qor_PropChange_t> changes;
  std::vector<std::string> names;
  for (int k = 0; k < count; k += 10) names.push_back("g/p" + std::to_string(k));
  const char *value = "7";
  for (const auto &name : names) {
    qor_PropChange_t change{};
    change.spc_name = const_cast<char *>(name.c_str());
    change.spc_type = SPT_COUNT;
    change.spc_values = const_cast<char **>(&value);
    change.spc_values_count = 1;
    changes.push_back(change);
  }
  qorwire::Error error;
  EXPECT_EQ(qor_Entity_writeProperties(service, changes.data(), static_cast<int>(changes.size()),
                                       error.out()),
            ZCE_OK);
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    qor_Property_t *props = nullptr;
    int read = 0;
    const auto start = Clock::now();
    EXPECT_EQ(qor_Entity_readProperties(service, nullptr, 0, &props, &read, error.out()), ZCE_OK);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    EXPECT_EQ(read, count);
    qor_Property_array_free(props, read);
  }
  return best;
}

TEST(ManagerScaling, ReadingTenTimesThePropertiesTakesAtMostTwentyTimesAsLong) {
  qortest::TempDir dir;
  const double small = fastest_read_seconds(dir, 1000);
  const double large = fastest_read_seconds(dir, 10000);
  EXPECT_LE(large, 20 * small) << "1,000 properties: " << small * 1e3
                               << " ms, 10,000: " << large * 1e3 << " ms";
}

}  // namespace
