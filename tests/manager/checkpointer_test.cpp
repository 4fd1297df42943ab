// The checkpointer: the write-ahead log stays bounded under a stream of
// commits and starts over, a pause gets it copied, and the serving
// connection gets SQLite's own checkpoints back when it stops.
#include "checkpointer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "temp_dir.hpp"

namespace qormgr {
namespace {

class CheckpointerTest : public testing::Test {
 protected:
  CheckpointerTest() : db(dir.file("file.db")) {
    db.exec("PRAGMA journal_mode = WAL");
    db.exec("CREATE TABLE rows(id INTEGER PRIMARY KEY, body TEXT NOT NULL)");
  }

  // One commit of about two pages, as a request would make it.
  void commit_one() {
    std::lock_guard guard(writer);
    db.relax_next_transaction();
    Transaction txn(db, Transaction::Kind::Write);
    Statement(db, "INSERT INTO rows(body) VALUES (?)").with(std::string(5000, 'x')).run();
    txn.commit();
  }

  std::uintmax_t log_bytes() const {
    std::error_code ignored;
    return std::filesystem::file_size(dir.file("file.db-wal"), ignored);
  }

  Checkpointer::Exclusive exclusive() {
    return [this](const std::function<void()> &work) {
      std::lock_guard guard(writer);
      work();
    };
  }

  qortest::TempDir dir;
  Database db;
  std::mutex writer;  // the manager's lock, in short
};

constexpr std::uintmax_t kFrame = 4096 + 24;

TEST_F(CheckpointerTest, TheLogStaysBoundedUnderAStreamOfCommits) {
  Checkpointer checkpointer(db, exclusive(), {20, 100, std::chrono::milliseconds(1000)});
  // No pause long enough for the idle copy: only the limit bounds the log.
  for (int k = 0; k < 1500; ++k) commit_one();
  EXPECT_GT(checkpointer.restarts(), 0);
  // Twice the limit (where the commits copy themselves) and one commit.
  EXPECT_LE(log_bytes(), (2 * 100 + 4) * kFrame);
}

TEST_F(CheckpointerTest, APauseGetsTheLogCopiedAndStartedOver) {
  Checkpointer checkpointer(db, exclusive(), {1000, 4000, std::chrono::milliseconds(20)});
  for (int k = 0; k < 10; ++k) commit_one();
  for (int k = 0; k < 500 && checkpointer.restarts() == 0; ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(checkpointer.restarts(), 1);
  EXPECT_LE(checkpointer.log_pages(), 1);
  // Every row is in the database itself: another connection reads them
  // with the log gone.
  std::filesystem::copy_file(dir.file("file.db"), dir.file("copy.db"));
  Database copy(dir.file("copy.db"));
  Statement count(copy, "SELECT count(*) FROM rows");
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.integer(0), 10);
}

TEST_F(CheckpointerTest, OnceStoppedTheCommitsCheckpointAsSQLiteDoes) {
  {
    Checkpointer checkpointer(db, exclusive());
    commit_one();
  }
  // SQLite's own checkpoint, every thousand pages, keeps the log short.
  for (int k = 0; k < 1000; ++k) commit_one();
  EXPECT_LE(log_bytes(), (1000 + 4) * kFrame);
}

}  // namespace
}  // namespace qormgr
