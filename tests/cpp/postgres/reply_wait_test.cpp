// The wait for a reply: every way a connection sends statements gives up
// once the reply time-out passes with no answer, fails as unavailable (a
// commit that went out marked unanswered) and leaves the connection broken,
// so that the pool closes it; the keep-alive settings a connection gets
// where the address names none.
//
// A server busy with a long statement sends nothing until it ends, which
// to the client is the same as a reply lost on the way.
#include <libpq-fe.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "postgres/pg_fixture.hpp"

namespace orvane::storage::testing {
namespace {

using postgres::Connection;
using sql_common::Statement;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kReply{300};
// Far longer than any wait the test allows: a call still waiting for it
// was not bounded.
const Statement kLong{"SELECT pg_sleep(20)", {}};
constexpr auto kWellBeforeTheStatementEnds = std::chrono::seconds(8);

std::unique_ptr<Connection> connection() {
  auto opened = Connection::open(pg_url(), nullptr);
  EXPECT_TRUE(opened) << opened.error().message();
  if (!opened) return nullptr;
  (*opened)->set_reply_timeout(kReply);
  return std::move(*opened);
}

struct Wait {
  std::string name;
  std::function<Status(Connection&)> call;
  bool commit_went_out;
};

Status status_of(auto result) {
  if (result) return {};
  return fail(std::move(result.error()));
}

std::vector<Wait> waits() {
  return {
      {"exec", [](Connection& c) { return c.exec(kLong.sql); }, false},
      {"query", [](Connection& c) { return status_of(c.query(kLong)); }, false},
      {"execute_all outside a transaction (its sync commits)",
       [](Connection& c) { return status_of(c.execute_all(std::vector<Statement>{{"SELECT 1", {}}, kLong})); }, true},
      {"query_in_own_transaction",
       [](Connection& c) { return status_of(c.query_in_own_transaction({"SELECT 1", {}}, kLong)); }, true},
      {"begin_with_reads",
       [](Connection& c) { return status_of(c.begin_with_reads("BEGIN", std::vector<Statement>{kLong})); }, false},
      {"execute_all_and_commit",
       [](Connection& c) -> Status {
         ORVANE_TRY(c.begin());
         return c.execute_all_and_commit(std::vector<Statement>{kLong});
       },
       true},
      {"execute_all_in_own_transaction",
       [](Connection& c) { return c.execute_all_in_own_transaction(std::vector<Statement>{kLong}); }, true},
  };
}

TEST(PostgresReplyWait, EveryWayOfSendingGivesUpAtTheReplyTimeOutAndBreaksTheConnection) {
  for (const Wait& w : waits()) {
    SCOPED_TRACE(w.name);
    auto conn = connection();
    ASSERT_TRUE(conn);
    const auto start = Clock::now();
    Status st = w.call(*conn);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().store_unavailable()) << st.error().message();
    EXPECT_NE(st.error().message().find("no reply from the server within 300 ms"), std::string::npos)
        << st.error().message();
    EXPECT_EQ(st.error().unanswered(), w.commit_went_out);
    EXPECT_GE(took, kReply);
    EXPECT_LT(took, kWellBeforeTheStatementEnds);
    EXPECT_TRUE(conn->broken());
    // Nothing more is sent on it: its protocol state is unknown.
    Status after = conn->exec("SELECT 1");
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().store_unavailable());
  }
}

TEST(PostgresReplyWait, AStatementThatAnswersWithinTheTimeOutIsUntouchedAndNoneWaitsAsLongAsItRuns) {
  auto conn = connection();
  ASSERT_TRUE(conn);
  conn->set_reply_timeout(std::chrono::milliseconds(5000));
  ASSERT_TRUE(conn->exec("SELECT pg_sleep(0.5)"));
  conn->set_reply_timeout(std::nullopt);
  auto rows = conn->query({"SELECT pg_sleep(0.6), 7", {}});
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ((*rows)[0].int64(1), 7);
  EXPECT_FALSE(conn->broken());
}

TEST(PostgresReplyWait, KeepAlivesApplyWhereTheAddressNamesNoneAndItsOwnAreKept) {
  auto setting = [](const std::string& conninfo, std::string_view keyword) {
    auto opened = Connection::open(conninfo, nullptr);
    EXPECT_TRUE(opened) << opened.error().message();
    std::string value;
    if (!opened) return value;
    PQconninfoOption* options = PQconninfo((*opened)->raw());
    for (PQconninfoOption* o = options; o->keyword; ++o) {
      if (keyword == o->keyword && o->val) value = o->val;
    }
    PQconninfoFree(options);
    return value;
  };
  EXPECT_EQ(setting(pg_url(), "keepalives"), "1");
  EXPECT_EQ(setting(pg_url(), "keepalives_idle"), "10");
  EXPECT_EQ(setting(pg_url(), "tcp_user_timeout"), "20000");
  EXPECT_EQ(setting(pg_url_with("keepalives_idle", "42"), "keepalives_idle"), "42");
  EXPECT_EQ(setting(pg_url_with("tcp_user_timeout", "0"), "tcp_user_timeout"), "0");
}

class PostgresReplyWaitPool : public PgTest {};

TEST_F(PostgresReplyWaitPool, AConnectionWhoseReplyNeverCameIsClosedAndTheNextCallGetsAFreshOne) {
  PostgresOptions o;
  o.pool.reply_timeout = kReply;
  auto opened = PostgresStorage::open(pg_url(), 1, schema_, false, o);
  ASSERT_TRUE(opened) << opened.error().message();
  auto pid = [&] {
    auto rows = opened->with_connection([](Connection& c) { return c.query({"SELECT pg_backend_pid()", {}}); });
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? (*rows)[0].text(0) : std::string();
  };
  const std::string first = pid();
  auto stuck = opened->with_connection([](Connection& c) { return c.query(kLong); });
  ASSERT_FALSE(stuck);
  EXPECT_TRUE(stuck.error().store_unavailable());
  EXPECT_EQ(opened->pool().stats().discarded, 1u);
  auto job_back = opened->get_job("nope", std::nullopt);
  ASSERT_TRUE(job_back) << job_back.error().message();
  EXPECT_NE(pid(), first);
  EXPECT_EQ(opened->pool().stats().opened, 2u);
}

}  // namespace
}  // namespace orvane::storage::testing
