// The in-process write turn (WriteGate), the pool's writer connection and the
// connection's row cursor: waiting writers are served, never starved by a
// thread that writes again at once, a thread never waits for itself, and a
// pool whose only connection last wrote still serves readers.
#include <sqlite3.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/storage/sqlite/write_gate.hpp"
#include "sqlite/fixture.hpp"
#include "support/eventually.hpp"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
using storage::sqlite::WriteGate;

TEST(WriteGateTest, AWriterThatHasWaitedIsServedBeforeTheHolderWritesAgain) {
  WriteGate gate;
  std::mutex m;
  std::vector<std::string> order;  // guarded by m
  ASSERT_TRUE(gate.acquire(1s));
  std::thread other([&] {
    ASSERT_TRUE(gate.acquire(5s));
    {
      std::lock_guard lock(m);
      order.push_back("other");
    }
    gate.release();
  });
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; }));
  // Let the waiter pass the hand-over age; the holder then asks again at once.
  std::this_thread::sleep_for(WriteGate::kHandOver * 3);
  gate.release();
  ASSERT_TRUE(gate.acquire(5s));
  {
    std::lock_guard lock(m);
    order.push_back("holder again");
  }
  gate.release();
  other.join();
  EXPECT_EQ(order, (std::vector<std::string>{"other", "holder again"}));
}

TEST(WriteGateTest, TheHolderIsNotMadeToWaitForItselfAndAWaiterGivesUpAtItsTimeout) {
  WriteGate gate;
  ASSERT_TRUE(gate.acquire(1s));
  // A nested write of the same thread is ungated, at once: had it waited for
  // itself it would have given up only at its time-out, far past the bound
  // (which leaves a loaded machine room to run the call late).
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(gate.acquire(60s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);

  bool got = true;
  std::thread other([&] { got = gate.acquire(30ms); });
  other.join();
  EXPECT_FALSE(got);
  EXPECT_EQ(gate.waiting(), 0u);  // the timed-out waiter left the queue
  gate.release();

  std::thread again([&] {
    got = gate.acquire(1s);
    if (got) gate.release();
  });
  again.join();
  EXPECT_TRUE(got);
}

TEST(WriterConnectionTest, APoolOfOneServesReadsAndWritesInTurn) {
  // The one connection is parked for the next writer after each write; a
  // reader must still get it instead of timing out.
  auto dir = fresh_dir();
  storage::SqliteOptions options;
  options.pool.connection_timeout = 1000ms;
  auto s = storage::SqliteStorage::open((dir / "one.db").string(), 1, true, options);
  ASSERT_TRUE(s) << s.error().message();
  storage::Storage st(*s);
  for (int i = 0; i < 3; ++i) {
    auto written = st.enqueue({SqliteTest::job()});
    ASSERT_TRUE(written) << written.error().message();
    auto read = st.get_job(written->front().id, std::nullopt);
    ASSERT_TRUE(read) << read.error().message();
    ASSERT_TRUE(read->has_value());
  }
  auto n = s->count_namespace_jobs(std::nullopt, 0);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(s->pool().stats().idle, 1u);
  std::filesystem::remove_all(dir);
}

class RowCursorTest : public SqliteTest {};

TEST_F(RowCursorTest, RowsComeOneAtATimeWhileOtherStatementsRunBetween) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(st().enqueue({job()}));
  auto seen = sq().with_connection([&](storage::sqlite::Connection& c) -> Result<std::vector<std::string>> {
    auto cursor = c.cursor({"SELECT id FROM jobs ORDER BY id", {}});
    ORVANE_TRY(cursor);
    std::vector<std::string> ids;
    for (;;) {
      auto row = cursor->next();
      ORVANE_TRY(row);
      if (!*row) break;
      ids.push_back((*row)->text(0));
      auto other = c.query_one({"SELECT COUNT(*) FROM jobs", {}});
      ORVANE_TRY(other);
      if (ids.size() == 2) {
        // Its own text cannot run again while it is part-way.
        auto again = c.query({"SELECT id FROM jobs ORDER BY id", {}});
        EXPECT_FALSE(again);
        if (!again) {
          EXPECT_EQ(again.error().message(), "storage error: statement is in use by an open cursor");
        }
      }
    }
    return ids;
  });
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_EQ(seen->size(), 5u);
  EXPECT_TRUE(std::is_sorted(seen->begin(), seen->end()));
  // Once the cursor is gone the statement serves again.
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs"), 5);
}

TEST_F(RowCursorTest, AWritingStatementIsRefused) {
  auto out = sq().with_connection([&](storage::sqlite::Connection& c) -> Status {
    auto cursor = c.cursor({"DELETE FROM jobs", {}});
    ORVANE_TRY(cursor);
    return {};
  });
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "storage error: a cursor runs read-only statements only");
}

}  // namespace
}  // namespace orvane::testing
