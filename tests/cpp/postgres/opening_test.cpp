// Opening the PostgreSQL backend: the schema check, the schema probe and
// migration, and the pool (search path set once per connection, the
// check-out check, dead connections replaced, the checkout time-out and its text, fork), and the wake ticker.
#include <libpq-fe.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/storage/postgres/pool.hpp"
#include "core/storage/sql_common/fork_gate.hpp"
#include "postgres/pg_fixture.hpp"
#include "support/child_exit.hpp"
#include "support/eventually.hpp"

namespace orvane::storage::testing {
namespace {

using postgres::Connection;

PostgresOptions quick(std::chrono::milliseconds checkout) {
  PostgresOptions o;
  o.pool.checkout_timeout = checkout;
  return o;
}

struct BadSchema {
  std::string schema;
  std::string message;
};

class SchemaCheck : public ::testing::TestWithParam<BadSchema> {};

TEST_P(SchemaCheck, IsRefusedBeforeAnyConnectionIsTried) {
  // Port 1 refuses connections: a check that came after connecting would
  // report the pool's error instead.
  auto opened = PostgresStorage::open("postgresql://postgres@127.0.0.1:1/test", 1, GetParam().schema, true,
                                      quick(std::chrono::milliseconds(200)));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code(), ErrorCode::Config);
  EXPECT_EQ(opened.error().message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Names, SchemaCheck,
    ::testing::Values(
        BadSchema{"", "config error: Schema name cannot be empty"},
        BadSchema{"my-schema",
                  "config error: Invalid schema name 'my-schema': only alphanumeric characters and underscores are "
                  "allowed"},
        BadSchema{"caf\xc3\xa9",
                  "config error: Invalid schema name 'caf\xc3\xa9': only alphanumeric characters and "
                  "underscores are allowed"},
        BadSchema{"a\"b",
                  "config error: Invalid schema name 'a\"b': only alphanumeric characters and underscores are "
                  "allowed"},
        BadSchema{std::string(64, 'a'), "config error: postgres schema name must not be longer than 63 bytes"}));

TEST(PostgresOpening, AMixedCaseSchemaIsUsedWithItsCaseKept) {
  const std::string schema = "Tenant_2_" + fresh_schema();
  {
    auto opened = PostgresStorage::open(pg_url(), 2, schema, true);
    ASSERT_TRUE(opened) << opened.error().message();
    ASSERT_TRUE(opened->enqueue(PgTest::job()));
    auto n = opened->with_connection([&](Connection& c) {
      return c.query({"SELECT count(*) FROM pg_namespace WHERE nspname = '" + schema + "'", {}});
    });
    ASSERT_TRUE(n);
    EXPECT_EQ((*n)[0].text(0), "1");
  }
  drop_schema(schema);
}

TEST(PostgresOpening, IsMigratedIsFalseOnAFreshSchemaCreatesNothingAndTurnsTrueAfterMigrate) {
  const std::string schema = fresh_schema();
  auto opened = PostgresStorage::open(pg_url(), 2, schema, false);
  ASSERT_TRUE(opened) << opened.error().message();
  auto migrated = opened->is_migrated();
  ASSERT_TRUE(migrated) << migrated.error().message();
  EXPECT_FALSE(*migrated);
  auto exists = opened->with_connection([&](Connection& c) {
    return c.query({"SELECT count(*) FROM pg_namespace WHERE nspname = '" + schema + "'", {}});
  });
  ASSERT_TRUE(exists);
  EXPECT_EQ((*exists)[0].text(0), "0");

  auto report = opened->migrate();
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_FALSE(report->applied.empty());
  EXPECT_TRUE(*opened->is_migrated());
  drop_schema(schema);
}

TEST(PostgresOpening, AnUnreachableServerFailsWithThePoolsTimeOutAndTheLastConnectError) {
  auto opened = PostgresStorage::open("postgresql://postgres@127.0.0.1:1/test", 1, "orvane", true,
                                      quick(std::chrono::milliseconds(300)));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code(), ErrorCode::ConnectionPool);
  EXPECT_TRUE(opened.error().message().starts_with("connection pool error: timed out waiting for connection: "))
      << opened.error().message();
}

// Regression: a database or role that does not exist was retried for the
// pool's whole 10 s limit although no retry could succeed.
TEST(PostgresOpening, ARefusalNoRetryCanPassFailsAtOnceWithTheServersWords) {
  struct Case {
    std::string url;
    std::string ends_with;
  };
  for (const Case& c : {
           Case{"postgresql://postgres@127.0.0.1:5432/orvane_no_such_database",
                "FATAL:  database \"orvane_no_such_database\" does not exist"},
           Case{"postgresql://orvane_no_such_role@127.0.0.1:5432/test",
                "FATAL:  role \"orvane_no_such_role\" does not exist"},
           Case{"postgresql://postgres@127.0.0.1:5432/test?no_such_option=1",
                "invalid URI query parameter: \"no_such_option\""},
       }) {
    SCOPED_TRACE(c.url);
    // The default pool options: no shortened checkout hides a wait.
    auto opened = PostgresStorage::open(c.url, 1, "orvane", false);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code(), ErrorCode::ConnectionPool);
    const std::string message = opened.error().message();
    EXPECT_TRUE(message.starts_with("connection pool error: ") && !message.contains("timed out")) << message;
    EXPECT_TRUE(message.ends_with(c.ends_with)) << message;
    EXPECT_FALSE(message.contains("LOCATION")) << message;
  }
}

