// The wait for a reply: every way a connection sends statements asks the
// server about its session once the reply time-out passes, and waits on
// for a statement the server still runs; where the reply counts as lost
// (the server not asked, the session idle or gone) it gives up, fails as
// unavailable (a commit that went out marked unanswered) and leaves the
// connection broken, so that the pool closes it. The keep-alive settings a
// connection gets where the address names none.
//
// A server busy with a long statement sends nothing until it ends: to the
// client alone that looks like a reply lost on the way, which is why the
// server is asked; with the question off, it stands for a lost reply.
#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/wait_deadline.hpp"
#include "core/storage/postgres/session_probe.hpp"
#include "postgres/pg_fixture.hpp"

namespace orvane::storage::testing {
namespace {

using postgres::Connection;
using sql_common::Statement;
using sql_common::Value;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kReply{300};
// Far longer than any wait the test allows: a call still waiting for it
// was not bounded.
const Statement kLong{"SELECT pg_sleep(20)", {}};
constexpr auto kWellBeforeTheStatementEnds = std::chrono::seconds(8);

// With `ask` off the bound alone decides: a reply not come is lost.
std::unique_ptr<Connection> connection(bool ask = false) {
  auto opened = Connection::open(pg_url(), nullptr);
  EXPECT_TRUE(opened) << opened.error().message();
  if (!opened) return nullptr;
  (*opened)->set_reply_timeout(kReply);
  (*opened)->set_ask_at_bound(ask);
  return std::move(*opened);
}

struct Wait {
  std::string name;
  std::function<Status(Connection&, const Statement&)> call;
  bool commit_went_out;
};

Status status_of(auto result) {
  if (result) return {};
  return fail(std::move(result.error()));
}

std::vector<Wait> waits() {
  return {
      {"exec", [](Connection& c, const Statement& st) { return c.exec(st.sql); }, false},
      {"query", [](Connection& c, const Statement& st) { return status_of(c.query(st)); }, false},
      {"execute_all outside a transaction (its sync commits)",
       [](Connection& c, const Statement& st) {
         return status_of(c.execute_all(std::vector<Statement>{{"SELECT 1", {}}, st}));
       },
       true},
      {"query_in_own_transaction",
       [](Connection& c, const Statement& st) { return status_of(c.query_in_own_transaction({"SELECT 1", {}}, st)); },
       true},
      {"begin_with_reads",
       [](Connection& c, const Statement& st) {
         return status_of(c.begin_with_reads("BEGIN", std::vector<Statement>{st}));
       },
       false},
      {"execute_all_and_commit",
       [](Connection& c, const Statement& st) -> Status {
         ORVANE_TRY(c.begin());
         return c.execute_all_and_commit(std::vector<Statement>{st});
       },
       true},
      {"execute_all_in_own_transaction",
       [](Connection& c, const Statement& st) { return c.execute_all_in_own_transaction(std::vector<Statement>{st}); },
       true},
  };
}

TEST(PostgresReplyWait, EveryWayOfSendingGivesUpAtTheReplyTimeOutAndBreaksTheConnection) {
  for (const Wait& w : waits()) {
    SCOPED_TRACE(w.name);
    auto conn = connection();
    ASSERT_TRUE(conn);
    const auto start = Clock::now();
    Status st = w.call(*conn, kLong);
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

TEST(PostgresReplyWait, AStatementTheServerStillRunsPastTheBoundIsWaitedForEveryWayOfSending) {
  // Four bounds and more: the server is asked again at each.
  const Statement slow{"SELECT pg_sleep(1.5)", {}};
  for (const Wait& w : waits()) {
    SCOPED_TRACE(w.name);
    auto conn = connection(true);
    ASSERT_TRUE(conn);
    const auto start = Clock::now();
    Status st = w.call(*conn, slow);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_FALSE(conn->broken());
    EXPECT_TRUE(conn->exec("SELECT 1"));
  }
}

// Regression: a statement the server still ran was waited for a bound at a
// time without end, even by a worker asked to stop.
TEST(PostgresReplyWait, AStatementTheServerStillRunsIsGivenUpAtTheDeadlineTheThreadCarriesAndNotBefore) {
  {
    // Unset, it changes nothing: the sleep is waited for past several bounds.
    runtime::CarryWaitDeadline carry(std::make_shared<runtime::WaitDeadline>());
    auto conn = connection(true);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec("SELECT pg_sleep(1)"));
  }
  auto deadline = std::make_shared<runtime::WaitDeadline>();
  for (const Wait& w : waits()) {
    SCOPED_TRACE(w.name);
    auto conn = connection(true);
    ASSERT_TRUE(conn);
    const auto start = Clock::now();
    // A deadline is only ever moved earlier: each case has its own.
    deadline = std::make_shared<runtime::WaitDeadline>();
    deadline->set(start + std::chrono::milliseconds(1000));
    runtime::CarryWaitDeadline carry(deadline);
    Status st = w.call(*conn, kLong);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().store_unavailable()) << st.error().message();
    EXPECT_NE(st.error().message().find("the statement it still ran was given up as the worker stopped"),
              std::string::npos)
        << st.error().message();
    EXPECT_EQ(st.error().unanswered(), w.commit_went_out);
    EXPECT_GE(took, std::chrono::milliseconds(1000));
    // The deadline, then one more question at most.
    EXPECT_LT(took, std::chrono::milliseconds(1000) + postgres::kProbeBudget + std::chrono::seconds(1));
    EXPECT_TRUE(conn->broken());
  }
  // Past it, a statement still has its first bound: one that answers in
  // time is answered; one that does not is given up at the first question.
  runtime::CarryWaitDeadline carry(deadline);
  auto conn = connection(true);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec("SELECT pg_sleep(0.1)"));
  const auto start = Clock::now();
  Status st = conn->exec(kLong.sql);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("given up as the worker stopped"), std::string::npos) << st.error().message();
  EXPECT_LT(Clock::now() - start, kReply + postgres::kProbeBudget + std::chrono::seconds(1));
}

