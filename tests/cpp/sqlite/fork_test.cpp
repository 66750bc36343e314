// Forks of a process whose threads work on a SQLite file: the fork waits for
// the work under way, and each child opens the file, writes, claims and
// reads there, through a storage of its own and through the one it
// inherited, and exits within a bound.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "sqlite/fixture.hpp"
#include "support/child_exit.hpp"

namespace orvane::testing {
namespace {

using storage::testing::sample_job;

constexpr auto kChildLimit = std::chrono::seconds(60);

int exit_of(pid_t pid) { return exit_within(pid, kChildLimit); }

// In the child: a storage of its own on the file, and the inherited one.
[[noreturn]] void child_work(const std::string& path, const storage::Storage& inherited) {
  auto own = storage::SqliteStorage::open(path, 8, true);
  if (!own) _exit(2);
  const storage::Storage st(*own);
  auto queued = st.enqueue({sample_job("child")});
  if (!queued || queued->size() != 1) _exit(3);
  auto claimed = st.claim_batch({"child"}, now_ms(), std::nullopt, 10, {});
  if (!claimed || claimed->claimed.empty()) _exit(4);
  auto passed_on = inherited.enqueue({sample_job("passed-on")});
  if (!passed_on) _exit(5);
  _exit(0);
}

class SqliteForkTest : public SqliteTest {};

// Regression: a child forked while another thread of its parent was inside SQLite inherited SQLite's
// per-file state half-changed: it waited for ever on a mutex that thread held, or met the parent's write
// lock in the state it inherited and failed "database is locked".
TEST_F(SqliteForkTest, ChildrenForkedBesideBusyThreadsOpenTheFileWriteAndClaim) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator takes no locks across fork(): a child forked
  // while other threads allocate can hang in it. The plain build runs it.
  GTEST_SKIP() << "fork with threads allocating is not safe under AddressSanitizer";
#elif defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a child starting threads after fork is refused by ThreadSanitizer";
#endif
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int t = 0; t < 3; ++t) {
    busy.emplace_back([&] {
      while (!stop.load()) {
        (void)st().enqueue({sample_job(), sample_job()});
        (void)st().claim_batch({"default"}, now_ms(), std::nullopt, 2, {});
        (void)rows("SELECT COUNT(*) FROM jobs");
      }
    });
  }
  std::vector<int> exits;
  for (int i = 0; i < 40; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) child_work(path_, st());
    exits.push_back(exit_of(pid));
  }
  stop.store(true);
  for (auto& t : busy) t.join();
  EXPECT_EQ(exits, std::vector<int>(40, 0)) << "-1: hung";
  EXPECT_EQ(rows("SELECT COUNT(*) FROM jobs WHERE queue = 'child'")[0][0], "40");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM jobs WHERE queue = 'passed-on'")[0][0], "40");
  EXPECT_EQ(rows("PRAGMA integrity_check")[0][0], "ok");
}

// The fork waits for a transaction under way on another thread: the child's
// copy of memory shows it committed. (Should the fork come only after the
// transaction, the test shows nothing, and passes.)
TEST_F(SqliteForkTest, AForkWaitsForATransactionUnderWayOnAnotherThread) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator takes no locks across fork(): a child forked
  // while other threads allocate can hang in it. The plain build runs it.
  GTEST_SKIP() << "fork with threads allocating is not safe under AddressSanitizer";
#elif defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a child starting threads after fork is refused by ThreadSanitizer";
#endif
  std::atomic<bool> inside{false};
  std::atomic<bool> committed{false};
  std::thread writer([&] {
    auto done = sq().write_tx([&](storage::sqlite::Connection& c) -> Status {
      inside.store(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return c.exec("CREATE TABLE marker (x INTEGER)");
    });
    committed.store(done.has_value());
  });
  while (!inside.load()) std::this_thread::yield();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!committed.load()) _exit(1);
    auto own = storage::SqliteStorage::open(path_, 8, true);
    if (!own) _exit(2);
    auto seen = own->with_connection(
        [](storage::sqlite::Connection& c) { return c.query({"SELECT COUNT(*) FROM marker", {}}); });
    _exit(seen ? 0 : 3);
  }
  writer.join();
  EXPECT_EQ(exit_of(pid), 0) << "1: forked inside the transaction; -1: hung";
}

}  // namespace
}  // namespace orvane::testing