TEST(PostgresOpening, AServerThatDoesNotAnswerIsStillWorthAnotherTry) {
  auto conn = Connection::open("postgresql://postgres@127.0.0.1:1/test", nullptr);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().code(), ErrorCode::ConnectionPool);
  EXPECT_NE(conn.error().db_kind(), DbErrorKind::Refused) << conn.error().message();
  auto refused = Connection::open("postgresql://postgres@127.0.0.1:5432/orvane_no_such_database", nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().db_kind(), DbErrorKind::Refused) << refused.error().message();
}

TEST(PostgresOpening, APoolSizeOfZeroIsRefused) {
  auto opened = PostgresStorage::open(pg_url(), 0, "orvane", false);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "config error: pool_size must be at least 1");
}

class PostgresPool : public PgTest {};

TEST_F(PostgresPool, MigratingAgainAppliesNothingAndArchivesJobsThatFinishedSince) {
  Job j = enqueue(job());
  // A finished job left in `jobs`, as a crash between its update and its
  // archive move would leave it.
  exec("UPDATE jobs SET status = 2, completed_at = 5 WHERE id = '" + j.id + "'");
  auto report = pg().migrate();
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_TRUE(report->applied.empty());
  EXPECT_EQ(report->archived_jobs, 1u);
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM archived_jobs WHERE status = 2"), 1);
}

TEST_F(PostgresPool, EveryConnectionIsConfinedToTheSchemaAsItIsMadeAndABusyCheckoutRunsNothing) {
  auto two = open_other(2);
  auto path = [](Connection& c) -> Result<std::string> {
    auto rows = c.query({"SHOW search_path", {}});
    ORVANE_TRY(rows);
    return (*rows)[0].text(0);
  };
  // The pool's first connection is held while a second one is made.
  auto outer = two.with_connection([&](Connection& first) -> Result<std::pair<std::string, std::string>> {
    auto a = path(first);
    ORVANE_TRY(a);
    auto b = two.with_connection(path);
    ORVANE_TRY(b);
    return std::pair{*a, *b};
  });
  ASSERT_TRUE(outer) << outer.error().message();
  EXPECT_EQ(outer->first, schema_);
  EXPECT_EQ(outer->second, schema_);
  EXPECT_EQ(two.pool().stats().opened, 2u);

  // A connection back a moment ago goes out again without a round trip.
  std::vector<std::string> seen;
  two.set_fault_hook([&](std::string_view sql) -> std::optional<CoreError> {
    seen.emplace_back(sql);
    return std::nullopt;
  });
  ASSERT_TRUE(two.get_job("nope", std::nullopt));
  two.set_fault_hook({});
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(seen[0].starts_with("SELECT \"jobs\"")) << seen[0];
  for (const std::string& sql : seen) EXPECT_TRUE(sql != "SELECT 1" && !sql.starts_with("SET")) << sql;
}

