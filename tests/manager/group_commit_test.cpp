// Group commit over a real SQLite file: changes queued while a batch
// commits share the next commit; each change is rolled back alone when it
// fails and answers its own failure; nothing is published or visible before
// the commit; a storage failure that ends the transaction, or a commit that
// fails, costs no change its outcome silently.
#include "group_commit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <thread>

#include "temp_dir.hpp"

namespace qormgr {
namespace {

using namespace std::chrono_literals;

// Opens for the test's threads once, closes when the test lets go.
class Gate {
 public:
  void open() { opened_.set_value(); }
  void wait() { shared_.wait(); }

 private:
  std::promise<void> opened_;
  std::shared_future<void> shared_ = opened_.get_future().share();
};

class GroupCommitTest : public testing::Test {
 protected:
  GroupCommitTest() { db.exec("CREATE TABLE items(name TEXT PRIMARY KEY, value TEXT NOT NULL)"); }
  ~GroupCommitTest() override {
    for (auto &writer : writers) writer.get();
  }

  // A change that inserts `name`; `after` runs once the row is written.
  GroupCommit::Change insert(const std::string &name, std::function<void()> after = {}) {
    GroupCommit::Change change;
    change.run = [this, name, after, count = &runs[name]] {
      ++*count;
      Statement(db, "INSERT INTO items VALUES (?, 'v')").with(name).run();
      if (after) after();
    };
    return change;
  }
  // Submits on a thread of its own; the future holds what submit threw.
  void submit(GroupCommit::Change change) {
    changes.push_back(std::make_unique<GroupCommit::Change>(std::move(change)));
    auto *kept = changes.back().get();
    writers.push_back(std::async(std::launch::async, [this, kept] {
      try {
        commits.submit(*kept);
        return std::string();
      } catch (const std::exception &failure) {
        return std::string(failure.what());
      } catch (...) {
        return std::string("not an exception");
      }
    }));
  }
  // Waits until `n` changes are queued behind the batch in progress.
  void wait_queued(std::uint64_t n) {
    for (int k = 0; k < 1000 && commits.counts().waiting < n; ++k) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(commits.counts().waiting, n);
  }
  // What each writer's submit threw ("" for nothing), in submission order.
  std::vector<std::string> outcomes() {
    std::vector<std::string> out;
    for (auto &writer : writers) out.push_back(writer.get());
    writers.clear();
    return out;
  }
  // The rows a connection of its own sees: what is committed.
  std::vector<std::string> committed() {
    Database reader(dir.file("items.db"));
    std::vector<std::string> names;
    Statement rows(reader, "SELECT name FROM items ORDER BY name");
    while (rows.step()) names.push_back(rows.text(0));
    return names;
  }
  // Holds the first batch (made of `held`) open until `gate` opens; the
  // changes submitted meanwhile form the next batch.
  void hold_a_batch(Gate &gate, const std::string &held = "held") {
    submit(insert(held, [&gate] { gate.wait(); }));
    for (int k = 0; k < 1000 && runs[held] == 0; ++k) std::this_thread::sleep_for(5ms);
  }

  qortest::TempDir dir;
  Database db{dir.file("items.db")};
  std::mutex lock;
  std::atomic<int> published{0};
  GroupCommit commits{db, lock, {}, [this] { ++published; }};
  std::map<std::string, std::atomic<int>> runs;
  std::vector<std::unique_ptr<GroupCommit::Change>> changes;
  std::vector<std::future<std::string>> writers;
};

TEST_F(GroupCommitTest, ALoneChangeCommitsAtOnceAndIsPublished) {
  auto change = insert("alone");
  commits.submit(change);
  EXPECT_EQ(committed(), std::vector<std::string>{"alone"});
  EXPECT_EQ(commits.counts().commits, 1u);
  EXPECT_EQ(published.load(), 1);
}

TEST_F(GroupCommitTest, ChangesQueuedWhileABatchCommitsShareTheNextCommit) {
  Gate gate;
  hold_a_batch(gate);
  for (const char *name : {"a", "b", "c", "d"}) submit(insert(name));
  wait_queued(4);
  EXPECT_EQ(committed(), std::vector<std::string>{}) << "visible before its commit";
  EXPECT_EQ(published.load(), 0);
  gate.open();
  EXPECT_EQ(outcomes(), std::vector<std::string>(5));
  EXPECT_EQ(committed(), (std::vector<std::string>{"a", "b", "c", "d", "held"}));
  const auto counts = commits.counts();
  EXPECT_EQ(counts.commits, 2u);
  EXPECT_EQ(counts.changes, 5u);
  EXPECT_EQ(published.load(), 2);
}

// A change that fails after its write, in several ways, between two that
// succeed in the same batch.
struct Failure {
  const char *name;
  void (*fail)(Database &);
  const char *answer;  // a part of what its writer gets
  friend void PrintTo(const Failure &failure, std::ostream *out) { *out << failure.name; }
};

class FailingChange : public GroupCommitTest, public testing::WithParamInterface<Failure> {};

TEST_P(FailingChange, IsRolledBackAloneAndAnswersItsOwnFailure) {
  Gate gate;
  hold_a_batch(gate);
  submit(insert("before"));
  wait_queued(1);
  submit(insert("failing", [this] { GetParam().fail(db); }));
  wait_queued(2);
  submit(insert("after"));
  wait_queued(3);
  gate.open();
  const auto answers = outcomes();
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0] + answers[1] + answers[3], "");
  EXPECT_NE(answers[2].find(GetParam().answer), std::string::npos) << answers[2];
  EXPECT_EQ(committed(), (std::vector<std::string>{"after", "before", "held"}));
  EXPECT_EQ(commits.counts().commits, 2u);
  // Neither the lock nor the queue is left taken.
  ASSERT_TRUE(lock.try_lock());
  lock.unlock();
  auto next = insert("next");
  EXPECT_NO_THROW(commits.submit(next));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailingChange,
    testing::Values(
        Failure{"refusal", [](Database &) { throw std::runtime_error("refused"); }, "refused"},
        Failure{"not_an_exception_class", [](Database &) { throw 7; }, "not an exception"},
        Failure{"sql_error",
                [](Database &db) {
                  Statement(db, "INSERT INTO items VALUES ('failing', 'again')").run();
                },
                "UNIQUE constraint failed"}),
    [](const testing::TestParamInfo<Failure> &param) { return std::string(param.param.name); });

