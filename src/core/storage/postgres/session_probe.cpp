// The question a connection asks at its reply bound; see session_probe.hpp.
#include "core/storage/postgres/session_probe.hpp"

#include "core/storage/postgres/connection.hpp"

namespace orvane::storage::postgres {

namespace {

// A session works on a statement while it is active and not waiting on its
// client: a backend blocked writing a reply nobody reads (the connection
// gone silent), or reading the rest of a request that never comes, waits on
// the network, not on the database. Any other session is ended here and
// then, so that nothing it holds (an open transaction, what is left of a
// pipeline) can take effect after the caller gave up: its reply was lost.
// The start-time condition keeps a later session that reused the pid out.
constexpr const char* kAskSql =
    "SELECT CASE WHEN state IN ('active', 'fastpath function call')"
    " AND wait_event_type IS DISTINCT FROM 'Client' THEN 'working'"
    " WHEN pg_terminate_backend(pid) THEN 'ended' ELSE 'idle' END"
    " FROM pg_stat_activity"
    " WHERE pid = $1 AND backend_start <= clock_timestamp() - make_interval(secs => $2::float8 / 1000)";

// The server's clock and ours differ by the time a message takes; a second
// is far more than that, and far less than any pid takes to come round.
constexpr std::chrono::milliseconds kAgeSlack{1'000};

// A connect the server itself turned away for now (no free connection
// slot: "FATAL:  sorry, too many clients already", or it is starting up):
// the server is there and busy, and the session asked about is most likely
// among those holding its slots. Asked again at the next bound. A refusal
// for good (a role, a password) is no answer about the session.
bool server_answered(const CoreError& e) {
  return e.code() == ErrorCode::ConnectionPool && e.db_kind() != DbErrorKind::Refused &&
         e.detail().find("FATAL:") != std::string::npos;
}

}  // namespace

AtReplyBound ask_about_session(const std::string& conninfo, int pid, std::chrono::milliseconds age,
                               std::chrono::milliseconds budget) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + budget;
  auto opened = Connection::open(conninfo, nullptr, deadline);
  if (!opened) return server_answered(opened.error()) ? AtReplyBound::KeepWaiting : AtReplyBound::Unknown;
  Connection& probe = **opened;
  // The probe's own silence is an answer: the server cannot be asked.
  probe.set_ask_at_bound(false);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return AtReplyBound::Unknown;
  probe.set_reply_timeout(left);
  const auto older_than = std::max(age - kAgeSlack, std::chrono::milliseconds(0));
  auto rows = probe.query(
      sql_common::Statement{kAskSql, {sql_common::Value::int64(pid), sql_common::Value::int64(older_than.count())}});
  if (!rows) return AtReplyBound::Unknown;
  if (rows->empty()) return AtReplyBound::GiveUp;
  return (*rows)[0].view(0) == "working" ? AtReplyBound::KeepWaiting : AtReplyBound::GiveUp;
}

}  // namespace orvane::storage::postgres