TEST_F(PostgresPool, AConnectionIdleSinceThePingThresholdIsPingedAndAFailedPingOnALiveOneIsItsError) {
  PostgresOptions o;
  o.pool.ping_after_idle = std::chrono::milliseconds(0);
  auto opened = PostgresStorage::open(pg_url(), 1, schema_, false, o);
  ASSERT_TRUE(opened);
  std::vector<std::string> seen;
  bool fail_ping = false;
  opened->set_fault_hook([&](std::string_view sql) -> std::optional<CoreError> {
    seen.emplace_back(sql);
    if (fail_ping && sql == "SELECT 1") return CoreError::database("injected");
    return std::nullopt;
  });
  ASSERT_TRUE(opened->get_job("nope", std::nullopt));
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], "SELECT 1");
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "SELECT 1"), 1);
  fail_ping = true;
  auto failed = opened->get_job("nope", std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "storage error: injected");
  fail_ping = false;
  EXPECT_TRUE(opened->get_job("nope", std::nullopt));
  EXPECT_EQ(opened->pool().stats().opened, 1u);
  opened->set_fault_hook({});
}

TEST_F(PostgresPool, AConnectionTheServerEndedIsReplacedAtTheNextCheckout) {
  auto one = open_other(1);
  auto pid = one.with_connection([](Connection& c) { return c.query({"SELECT pg_backend_pid()", {}}); });
  ASSERT_TRUE(pid);
  const std::string first = (*pid)[0].text(0);
  // Waits until that backend is gone; the connection was used just now, so
  // the check-out finds the end on its socket, without a ping.
  exec("SELECT pg_terminate_backend(" + first + ", 5000)");
  auto job_back = one.enqueue(job());
  ASSERT_TRUE(job_back) << job_back.error().message();
  auto again = one.with_connection([](Connection& c) { return c.query({"SELECT pg_backend_pid()", {}}); });
  ASSERT_TRUE(again);
  EXPECT_NE((*again)[0].text(0), first);
  EXPECT_GE(one.pool().stats().discarded, 1u);
}

TEST_F(PostgresPool, ACheckoutFindingNoFreeConnectionWaitsThenFailsWithThePoolText) {
  auto opened = PostgresStorage::open(pg_url(), 1, schema_, false, quick(std::chrono::milliseconds(200)));
  ASSERT_TRUE(opened);
  auto inner = opened->with_connection([&](Connection&) -> Result<std::optional<Job>> {
    // The pool's one connection is held here.
    return opened->get_job("nope", std::nullopt);
  });
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().message(), "connection pool error: timed out waiting for connection");
  // Once it is back the pool serves again.
  EXPECT_TRUE(opened->get_job("nope", std::nullopt));
}

TEST_F(PostgresPool, AFailedSearchPathStatementIsADatabaseErrorAndThatConnectionIsNotKept) {
  auto two = open_other(2);
  // The first connection is held, so the read needs a new one.
  auto inner = two.with_connection([&](Connection&) -> Result<std::optional<Job>> {
    two.set_fault_hook([](std::string_view sql) -> std::optional<CoreError> {
      if (sql.starts_with("SET search_path")) return CoreError::database("injected");
      return std::nullopt;
    });
    auto failed = two.get_job("x", std::nullopt);
    two.set_fault_hook({});
    return failed;
  });
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().message(), "storage error: injected");
  EXPECT_EQ(two.pool().stats().discarded, 1u);
  EXPECT_EQ(two.pool().stats().live, 1u);
  EXPECT_TRUE(two.get_job("x", std::nullopt));
}

TEST_F(PostgresPool, AConnectionWhoseRollbackFailedIsClosedNotReused) {
  auto one = open_other(1);
  one.set_fault_hook([](std::string_view sql) -> std::optional<CoreError> {
    if (sql.starts_with("INSERT INTO \"jobs\"") || sql == "ROLLBACK") return CoreError::database("injected");
    return std::nullopt;
  });
  auto failed = one.enqueue(job());
  ASSERT_FALSE(failed);
  one.set_fault_hook({});
  EXPECT_EQ(one.pool().stats().discarded, 1u);
  EXPECT_TRUE(one.enqueue(job()));
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 1);
}

