// Property reads answered from what a record keeps: readers that ask at the
// same moment for a group just changed (so nothing is kept yet) each get
// the new values whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "property_lines.hpp"
#include "wire_support.hpp"

namespace {

using namespace qorwire;

TEST_F(ManagerWire, ReadersOfAGroupJustChangedAllGetItsNewValues) {
  manager->set_sole_owner();  // reads take no lock, as in qord
  Connection writer_connection(*manager);
  Handle web;
  open_entity(writer_connection.conn, "network/web", web);
  constexpr int kReaders = 6, kRounds = 20;
  std::vector<std::unique_ptr<Connection>> connections;
  std::vector<std::unique_ptr<Handle>> handles;
  for (int r = 0; r < kReaders; ++r) {
    connections.push_back(std::make_unique<Connection>(*manager));
    handles.push_back(std::make_unique<Handle>());
    open_entity(connections.back()->conn, "network/web", *handles.back());
  }
  for (int round = 0; round < kRounds; ++round) {
    const auto port = std::to_string(9000 + round);
    const char *values[] = {port.c_str()};
    Error error;
    ASSERT_EQ(qor_Entity_writeProperty(web, "httpd/port", SPT_COUNT, values, 1, error.out()),
              ZCE_OK);
    // Every reader starts at once on the group the write made anew.
    std::atomic<int> ready{0};
    std::vector<std::vector<std::string>> seen(kReaders);
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r)
      readers.emplace_back([&, r] {
        ready.fetch_add(1);
        while (ready.load() < kReaders) std::this_thread::yield();
        seen[r] = qortest::read_property_lines(*handles[r], {"httpd"});
      });
    for (auto &reader : readers) reader.join();
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_NE(std::find(seen[0].begin(), seen[0].end(), "httpd/port=" + port), seen[0].end());
    for (int r = 1; r < kReaders; ++r) EXPECT_EQ(seen[r], seen[0]) << "reader " << r;
  }
}

}  // namespace