// The sessions of backend `pid` that also meet `where` (" AND ...").
int64_t sessions(Connection& watcher, std::string_view where, int pid) {
  auto rows =
      watcher.query({"SELECT count(*) FROM pg_stat_activity WHERE pid = $1" + std::string(where), {Value::int64(pid)}});
  EXPECT_TRUE(rows) << rows.error().message();
  return rows ? (*rows)[0].int64(0) : -1;
}

// Whether `condition` comes to hold within 10 s.
template <class F>
bool until(F condition) {
  for (int i = 0; i < 200 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return condition();
}

// The question itself, about sessions of the test's own.
TEST(PostgresReplyWait, TheServerAskedAtTheBoundTellsARunningStatementFromALostReply) {
  using postgres::ask_about_session;
  using postgres::AtReplyBound;
  constexpr auto kOld = std::chrono::milliseconds(0);
  auto watcher = connection(true);
  ASSERT_TRUE(watcher);
  auto count = [&](std::string_view where, int pid) { return sessions(*watcher, where, pid); };

  // Running a statement (here a sleep; a wait for a lock is the same):
  // left alone.
  auto subject = connection(true);
  ASSERT_TRUE(subject);
  const int pid = PQbackendPID(subject->raw());
  ASSERT_EQ(PQsendQuery(subject->raw(), "SELECT pg_sleep(3)"), 1);
  ASSERT_TRUE(until([&] { return count(" AND state = 'active'", pid) == 1; }));
  EXPECT_EQ(ask_about_session(pg_url(), pid, kOld), AtReplyBound::KeepWaiting);
  // A session of that pid started after the caller's is another one.
  EXPECT_EQ(ask_about_session(pg_url(), pid, std::chrono::hours(1)), AtReplyBound::GiveUp);
  EXPECT_EQ(count(" AND state = 'active'", pid), 1) << "a running session was ended";

  // Idle: its reply was lost; the session is ended, so that nothing it
  // holds lives on.
  auto idle = connection(true);
  ASSERT_TRUE(idle);
  ASSERT_TRUE(idle->exec("BEGIN"));
  const int idle_pid = PQbackendPID(idle->raw());
  EXPECT_EQ(ask_about_session(pg_url(), idle_pid, kOld), AtReplyBound::GiveUp);
  EXPECT_TRUE(until([&] { return count("", idle_pid) == 0; })) << "the idle session was not ended";
  // Gone: likewise.
  EXPECT_EQ(ask_about_session(pg_url(), idle_pid, kOld), AtReplyBound::GiveUp);

  // No server to ask (nothing listens on the port): unknown, within the
  // probe's budget.
  const auto start = Clock::now();
  EXPECT_EQ(ask_about_session(pg_url_with("port", "1"), pid, kOld, std::chrono::milliseconds(500)),
            AtReplyBound::Unknown);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
}

// Regression: with a role the URL sets (options=-c role=...), the question at
// the bound asked as that role, to which the login role's own sessions show
// no state, found no row and took a statement still running for a session
// gone. Behind a pooler the session is named by its tag, not its pid.
TEST(PostgresReplyWait, TheQuestionAsksAsTheLoginRoleByPidOrTagAndLeavesARowItCannotReadAlone) {
  using postgres::ask_about_session;
  using postgres::ask_about_tagged_session;
  using postgres::AtReplyBound;
  constexpr auto kOld = std::chrono::milliseconds(0);
  const std::string suffix = std::to_string(::getpid());
  const std::string login = "orvane_probe_login_" + suffix, owner = "orvane_probe_owner_" + suffix,
                    stranger = "orvane_probe_stranger_" + suffix;
  auto admin = connection(true);
  ASSERT_TRUE(admin);
  // A direct connection: the server's pid is the one libpq was given.
  EXPECT_FALSE(admin->behind_pooler());
  EXPECT_TRUE(admin->tag().empty());
  auto as_admin = [&](const std::string& sql) {
    auto st = admin->exec(sql);
    EXPECT_TRUE(st) << sql << ": " << st.error().message();
  };
  as_admin("CREATE ROLE " + owner + " NOLOGIN");
  as_admin("CREATE ROLE " + login + " LOGIN IN ROLE " + owner);
  as_admin("CREATE ROLE " + stranger + " LOGIN");
  struct Drop {
    std::function<void()> run;
    ~Drop() { run(); }
  } drop{[&] {
    as_admin("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename IN ('" + login + "', '" + stranger +
             "')");
    as_admin("DROP ROLE " + login + ", " + stranger + ", " + owner);
  }};
  auto count = [&](std::string_view where, int pid) { return sessions(*admin, where, pid); };
  const std::string as_owner =
      pg_conninfo_with(pg_conninfo_with(pg_url(), "user", login), "options", "-c role=" + owner);

  // The login role's session under the owner's role, running a statement
  // with a tag set, as a pooled connection's transactions carry it.
  auto opened = Connection::open(as_owner, nullptr);
  ASSERT_TRUE(opened) << opened.error().message();
  Connection& subject = **opened;
  const std::string tag = "orvane-00000000000000a1";
  const int pid = PQbackendPID(subject.raw());
  ASSERT_EQ(
      PQsendQuery(subject.raw(), ("SELECT set_config('application_name', '" + tag + "', true), pg_sleep(3)").c_str()),
      1);
  ASSERT_TRUE(until([&] { return count(" AND state = 'active'", pid) == 1; }));
  EXPECT_EQ(ask_about_session(as_owner, pid, kOld), AtReplyBound::KeepWaiting);
  EXPECT_EQ(ask_about_tagged_session(as_owner, tag), AtReplyBound::KeepWaiting);
  // No session carries the tag: it may still wait for a pooler to lend it
  // one, so no verdict.
  EXPECT_EQ(ask_about_tagged_session(as_owner, "orvane-ffffffffffffffff"), AtReplyBound::CannotTell);
  EXPECT_EQ(count(" AND state = 'active'", pid), 1) << "a running session was ended";

  // Another role's session shows the question no state: no answer, and
  // never ended.
  auto other = Connection::open(pg_url_with("user", stranger), nullptr);
  ASSERT_TRUE(other) << other.error().message();
  ASSERT_TRUE((*other)->exec("BEGIN"));
  const int other_pid = PQbackendPID((*other)->raw());
  EXPECT_EQ(ask_about_session(as_owner, other_pid, kOld), AtReplyBound::CannotTell);
  EXPECT_EQ(count("", other_pid), 1) << "a session the question could not read was ended";

  // The login role's own tagged session, idle in its transaction: its
  // reply was lost, and it is ended.
  auto idle = Connection::open(as_owner, nullptr);
  ASSERT_TRUE(idle) << idle.error().message();
  ASSERT_TRUE((*idle)->exec("BEGIN"));
  ASSERT_TRUE((*idle)->exec("SELECT set_config('application_name', 'orvane-00000000000000b2', true)"));
  const int idle_pid = PQbackendPID((*idle)->raw());
  EXPECT_EQ(ask_about_tagged_session(as_owner, "orvane-00000000000000b2"), AtReplyBound::GiveUp);
  EXPECT_TRUE(until([&] { return count("", idle_pid) == 0; })) << "the idle session was not ended";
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
  auto stuck = opened->with_connection([](Connection& c) {
    c.set_ask_at_bound(false);  // the sleep stands for a reply lost
    return c.query(kLong);
  });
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