TEST_F(PostgresPool, AForkedChildUsesConnectionsOfItsOwnAndLeavesTheParentsSessionIntact) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator takes no locks across fork(): a child forked
  // while the pool's threads allocate can hang in it.
  GTEST_SKIP() << "fork with threads allocating is not safe under AddressSanitizer";
#elif defined(__SANITIZE_THREAD__)
  // ThreadSanitizer ends a child that starts a thread after a fork of a
  // process with threads, and the child's enqueue starts its pool's.
  GTEST_SKIP() << "a child starting threads after fork is refused by ThreadSanitizer";
#endif
  auto one = open_other(1);
  auto pid = one.with_connection([](Connection& c) { return c.query({"SELECT pg_backend_pid()", {}}); });
  ASSERT_TRUE(pid);
  const std::string parent_backend = (*pid)[0].text(0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto made = one.enqueue(job("from_child"));
    ::_exit(made ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto after = one.with_connection([](Connection& c) { return c.query({"SELECT pg_backend_pid()", {}}); });
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ((*after)[0].text(0), parent_backend);
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE queue = 'from_child'"), 1);
}

// Regression: a child forked while another thread was connecting inherited
// the credentials library's process-wide mutex locked (libpq asks it on
// every TCP connect), and its own first connect waited for ever.
TEST(PostgresFork, AChildForkedWhileOtherThreadsConnectOpensAConnectionOfItsOwn) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "fork with threads allocating is not safe under AddressSanitizer";
#elif defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's own state is not fork-safe beside running threads";
#endif
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::vector<std::thread> busy;
  for (int t = 0; t < 3; ++t) {
    busy.emplace_back([&] {
      while (!stop.load()) {
        if (Connection::open(pg_url(), nullptr)) opened.fetch_add(1);
      }
    });
  }
  while (opened.load() < 3) std::this_thread::yield();
  std::vector<int> exits;
  for (int i = 0; i < 200; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(Connection::open(pg_url(), nullptr) ? 0 : 1);
    exits.push_back(orvane::testing::exit_within(pid, std::chrono::seconds(30)));
  }
  stop.store(true);
  for (auto& t : busy) t.join();
  EXPECT_EQ(exits, std::vector<int>(200, 0)) << "-1: hung";
}

// Regression: the sweeper handed the idle connection it opened to the pool as
// the end of a checkout it never began, so the process counted one stretch
// of work less than it had under way; once none was, every fork of the
// process waited out the whole drain bound (10 s) and then went ahead as if
// work were under way.
TEST(PostgresFork, AForkAfterTheSweeperOpenedAnIdleConnectionWaitsForNoWork) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's own state is not fork-safe beside running threads";
#endif
  postgres::PoolOptions options;
  options.max_size = 2;
  options.sweep_interval = std::chrono::milliseconds(20);
  auto pool = postgres::ConnectionPool::open(pg_url(), "", options, nullptr);
  ASSERT_TRUE(pool) << pool.error().message();
  {
    // The only idle connection checked out: the next sweep opens another.
    auto lease = (*pool)->get();
    ASSERT_TRUE(lease) << lease.error().message();
    ASSERT_TRUE(orvane::testing::eventually([&] { return (*pool)->stats().idle == 1; }));
  }
  const auto before = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(0);
  const auto forked_in = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(orvane::testing::exit_within(pid, std::chrono::seconds(30)), 0);
  EXPECT_LT(forked_in, sql_common::fork_gate::kDrainWait / 2) << "the fork waited for work that was not under way";
}

TEST_F(PostgresPool, TheWakeTickerKeepsOneTokenForAListenerThatDidNotRead) {
  auto feed = pg().listen_for_wakes(std::nullopt, {});
  ASSERT_TRUE(feed);
  auto first = feed->next(std::chrono::seconds(5));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->due_now);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  // Three ticks passed unread: one token waits, not three.
  EXPECT_TRUE(feed->next(std::chrono::milliseconds(0)));
  EXPECT_FALSE(feed->next(std::chrono::milliseconds(0)));
  EXPECT_TRUE(feed->next(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace orvane::storage::testing
