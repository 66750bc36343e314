// The question a connection asks at its reply bound; see session_probe.hpp.
#include "core/storage/postgres/session_probe.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "core/storage/postgres/connection.hpp"

namespace orvane::storage::postgres {

namespace {

// A session works on a statement while it is active and not waiting on its
// client: a backend blocked writing a reply nobody reads (the connection
// gone silent), or reading the rest of a request that never comes, waits on
// the network, not on the database. Any other session is ended here and
// then, so that nothing it holds (an open transaction, what is left of a
// pipeline) can take effect after the caller gave up: its reply was lost.
// A row the asking role may not read shows its pid and application_name
// and nothing else: its state is no answer, and it is not ended.
constexpr std::string_view kVerdictSql =
    "SELECT CASE WHEN state IS NULL OR backend_start IS NULL THEN 'unreadable'"
    " WHEN backend_start > clock_timestamp() - make_interval(secs => $2::float8 / 1000) THEN 'later'"
    " WHEN state IN ('active', 'fastpath function call')"
    " AND wait_event_type IS DISTINCT FROM 'Client' THEN 'working'"
    " WHEN pg_terminate_backend(pid) THEN 'ended' ELSE 'idle' END FROM pg_stat_activity";

// The start-time condition keeps a later session that reused the pid out.
constexpr std::string_view kByPid = " WHERE pid = $1";
// A tag is random and set by the connection's own transactions alone: a
// session carrying it is the connection's, and began before the question.
constexpr std::string_view kByTag = " WHERE application_name = $1";

// A role the URL sets (options=-c role=...) may not see the login role's
// sessions, nor end them: the question asks as the login role, for its own
// transaction only.
constexpr const char* kAsLoginRole = "SELECT set_config('role', 'none', true)";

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

// The words of the rows found, or the verdict when there is nothing to read.
AtReplyBound ask(const std::string& conninfo, Statement question, AtReplyBound when_none,
                 std::chrono::milliseconds budget) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + budget;
  auto opened = Connection::open(conninfo, nullptr, deadline, Connection::Use::OneOff);
  if (!opened) return server_answered(opened.error()) ? AtReplyBound::KeepWaiting : AtReplyBound::Unknown;
  Connection& probe = **opened;
  // The probe's own silence is an answer: the server cannot be asked.
  probe.set_ask_at_bound(false);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return AtReplyBound::Unknown;
  probe.set_reply_timeout(left);
  auto rows = probe.query_in_own_transaction(Statement{kAsLoginRole, {}}, std::move(question));
  if (!rows) return AtReplyBound::Unknown;
  if (rows->empty()) return when_none;
  std::optional<AtReplyBound> verdict;
  for (const Row& r : *rows) {
    const std::string_view word = r.view(0);
    if (word == "working") return AtReplyBound::KeepWaiting;
    if (word == "unreadable") verdict = AtReplyBound::CannotTell;
  }
  return verdict.value_or(AtReplyBound::GiveUp);
}

}  // namespace

AtReplyBound ask_about_session(const std::string& conninfo, int pid, std::chrono::milliseconds age,
                               std::chrono::milliseconds budget) {
  const auto older_than = std::max(age - kAgeSlack, std::chrono::milliseconds(0));
  return ask(conninfo,
             Statement{std::string(kVerdictSql).append(kByPid), {Value::int64(pid), Value::int64(older_than.count())}},
             AtReplyBound::GiveUp, budget);
}

AtReplyBound ask_about_tagged_session(const std::string& conninfo, const std::string& tag,
                                      std::chrono::milliseconds budget) {
  // No start-time condition: $2 is still bound, as no session is too young.
  return ask(conninfo, Statement{std::string(kVerdictSql).append(kByTag), {Value::text(tag), Value::int64(0)}},
             AtReplyBound::CannotTell, budget);
}

}  // namespace orvane::storage::postgres