TEST_F(GroupCommitTest, ANestedSavepointOfAFailingChangeGoesWithIt) {
  auto change = insert("outer", [this] {
    Transaction inner(db, Transaction::Kind::Write);
    Statement(db, "INSERT INTO items VALUES ('inner', 'v')").run();
    inner.commit();
    Statement(db, "INSERT INTO items VALUES ('outer', 'again')").run();  // fails: same name
  });
  EXPECT_THROW(commits.submit(change), RepositoryError);
  EXPECT_EQ(committed(), std::vector<std::string>{});
}

TEST_F(GroupCommitTest, AChangeThatEndsTheTransactionCostsTheOthersNothing) {
  Gate gate;
  hold_a_batch(gate);
  submit(insert("before"));
  wait_queued(1);
  // As SQLite does after some storage failures: the whole transaction is
  // rolled back, with what the changes before it wrote.
  submit(insert("failing", [this] {
    db.exec("ROLLBACK");
    throw RepositoryError("disk I/O error");
  }));
  wait_queued(2);
  submit(insert("after"));
  wait_queued(3);
  gate.open();
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"", "", "disk I/O error", ""}));
  EXPECT_EQ(committed(), (std::vector<std::string>{"after", "before", "held"}));
  EXPECT_EQ(runs["before"].load(), 2) << "run again in a new transaction";
  EXPECT_EQ(runs["after"].load(), 1);
}

TEST_F(GroupCommitTest, ACommitThatFailsFailsEveryChangeOfItsBatchAndTheNextGoesOn) {
  // Every commit turns into a rollback.
  sqlite3_commit_hook(
      db.handle(), [](void *) { return 1; }, nullptr);
  std::atomic<int> told{0};
  Gate gate;
  hold_a_batch(gate);
  for (const char *name : {"a", "b"}) {
    auto change = insert(name);
    change.committed = [&told] { ++told; };
    submit(std::move(change));
  }
  wait_queued(2);
  gate.open();
  for (const auto &answer : outcomes())
    EXPECT_NE(answer.find("constraint failed"), std::string::npos) << answer;
  EXPECT_EQ(told.load(), 0) << "told of a commit that failed";
  EXPECT_EQ(commits.counts().commits, 0u);
  sqlite3_commit_hook(db.handle(), nullptr, nullptr);
  auto change = insert("c");
  commits.submit(change);
  EXPECT_EQ(committed(), std::vector<std::string>{"c"});
}

// A batch waits for the disk unless every change in it is running state.
TEST_F(GroupCommitTest, ABatchSkipsTheWaitForTheDiskOnlyWhenAllOfItIsRunningState) {
  db.exec("PRAGMA synchronous = FULL");
  struct Case {
    bool first_relaxed, second_relaxed;
    std::int64_t synchronous;  // as the second change sees it
  };
  for (const Case c : {Case{true, true, 1}, Case{true, false, 2}, Case{false, true, 2}}) {
    SCOPED_TRACE(std::to_string(c.first_relaxed) + std::to_string(c.second_relaxed));
    Gate gate;
    hold_a_batch(gate, "held" + std::to_string(c.synchronous) + std::to_string(c.first_relaxed));
    auto first = insert("first" + std::to_string(runs.size()));
    first.relaxed = c.first_relaxed;
    submit(std::move(first));
    wait_queued(1);
    std::optional<std::int64_t> seen;
    GroupCommit::Change second;
    second.relaxed = c.second_relaxed;
    second.run = [&] {
      Statement mode(db, "PRAGMA synchronous");
      if (mode.step()) seen = mode.integer(0);
    };
    submit(std::move(second));
    wait_queued(2);
    gate.open();
    EXPECT_EQ(outcomes(), std::vector<std::string>(3));
    EXPECT_EQ(seen, c.synchronous);
  }
  Statement mode(db, "PRAGMA synchronous");
  ASSERT_TRUE(mode.step());
  EXPECT_EQ(mode.integer(0), 2) << "left relaxed after the batch";
}

}  // namespace
}  // namespace qormgr
