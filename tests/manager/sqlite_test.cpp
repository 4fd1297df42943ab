// The SQLite layer's reuse of prepared statements: a statement taken again
// starts afresh, and two of the same text in use at once do not share.
#include "sqlite.hpp"

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace qormgr {
namespace {

constexpr const char *kSelect = "SELECT value FROM items WHERE key >= ? ORDER BY key";

class Prepared : public testing::Test {
 protected:
  void SetUp() override {
    db.exec("CREATE TABLE items(key INTEGER PRIMARY KEY, value TEXT NOT NULL)");
    db.exec("INSERT INTO items VALUES (1, 'one'), (2, 'two'), (3, 'three')");
  }
  std::vector<std::string> values_from(std::int64_t key) {
    std::vector<std::string> out;
    Statement rows(db, kSelect);
    rows.with(key);
    while (rows.step()) out.push_back(rows.text(0));
    return out;
  }

  qortest::TempDir dir;
  Database db{dir.file("items.db")};
};

TEST_F(Prepared, AReusedStatementStartsAtItsFirstRowWithItsOwnBindings) {
  {
    Statement unfinished(db, kSelect);
    unfinished.with(std::int64_t{1});
    ASSERT_TRUE(unfinished.step());  // left on its first row
  }
  EXPECT_EQ(values_from(2), (std::vector<std::string>{"two", "three"}));
  {
    Statement unbound(db, kSelect);  // a NULL bound: no row is >= NULL
    EXPECT_FALSE(unbound.step()) << "the last use's binding was kept";
  }
  EXPECT_EQ(values_from(1), (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(Prepared, TwoInUseAtOnceStepOnTheirOwn) {
  Statement outer(db, kSelect);
  outer.with(std::int64_t{1});
  std::vector<std::string> pairs;
  while (outer.step()) {
    const auto first = outer.text(0);
    for (const auto &inner : values_from(3)) pairs.push_back(first + "/" + inner);
  }
  EXPECT_EQ(pairs, (std::vector<std::string>{"one/three", "two/three", "three/three"}));
}

TEST_F(Prepared, AWriteAfterAnUnfinishedReadIsNotBlocked) {
  {
    Statement unfinished(db, kSelect);
    unfinished.with(std::int64_t{1});
    ASSERT_TRUE(unfinished.step());
  }
  // A kept statement that still held its read would keep this one waiting.
  Database other(dir.file("items.db"));
  EXPECT_NO_THROW(other.exec("INSERT INTO items VALUES (4, 'four')"));
  EXPECT_EQ(values_from(4), std::vector<std::string>{"four"});
}

// A write inside a transaction is a savepoint: rolled back alone, kept or
// dropped with the transaction around it. A read inside one is part of it.
TEST_F(Prepared, AWriteInsideATransactionIsRolledBackAloneWhenItFails) {
  {
    Transaction outer(db, Transaction::Kind::Write);
    {
      Transaction kept(db, Transaction::Kind::Write);
      db.exec("INSERT INTO items VALUES (4, 'four')");
      kept.commit();
    }
    {
      Transaction dropped(db, Transaction::Kind::Write);
      db.exec("INSERT INTO items VALUES (5, 'five')");
      Transaction read(db, Transaction::Kind::Read);
    }  // not committed
    EXPECT_TRUE(db.in_transaction());
    outer.commit();
  }
  EXPECT_EQ(values_from(4), std::vector<std::string>{"four"});
  {
    Transaction outer(db, Transaction::Kind::Write);
    Transaction inner(db, Transaction::Kind::Write);
    db.exec("INSERT INTO items VALUES (6, 'six')");
    inner.commit();
  }  // the outer one rolls back what the inner one kept
  EXPECT_EQ(values_from(4), std::vector<std::string>{"four"});
  EXPECT_FALSE(db.in_transaction());
}

}  // namespace
}  // namespace qormgr
