// Writers who change the repository at once, each on a loopback connection
// of its own: their changes share a commit, each lands with its own audit
// entry and event, a failing one among them answers its own error and
// leaves nothing of itself, and each writer's answer comes once the whole
// batch can be read.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "history.hpp"
#include "sqlite.hpp"
#include "wire_support.hpp"

namespace {

using namespace qorwire;

// The decorations of a property group, as text to compare.
std::string pg_decorations(zc_instance_t *handle, const char *pg) {
  qor_Decoration_t *decorations = nullptr;
  int count = 0;
  Error error;
  if (qor_Entity_readPGDecorations(handle, pg, &decorations, &count, error.out()) != ZCE_OK)
    return "(error)";
  std::string text;
  for (int k = 0; k < count; ++k)
    text += text_of(decorations[k].sd_layer) + "/" + text_of(decorations[k].sd_type) + ";";
  qor_Decoration_array_free(decorations, count);
  return text;
}

const char *const kPort = "httpd/port";

struct Writer {
  const char *entity;
  // The change; its status.
  std::function<zc_err_t(zc_instance_t *, Error &)> change;
  // What shows once it is committed: the state of the instance, or, for a
  // property write, the port the service reads; nothing for the failing one.
  std::optional<qor_QORState_t> state;
  const char *port = nullptr;
};

zc_err_t enable(zc_instance_t *handle, Error &error) {
  return qor_Instance_enable(handle, B_FALSE, error.out());
}
zc_err_t disable(zc_instance_t *handle, Error &error) {
  return qor_Instance_disable(handle, B_FALSE, error.out());
}
std::function<zc_err_t(zc_instance_t *, Error &)> write_port(const char *port) {
  return [port](zc_instance_t *handle, Error &error) {
    const char *values[] = {port};
    return qor_Entity_writeProperty(handle, kPort, SPT_COUNT, values, 1, error.out());
  };
}

// Did what `writer` changed land (or, for the failing one, nothing)?
bool shows(zc_conn_t *conn, const Writer &writer) {
  Handle handle;
  open_entity(conn, writer.entity, handle);
  if (writer.state) {
    auto state = ex_state(handle);
    return state && state->state == *writer.state;
  }
  return !writer.port || values_of(handle, kPort) == std::vector<std::string>{writer.port};
}

TEST_F(ManagerWire, ConcurrentChangesShareACommitAndEachLandsWithItsOwnAuditEntryAndEvent) {
  manager->set_sole_owner();
  Connection reader(*manager);
  EventLog log;
  Subscription subscription(reader.conn, log);
  Handle web_default;
  open_entity(reader.conn, "network/web:default", web_default);
  const auto decorations_before = pg_decorations(web_default, "httpd");
  const auto before = manager->commit_counts();

  // Instances nothing depends on, and the one failing change: a value that
  // is no count, written through an instance that has no group of its own
  // yet (the write adds one before it checks the value).
  const Writer writers[] = {
      {"application/backup:nightly", disable, SQORS_DISABLED},
      {"network/web:staging", enable, SQORS_ONLINE},
      {"network/ntp:default", enable, SQORS_ONLINE},
      {"network/ssh:default", disable, SQORS_DISABLED},
      {"network/web:default", write_port("eighty")},
      {"network/web", write_port("8081"), std::nullopt, "8081"},
  };
  constexpr std::size_t kFailing = 4;
  // Each writer's connection and handle, looked up before anything waits
  // (a lookup may wait for the batch in progress).
  std::vector<std::unique_ptr<Connection>> clients;
  std::vector<Handle> handles(std::size(writers));
  for (std::size_t w = 0; w < std::size(writers); ++w) {
    clients.push_back(std::make_unique<Connection>(*manager));
    open_entity(clients[w]->conn, writers[w].entity, handles[w]);
  }
  // The first writer's batch waits for the file's write lock, held here
  // by a connection of its own; the others queue behind it meanwhile.
  qormgr::Database holder(dir.file("repository.db"));
  holder.exec("BEGIN IMMEDIATE");
  std::vector<zc_err_t> statuses(std::size(writers));
  std::vector<std::string> codes(std::size(writers));
  std::vector<int> saw_the_batch(std::size(writers));  // not vector<bool>: one per thread
  std::vector<std::thread> threads;
  auto start = [&](std::size_t w) {
    threads.emplace_back([&, w] {
      Error error;
      statuses[w] = writers[w].change(handles[w], error);
      if (error.record) codes[w] = std::to_string(error.record->sqe_error);
      // Answered: whatever its batch committed can be read.
      bool all = true;
      for (std::size_t other = 1; other < std::size(writers); ++other)
        all = all && shows(clients[w]->conn, writers[other]);
      saw_the_batch[w] = all;
    });
  };
  start(0);
  std::this_thread::sleep_for(200ms);  // the first writer leads and waits
  for (std::size_t w = 1; w < std::size(writers); ++w) start(w);
  for (int k = 0; k < 1000 && manager->commit_counts().waiting < std::size(writers) - 1; ++k)
    std::this_thread::sleep_for(5ms);
  const auto queued = manager->commit_counts().waiting;
  holder.exec("COMMIT");
  for (auto &thread : threads) thread.join();
  ASSERT_EQ(queued, std::size(writers) - 1);

  for (std::size_t w = 0; w < std::size(writers); ++w) {
    SCOPED_TRACE(writers[w].entity);
    if (w == kFailing) {
      EXPECT_EQ(statuses[w], ZCE_SERVER_OBJECT);
      EXPECT_EQ(codes[w], std::to_string(SEC_BADVALUE));
      continue;
    }
    EXPECT_EQ(statuses[w], ZCE_OK) << codes[w];
    EXPECT_TRUE(shows(reader.conn, writers[w]));
    if (w != 0) {
      EXPECT_TRUE(saw_the_batch[w]) << "answered before its batch could be read";
    }
  }
  // The failing write left no group behind.
  EXPECT_EQ(pg_decorations(web_default, "httpd"), decorations_before);
  const auto after = manager->commit_counts();
  EXPECT_EQ(after.changes - before.changes, std::size(writers) - 1);
  EXPECT_LE(after.commits - before.commits, 2u) << "the queued changes did not share a commit";

  // One audit entry per change that landed, none for the failing one.
  auto history = qormgr::fetch_history(reader.conn, std::nullopt, std::nullopt);
  ASSERT_EQ(history.status, ZCE_OK);
  std::multiset<std::string> audited, wanted;
  for (const auto &entry : history.entries)
    if (entry.operation == "enable" || entry.operation == "disable" ||
        entry.operation == "writeProperty")
      audited.insert(entry.operation + " " + entry.object.fmri());
  for (const char *entry : {"disable qor:/application/backup:nightly",
                            "enable qor:/network/web:staging", "enable qor:/network/ntp:default",
                            "disable qor:/network/ssh:default", "writeProperty qor:/network/web"})
    wanted.insert(entry);
  EXPECT_EQ(audited, wanted);

  // One event per state change, each with its new state.
  auto each_announced = [&](const std::vector<StateEvent> &events,
                            const std::vector<std::string> &) {
    for (const auto &writer : writers) {
      if (!writer.state) continue;
      bool seen = false;
      for (const auto &event : events)
        seen = seen ||
               (event.fmri == std::string("qor:/") + writer.entity && event.state == *writer.state);
      if (!seen) return false;
    }
    return true;
  };
  EXPECT_TRUE(log.wait_until(each_announced));
  std::this_thread::sleep_for(50ms);  // anything beyond the expected would show now
  EXPECT_EQ(log.events().size(), 4u);
}

}  // namespace
