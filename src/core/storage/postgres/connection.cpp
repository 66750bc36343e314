// One libpq connection; see connection.hpp.
#include "core/storage/postgres/connection.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <thread>

#include "core/migrations/db_error.hpp"
#include "core/migrations/schema_builder.hpp"
#include "core/runtime/cond_var.hpp"
#include "core/runtime/long_wait.hpp"
#include "core/runtime/mutex.hpp"
#include "core/runtime/thread_annotations.hpp"
#include "core/runtime/wait_deadline.hpp"
#include "core/storage/postgres/session_probe.hpp"
#include "core/storage/sql_common/fork_gate.hpp"
#include "core/storage/sql_common/pg_params.hpp"

namespace orvane::storage::postgres {

namespace {

// Distinct texts one connection keeps prepared. Fixed texts number in the
// dozens; texts that vary with their rows (multi-row inserts with absent
// values) beyond this run unprepared rather than fill the server's memory.
constexpr size_t kPreparedCap = 256;
// Statements per pipeline round trip.
constexpr size_t kPipelineGroup = 128;

// "relation already exists, skipping" and the like; keep them off stderr.
void ignore_notice(void*, const char*) {}

std::string trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<uint8_t> decode_bytea(std::string_view text) {
  std::vector<uint8_t> out;
  if (text.size() >= 2 && text[0] == '\\' && text[1] == 'x') {
    out.reserve((text.size() - 2) / 2);
    for (size_t i = 2; i + 1 < text.size(); i += 2) {
      const int hi = hex_value(text[i]);
      const int lo = hex_value(text[i + 1]);
      if (hi < 0 || lo < 0) break;
      out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return out;
  }
  // The escape form, should a server be set to bytea_output = escape.
  const std::string copy(text);
  size_t n = 0;
  unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(copy.c_str()), &n);
  if (raw) {
    out.assign(raw, raw + n);
    PQfreemem(raw);
  }
  return out;
}

using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

// A fresh random tag for each connection, read from the system's source
// each time, so that a forked child never repeats its parent's.
std::string new_tag() {
  std::random_device source;
  const uint64_t bits = (static_cast<uint64_t>(source()) << 32) | source();
  return fmt::format("orvane-{:016x}", bits);
}

// Whether a text opens a transaction: the pooled settings go after it.
bool opens_transaction(std::string_view sql) { return sql.starts_with("BEGIN") || sql.starts_with("START"); }

// The outcome of a cancel request sent from a thread of its own: libpq's
// PQcancel connects and waits without a bound, so the caller waits only
// for the probe's budget and the thread ends when libpq lets it.
class CancelRequest {
 public:
  void finish(bool delivered) {
    {
      runtime::MutexLock lock(mutex_);
      done_ = true;
      delivered_ = delivered;
    }
    cv_.notify_all();
  }
  bool delivered_within(std::chrono::milliseconds budget) {
    runtime::MutexLock lock(mutex_);
    cv_.wait_for(mutex_, budget, [&]() REQUIRES(mutex_) { return done_; });
    return done_ && delivered_;
  }

 private:
  runtime::Mutex mutex_;
  runtime::CondVar cv_;
  bool done_ GUARDED_BY(mutex_) = false;
  bool delivered_ GUARDED_BY(mutex_) = false;
};

std::shared_ptr<const PGresult> share(PGresult* res) { return std::shared_ptr<const PGresult>(res, &PQclear); }

}  // namespace

int64_t Row::int64(size_t col) const {
  const std::string_view v = view(col);
  int64_t out = 0;
  if (std::from_chars(v.data(), v.data() + v.size(), out).ec == std::errc()) return out;
  return boolean(col) ? 1 : 0;
}

bool Row::boolean(size_t col) const {
  const std::string_view v = view(col);
  if (v == "t" || v == "true") return true;
  if (v == "f" || v == "false" || v.empty()) return false;
  int64_t n = 0;
  std::from_chars(v.data(), v.data() + v.size(), n);
  return n != 0;
}

double Row::float64(size_t col) const {
  if (is_null(col)) return 0;
  const std::string v(view(col));
  if (v == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (v == "Infinity") return std::numeric_limits<double>::infinity();
  if (v == "-Infinity") return -std::numeric_limits<double>::infinity();
  return std::strtod(v.c_str(), nullptr);
}

std::vector<uint8_t> Row::blob(size_t col) const {
  if (is_null(col)) return {};
  return decode_bytea(view(col));
}

namespace {

// The SQLSTATE of the server's refusal in a verbosely worded connect error
// ("FATAL:  3D000: database ... does not exist"), the last one when several
// hosts were tried; none when no server answered.
std::optional<std::string> refusal_state(std::string_view text) {
  std::optional<std::string> found;
  for (size_t at = text.find(":  "); at != std::string_view::npos; at = text.find(":  ", at + 1)) {
    const std::string_view rest = text.substr(at + 3);
    if (rest.size() < 7 || rest.substr(5, 2) != ": ") continue;
    const bool code = std::all_of(rest.begin(), rest.begin() + 5,
                                  [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); });
    if (code) found = std::string(rest.substr(0, 5));
  }
  return found;
}

// The verbose wording back to the ordinary one: no SQLSTATE after the
// severity, no LOCATION lines.
std::string plain_wording(std::string text) {
  if (auto state = refusal_state(text)) {
    for (size_t at = text.find(":  " + *state + ": "); at != std::string::npos;
         at = text.find(":  " + *state + ": ", at + 1)) {
      text.erase(at + 3, state->size() + 2);
    }
  }
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = std::string_view(text).substr(start, nl == std::string::npos ? nl : nl - start);
    if (!line.starts_with("LOCATION:")) {
      if (!out.empty()) out += '\n';
      out += line;
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return trimmed(out.c_str());
}

// The connect time-out in force: the one the conninfo names, else 10 s; none
// for 0.
std::optional<std::chrono::steady_clock::time_point> connect_deadline(PGconn* conn) {
  int seconds = 10;
  if (PQconninfoOption* options = PQconninfo(conn)) {
    for (PQconninfoOption* o = options; o->keyword; ++o) {
      if (std::string_view(o->keyword) == "connect_timeout" && o->val && *o->val) seconds = std::atoi(o->val);
    }
    PQconninfoFree(options);
  }
  if (seconds <= 0) return std::nullopt;
  return std::chrono::steady_clock::now() + std::chrono::seconds(std::max(seconds, 2));
}

}  // namespace

// The connection is driven here rather than by PQconnectdbParams so that its
// errors are worded verbosely while it starts: a server's refusal then
// carries its SQLSTATE, which db_error classifies. A refusal no retry can
// pass (no such database or role, failed authentication), a server that
// wants a password none was given for, and a conninfo that does not parse
// come back as DbErrorKind::Refused; everything else (no server answering, a
// server starting up or full) is worth another try.
Result<std::unique_ptr<Connection>> Connection::open(const std::string& conninfo,
                                                     std::shared_ptr<const FaultSlot> faults,
                                                     std::optional<std::chrono::steady_clock::time_point> until,
                                                     Use use) {
  char* parse_error = nullptr;
  if (PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &parse_error)) {
    PQconninfoFree(parsed);
  } else {
    if (parse_error == nullptr) return fail(CoreError::connection_pool("out of memory parsing the connection URL"));
    std::string msg = trimmed(parse_error);
    PQfreemem(parse_error);
    return fail(CoreError::database(std::move(msg), DbErrorKind::Refused));
  }
  // Keywords before "dbname" are overridden by what the URL itself names, so
  // these apply only where the caller set none. Keep-alive probes and the
  // TCP user time-out find a peer gone (a dropped NAT entry, a partition)
  // within about 20 s even while no reply is awaited: on the listener's
  // session, or under a statement the reply time-out does not bound.
  const char* keywords[] = {"connect_timeout",  "keepalives",       "keepalives_idle", "keepalives_interval",
                            "keepalives_count", "tcp_user_timeout", "dbname",          nullptr};
  const char* values[] = {"10", "1", "10", "3", "3", "20000", conninfo.c_str(), nullptr};
  // A connection of its own (the listener's, the vacuum's) may be the
  // process's first; its steps are waited for by forks from then on.
  sql_common::fork_gate::install();
  PGconn* raw = [&] {
    sql_common::fork_gate::Work work;
    return PQconnectStartParams(keywords, values, 1);
  }();
  if (raw == nullptr) return fail(CoreError::connection_pool("out of memory creating a connection"));
  PQsetErrorVerbosity(raw, PQERRORS_VERBOSE);
  auto deadline = connect_deadline(raw);
  if (until && (!deadline || *until < *deadline)) deadline = until;
  bool timed_out = false;
  PostgresPollingStatusType state = PQstatus(raw) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK && state != PGRES_POLLING_FAILED) {
    int wait_ms = -1;
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<int64_t>(left, 1000));
    }
    pollfd p{PQsocket(raw), static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    const int ready = ::poll(&p, 1, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      sql_common::fork_gate::Work work;
      state = PQconnectPoll(raw);
    }
  }
  if (state != PGRES_POLLING_OK || PQstatus(raw) != CONNECTION_OK) {
    const std::string verbose = trimmed(PQerrorMessage(raw));
    const auto refusal = refusal_state(verbose);
    DbErrorKind kind = refusal ? migrations::pg_error_kind(refusal->c_str()) : DbErrorKind::Other;
    if (kind != DbErrorKind::Refused && PQconnectionNeedsPassword(raw)) kind = DbErrorKind::Refused;
    std::string msg = timed_out ? std::string("timeout expired") : plain_wording(verbose);
    {
      sql_common::fork_gate::Work work;
      PQfinish(raw);
    }
    if (kind == DbErrorKind::Refused) return fail(CoreError::database(std::move(msg), kind));
    return fail(CoreError::connection_pool(std::move(msg)));
  }
  PQsetErrorVerbosity(raw, PQERRORS_DEFAULT);
  PQsetNoticeProcessor(raw, ignore_notice, nullptr);
  // Sends never block: every wait is await_result's, bounded by the reply
  // time-out (the migration runner's statements too).
  if (PQsetnonblocking(raw, 1) != 0) {
    std::string msg = trimmed(PQerrorMessage(raw));
    {
      sql_common::fork_gate::Work work;
      PQfinish(raw);
    }
    return fail(CoreError::connection_pool(std::move(msg)));
  }
  std::unique_ptr<Connection> conn(new Connection(raw, conninfo, std::move(faults)));
  if (use == Use::OneOff) {
    conn->named_statements_ = false;
    return conn;
  }
  if (auto learnt = conn->learn_route(deadline); !learnt) {
    return fail(CoreError::connection_pool(learnt.error().detail(), DbErrorKind::Unavailable));
  }
  return conn;
}

// A pooler answers the startup with a key of its own for cancel requests
// (which it forwards to whichever server session runs the client's
// statement); the server's own process id is another number. Asked once,
// outside the fault seam: it is part of connecting, not a statement of the
// backend's.
Status Connection::learn_route(std::optional<std::chrono::steady_clock::time_point> deadline) {
  const auto reply = reply_timeout_;
  if (deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    reply_timeout_ = std::clamp(left, std::chrono::milliseconds(1000), kReplyTimeout);
  }
  // A SELECT that waits on nothing of the database: no reply is the answer.
  ask_at_bound_ = false;
  Result<std::shared_ptr<const PGresult>> answered = fail(connection_error());
  if (PQsendQuery(conn_, "SELECT pg_backend_pid()") == 1) answered = collect();
  ask_at_bound_ = true;
  reply_timeout_ = reply;
  ORVANE_TRY(answered);
  const PGresult* res = answered->get();
  if (res == nullptr) return fail(connection_error());
  if (PQresultStatus(res) != PGRES_TUPLES_OK || PQntuples(res) != 1) return fail(result_error(res));
  const int server_pid = std::atoi(PQgetvalue(res, 0, 0));
  behind_pooler_ = server_pid != PQbackendPID(conn_);
  if (behind_pooler_) {
    named_statements_ = false;
    tag_ = new_tag();
  }
  return {};
}

Status Connection::confine(std::string_view schema) {
  const std::string ident = migrations::quote_ident(schema);
  if (!behind_pooler_) {
    prelude_.clear();
    return exec("SET search_path TO " + ident);
  }
  // A session-level SET would stay on whichever server session ran it, for
  // the pooler's other clients to find, and be missing from the next.
  std::string literal = "'";
  for (char c : ident) literal.append(c == '\'' ? 2 : 1, c);
  literal.push_back('\'');
  prelude_ = fmt::format("SELECT set_config('application_name', '{}', true), set_config('search_path', {}, true)", tag_,
                         literal);
  return {};
}

bool Connection::prelude_due() const {
  return !prelude_.empty() && depth_ == 0 && PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

bool Connection::cancel_statement() {
  PGcancel* cancel = PQgetCancel(conn_);
  if (cancel == nullptr) return false;
  auto request = std::make_shared<CancelRequest>();
  std::thread([cancel, request] {
    char err[256];
    const bool delivered = PQcancel(cancel, err, sizeof err) == 1;
    PQfreeCancel(cancel);
    request->finish(delivered);
  }).detach();
  return request->delivered_within(kProbeBudget);
}

Connection::~Connection() {
  if (abandoned_) return;
  sql_common::fork_gate::Work work;
  PQfinish(conn_);
}

bool Connection::broken() const { return broken_ || PQstatus(conn_) != CONNECTION_OK; }

bool Connection::input_pending() const {
  pollfd p{PQsocket(conn_), POLLIN, 0};
  // An error of poll() itself is no verdict on the session; count it as
  // news, so that the caller asks the server.
  return ::poll(&p, 1, 0) != 0;
}

void Connection::set_reply_timeout(std::optional<std::chrono::milliseconds> timeout) { reply_timeout_ = timeout; }

CoreError Connection::reply_timed_out(Silence why) {
  // Where the protocol stands is unknown: the connection is never used
  // again.
  broken_ = true;
  std::string_view more;
  if (why == Silence::Unasked) more = ", and none on a fresh connection to ask whether the statement still runs";
  if (why == Silence::Unnamed) {
    more =
        ", and its server session could not be named to ask whether the statement still runs, nor did a request to "
        "cancel the statement end it";
  }
  return CoreError::database(fmt::format("no reply from the server within {} ms{}", reply_timeout_->count(), more),
                             DbErrorKind::Unavailable);
}

CoreError Connection::given_up_at_stop() {
  broken_ = true;
  return CoreError::database(fmt::format("no reply from the server within {} ms, and the statement it still ran was "
                                         "given up as the worker stopped",
                                         reply_timeout_->count()),
                             DbErrorKind::Unavailable);
}

Status Connection::await_result() {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (reply_timeout_) deadline = std::chrono::steady_clock::now() + *reply_timeout_;
  // Made once the server said the statement still runs: from then on the
  // wait lasts as long as the server lets it, and a caller holding the
  // interpreter lock must not stop the process's other threads that long.
  std::optional<runtime::LongWait> long_wait;
  // A statement whose session could not be named is cancelled once, and
  // waited for one more bound: its answer then comes, the server's
  // "canceling statement due to user request" where it had not committed.
  bool cancelled = false;
  for (;;) {
    const int flushed = PQflush(conn_);
    // A failed send or read leaves its error for PQgetResult to answer,
    // without waiting, as PQexec would have answered it.
    if (flushed < 0 || PQstatus(conn_) != CONNECTION_OK) return {};
    if (flushed == 0 && PQisBusy(conn_) == 0) return {};
    int wait_ms = -1;
    if (deadline) {
      // Rounded up: a wait cut short by the rounding would end early.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        if (!ask_at_bound_) return fail(reply_timed_out());
        auto verdict = behind_pooler_ ? ask_about_tagged_session(conninfo_, tag_)
                                      : ask_about_session(conninfo_, PQbackendPID(conn_),
                                                          std::chrono::duration_cast<std::chrono::milliseconds>(
                                                              std::chrono::steady_clock::now() - opened_at_));
        // Behind a pooler a question with no answer may be one the pooler
        // keeps waiting for a server session, as it may keep the statement:
        // no sign that the server is gone.
        if (behind_pooler_ && verdict == AtReplyBound::Unknown) verdict = AtReplyBound::CannotTell;
        if (verdict == AtReplyBound::KeepWaiting || (verdict == AtReplyBound::CannotTell && !cancelled)) {
          if (verdict == AtReplyBound::CannotTell) {
            // Never ended blindly, nor by ending a session that may be
            // another client's: the cancel reaches the session running
            // this connection's statement, through a pooler too.
            cancelled = true;
            if (PQconsumeInput(conn_) == 1 && PQisBusy(conn_) == 0) return {};
            if (!cancel_statement()) return fail(reply_timed_out(Silence::Unnamed));
          }
          // Slow, not lost: a statement waiting for a lock waits as long
          // as the server lets it (its statement_timeout, lock_timeout),
          // unless a stopping worker's drain has run out (wait_deadline.hpp):
          // then the wait is not renewed past it, whatever the server says.
          const auto now = std::chrono::steady_clock::now();
          const auto stop = runtime::wait_deadline_now();
          if (stop && now >= *stop) return fail(given_up_at_stop());
          deadline = now + *reply_timeout_;
          if (stop && *stop < *deadline) deadline = *stop;
          if (!long_wait) long_wait.emplace();
          continue;
        }
        // A reply that came while the server was asked is still the answer.
        if (PQconsumeInput(conn_) == 1 && PQisBusy(conn_) == 0) return {};
        if (verdict == AtReplyBound::Unknown) return fail(reply_timed_out(Silence::Unasked));
        if (verdict == AtReplyBound::CannotTell) return fail(reply_timed_out(Silence::Unnamed));
        return fail(reply_timed_out());
      }
      wait_ms = static_cast<int>(std::min<int64_t>(left, std::numeric_limits<int>::max()));
    }
    pollfd p{PQsocket(conn_), static_cast<short>(POLLIN | (flushed == 1 ? POLLOUT : 0)), 0};
    const int ready = ::poll(&p, 1, wait_ms);
    if (ready < 0 && errno != EINTR) return {};
    if (ready > 0 && (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0 && PQconsumeInput(conn_) != 1) return {};
  }
}

Result<PGresult*> Connection::next_result() {
  ORVANE_TRY(await_result());
  return PQgetResult(conn_);
}

Result<std::shared_ptr<const PGresult>> Connection::collect() {
  std::shared_ptr<const PGresult> kept;
  for (;;) {
    auto next = next_result();
    ORVANE_TRY(next);
    if (*next == nullptr) break;
    auto res = share(*next);
    const auto status = kept ? PQresultStatus(kept.get()) : PGRES_COMMAND_OK;
    // The first failure is the answer, as PQexec keeps it.
    if (!kept || (status != PGRES_FATAL_ERROR && status != PGRES_NONFATAL_ERROR)) kept = std::move(res);
  }
  return kept;
}

std::optional<CoreError> Connection::injected(std::string_view sql) {
  if (!faults_) return std::nullopt;
  auto fault = faults_->check(sql);
  if (!fault) return std::nullopt;
  if (auto* refusal = std::get_if<CoreError>(&*fault)) return std::move(*refusal);
  cut_pending_ = true;
  return std::nullopt;
}

CoreError Connection::cut_after_send() {
  cut_pending_ = false;
  while (PQflush(conn_) == 1) {
    pollfd p{PQsocket(conn_), POLLOUT, 0};
    ::poll(&p, 1, 100);
  }
  // What was written reaches the server ahead of the end of the stream.
  // Nothing is read after it: an answer that came back at once must not
  // be taken in either.
  ::shutdown(PQsocket(conn_), SHUT_RDWR);
  broken_ = true;
  return CoreError::database("server closed the connection unexpectedly (cut after the statement was sent)",
                             DbErrorKind::Unavailable);
}

CoreError Connection::result_error(const PGresult* res) {
  CoreError e = migrations::pg_error(res);
  if (PQstatus(conn_) != CONNECTION_OK) {
    // Whatever the result says, the session is gone with it.
    broken_ = true;
    return CoreError::database(e.detail(), DbErrorKind::Unavailable);
  }
  return e;
}

CoreError Connection::connection_error() {
  if (PQstatus(conn_) != CONNECTION_OK) broken_ = true;
  std::string msg = trimmed(PQerrorMessage(conn_));
  if (msg.empty() && broken_) msg = "connection lost";
  return CoreError::database(std::move(msg), DbErrorKind::Unavailable);
}

Status Connection::exec(std::string_view sql) {
  if (auto e = injected(sql)) return fail(std::move(*e));
  // One simple query: its statements run as one implicit transaction, or
  // the BEGIN at its head takes the settings after it into its own.
  std::string text(sql);
  if (prelude_due()) text = opens_transaction(sql) ? text + "; " + prelude_ : prelude_ + "; " + text;
  if (cut_pending_) {
    if (PQsendQuery(conn_, text.c_str()) != 1) {
      cut_pending_ = false;
      return fail(connection_error());
    }
    CoreError lost = cut_after_send();
    if (sql == "COMMIT") lost.mark_unanswered();
    return fail(std::move(lost));
  }
  if (broken_) return fail(connection_error());
  // Nothing went out when the send failed.
  if (PQsendQuery(conn_, text.c_str()) != 1) return fail(connection_error());
  auto answered = collect();
  if (!answered) {
    if (sql == "COMMIT") answered.error().mark_unanswered();
    return fail(std::move(answered.error()));
  }
  const std::shared_ptr<const PGresult>& res = *answered;
  if (!res) return fail(connection_error());
  const auto status = PQresultStatus(res.get());
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY) return {};
  CoreError e = result_error(res.get());
  // A COMMIT that went out on a connection lost before its answer may
  // have committed: the caller cannot know, and must not take it for a
  // refusal.
  if (broken_ && sql == "COMMIT") e.mark_unanswered();
  return fail(std::move(e));
}

Result<std::string> Connection::prepared(const Statement& st) {
  // A text is prepared with the types of its parameters: the key holds both.
  std::vector<Oid> types;
  types.reserve(st.binds.size());
  std::string key = st.sql;
  key.push_back('\0');
  for (const Value& v : st.binds) {
    types.push_back(sql_common::pg_type_oid(v.type()));
    key.push_back(static_cast<char>('a' + static_cast<int>(v.type())));
  }
  if (!named_statements_) return std::string();
  if (auto it = prepared_.find(key); it != prepared_.end()) return it->second;
  if (prepared_.size() >= kPreparedCap) return std::string();
  std::string name = fmt::format("orvane_{}", prepared_.size());
  if (broken_) return fail(connection_error());
  if (PQsendPrepare(conn_, name.c_str(), st.sql.c_str(), static_cast<int>(types.size()), types.data()) != 1) {
    return fail(connection_error());
  }
  auto answered = collect();
  ORVANE_TRY(answered);
  const std::shared_ptr<const PGresult>& res = *answered;
  if (!res) return fail(connection_error());
  if (PQresultStatus(res.get()) != PGRES_COMMAND_OK) return fail(result_error(res.get()));
  prepared_.emplace(std::move(key), name);
  return name;
}

Result<std::shared_ptr<const PGresult>> Connection::run(const Statement& st, ExecStatusType expected) {
  if (auto e = injected(st.sql)) return fail(std::move(*e));
  ORVANE_TRY(sql_common::refuse_nul_texts(st.binds));
  if (broken_) return fail(connection_error());
  if (prelude_due()) return run_after_prelude(st, expected);
  auto name = prepared(st);
  ORVANE_TRY(name);
  sql_common::PgParams params;
  sql_common::fill_pg_params(params, st.binds);
  if (cut_pending_) {
    const int sent = name->empty()
                         ? PQsendQueryParams(conn_, st.sql.c_str(), params.count(), params.types.data(),
                                             params.values.data(), params.lengths.data(), params.formats.data(), 0)
                         : PQsendQueryPrepared(conn_, name->c_str(), params.count(), params.values.data(),
                                               params.lengths.data(), params.formats.data(), 0);
    if (sent != 1) {
      cut_pending_ = false;
      return fail(connection_error());
    }
    return fail(cut_after_send());
  }
  const int sent = name->empty()
                       ? PQsendQueryParams(conn_, st.sql.c_str(), params.count(), params.types.data(),
                                           params.values.data(), params.lengths.data(), params.formats.data(), 0)
                       : PQsendQueryPrepared(conn_, name->c_str(), params.count(), params.values.data(),
                                             params.lengths.data(), params.formats.data(), 0);
  if (sent != 1) return fail(connection_error());
  auto answered = collect();
  ORVANE_TRY(answered);
  auto res = std::move(*answered);
  if (!res) return fail(connection_error());
  PGresult* raw = const_cast<PGresult*>(res.get());
  const auto status = PQresultStatus(raw);
  if (status != expected && !(expected == PGRES_COMMAND_OK && status == PGRES_TUPLES_OK)) {
    return fail(result_error(raw));
  }
  return res;
}

Result<std::shared_ptr<const PGresult>> Connection::run_after_prelude(const Statement& st, ExecStatusType expected) {
  // The settings and the statement in one pipeline, one implicit
  // transaction that its sync point ends.
  std::vector<std::shared_ptr<const PGresult>> results;
  if (auto done = pipeline_framed({}, std::span<const Statement>(&st, 1), {}, results); !done) {
    end_failed_transaction();
    return fail(std::move(done.error()));
  }
  if (results.empty()) return fail(connection_error());
  const auto status = PQresultStatus(results.back().get());
  if (status != expected && !(expected == PGRES_COMMAND_OK && status == PGRES_TUPLES_OK)) {
    return fail(result_error(results.back().get()));
  }
  return std::move(results.back());
}

Result<int64_t> Connection::execute(const Statement& st) {
  auto res = run(st, PGRES_COMMAND_OK);
  ORVANE_TRY(res);
  const char* n = PQcmdTuples(const_cast<PGresult*>(res->get()));
  return n && *n ? std::strtoll(n, nullptr, 10) : 0;
}

Result<Rows> Connection::query(const Statement& st) {
  auto res = run(st, PGRES_TUPLES_OK);
  ORVANE_TRY(res);
  return Rows(std::move(*res));
}

Result<Rows> Connection::query_in_own_transaction(Statement settings, Statement st) {
  const Statement statements[] = {std::move(settings), std::move(st)};
  std::vector<std::shared_ptr<const PGresult>> results;
  // No BEGIN and COMMIT of their own: what a pipeline sends before its sync
  // point runs as one implicit transaction, which the sync commits (waiting
  // for the log's flush as a COMMIT does) or, after an error, rolls back.
  // Two messages fewer for the server to parse and run on every claim.
  if (auto done = pipeline_framed({}, statements, {}, results); !done) {
    // A failure inside the transaction leaves it open and aborted: end it,
    // so the connection goes back to the pool idle.
    end_failed_transaction();
    return fail(std::move(done.error()));
  }
  if (results.size() != std::size(statements)) return fail(CoreError::database("the claim returned no result"));
  return Rows(std::move(results.back()));
}

Status Connection::execute_all_in_own_transaction(std::span<const Statement> writes) {
  if (writes.empty()) return {};
  if (writes.size() > kPipelineGroup) {
    // The groups between the first and the last are answered on their own
    // (execute_all_and_commit), so no pipeline outgrows the socket buffers.
    auto opened = begin_with_reads("BEGIN", writes.first(kPipelineGroup));
    ORVANE_TRY(opened);
    return execute_all_and_commit(writes.subspan(kPipelineGroup));
  }
  // BEGIN and COMMIT go in the same pipeline, rather than leaving the
  // commit to the sync point as query_in_own_transaction does: the fault
  // seam and the unanswered-commit marking then see an enqueue's statements
  // as they were when each went alone, for the cost of two short messages.
  std::vector<std::shared_ptr<const PGresult>> results;
  if (auto done = pipeline_framed("BEGIN", writes, "COMMIT", results); !done) {
    end_failed_transaction();
    return fail(std::move(done.error()));
  }
  return {};
}

Result<std::vector<int64_t>> Connection::execute_all(std::span<const Statement> statements) {
  std::vector<int64_t> counts;
  counts.reserve(statements.size());
  // Groups keep the unread answers far below the socket buffers: the server
  // must never block writing answers while we still write statements.
  for (size_t i = 0; i < statements.size(); i += kPipelineGroup) {
    const auto group = statements.subspan(i, std::min(kPipelineGroup, statements.size() - i));
    if (group.size() == 1) {
      auto n = execute(group.front());
      ORVANE_TRY(n);
      counts.push_back(*n);
      continue;
    }
    ORVANE_TRY(pipeline(group, counts));
  }
  return counts;
}

Status Connection::pipeline(std::span<const Statement> statements, std::vector<int64_t>& counts) {
  std::vector<std::shared_ptr<const PGresult>> results;
  ORVANE_TRY(pipeline_framed({}, statements, {}, results));
  for (const auto& res : results) {
    const char* n = PQcmdTuples(const_cast<PGresult*>(res.get()));
    counts.push_back(n && *n ? std::strtoll(n, nullptr, 10) : 0);
  }
  return {};
}

Status Connection::pipeline_framed(std::string_view head, std::span<const Statement> statements, std::string_view tail,
                                   std::vector<std::shared_ptr<const PGresult>>& results) {
  // Names come first: preparing is a round trip of its own and cannot run
  // inside the pipeline below.
  std::vector<std::string> names;
  names.reserve(statements.size());
  for (const Statement& st : statements) {
    ORVANE_TRY(sql_common::refuse_nul_texts(st.binds));
    auto name = prepared(st);
    ORVANE_TRY(name);
    names.push_back(std::move(*name));
  }
  if (!head.empty()) {
    if (auto e = injected(head)) return fail(std::move(*e));
  }
  if (broken_) return fail(connection_error());
  // Behind a pooler the settings open the transaction: after its BEGIN, or
  // first in the implicit transaction of a pipeline without one.
  const bool with_prelude = prelude_due();
  if (PQenterPipelineMode(conn_) != 1) return fail(connection_error());
  std::optional<CoreError> first_error;
  const std::string head_text(head), tail_text(tail);
  auto send_fixed = [&](const std::string& text) {
    return PQsendQueryParams(conn_, text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
  };
  const size_t first_statement = (head_text.empty() ? 0 : 1) + (with_prelude ? 1 : 0);
  bool ok = head_text.empty() || send_fixed(head_text);
  if (ok && with_prelude) ok = send_fixed(prelude_);
  size_t sent = ok ? first_statement : 0;
  for (size_t i = 0; ok && i < statements.size(); ++i) {
    const Statement& st = statements[i];
    if (auto e = injected(st.sql)) {
      first_error = std::move(*e);
      ok = false;
      break;
    }
    sql_common::PgParams params;
    sql_common::fill_pg_params(params, st.binds);
    ok = (names[i].empty() ? PQsendQueryParams(conn_, st.sql.c_str(), params.count(), params.types.data(),
                                               params.values.data(), params.lengths.data(), params.formats.data(), 0)
                           : PQsendQueryPrepared(conn_, names[i].c_str(), params.count(), params.values.data(),
                                                 params.lengths.data(), params.formats.data(), 0)) == 1;
    if (ok) ++sent;
  }
  // A statement refused before it went out keeps the tail from going too:
  // a COMMIT must never follow a write that was not sent.
  bool tail_sent = false;
  if (ok && !tail_text.empty()) {
    if (auto e = injected(tail_text)) {
      first_error = std::move(*e);
    } else if (send_fixed(tail_text)) {
      ++sent;
      tail_sent = true;
    } else {
      ok = false;
    }
  }
  if (!ok && !first_error) first_error = connection_error();
  // Outside a transaction, what the pipeline sent before its sync point is
  // one implicit transaction, which the sync commits.
  const bool sync_commits = ok && depth_ == 0 && head_text.empty() && tail_text.empty();
  // The COMMIT (or the committing sync) went out and the connection was
  // lost before its answer: it may have committed (see exec). A sync whose
  // sending failed counts too: part of it may have reached the server.
  auto unanswered_commit = [&](CoreError e) {
    if ((tail_sent && tail_text == "COMMIT") || sync_commits) e.mark_unanswered();
    return e;
  };
  if (PQpipelineSync(conn_) != 1) {
    broken_ = true;
    return fail(unanswered_commit(connection_error()));
  }
  // A cut the seam asked for comes once the whole pipeline is out.
  if (cut_pending_) {
    CoreError lost = cut_after_send();
    if (!first_error) first_error = std::move(lost);
  }
  // Every sent statement yields its result and a null; then the sync point.
  for (size_t i = 0; i < sent && !broken_; ++i) {
    auto next = next_result();
    if (!next) {
      if (!first_error) first_error = std::move(next.error());
      break;
    }
    PGresult* raw = *next;
    if (!raw) {
      if (!first_error) first_error = connection_error();
      broken_ = true;
      break;
    }
    auto res = share(raw);
    const auto status = PQresultStatus(raw);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      if (!first_error) first_error = result_error(raw);
    } else if (i >= first_statement && i < first_statement + statements.size()) {
      results.push_back(res);
    }
    // The null that ends the statement's results.
    for (;;) {
      auto rest = next_result();
      if (!rest) {
        if (!first_error) first_error = std::move(rest.error());
        break;
      }
      if (*rest == nullptr) break;
      PQclear(*rest);
    }
  }
  if (!broken_) {
    auto next = next_result();
    if (!next) {
      if (!first_error) first_error = std::move(next.error());
    } else {
      ResultPtr sync(*next, &PQclear);
      if (!sync || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) broken_ = true;
    }
  }
  if (PQexitPipelineMode(conn_) != 1) broken_ = true;
  if (!first_error && broken_) first_error = connection_error();
  if (first_error && broken_) first_error = unanswered_commit(std::move(*first_error));
  if (first_error) return fail(std::move(*first_error));
  return {};
}

void Connection::end_failed_transaction() {
  depth_ = 0;
  if (broken_ || PQtransactionStatus(conn_) == PQTRANS_IDLE) return;
  // Through exec, as rollback() goes: the fault seam sees this ROLLBACK
  // like any other, and a failed one leaves the session to be closed.
  if (!exec("ROLLBACK")) broken_ = true;
}

Result<std::vector<Rows>> Connection::begin_with_reads(std::string_view begin, std::span<const Statement> reads) {
  std::vector<std::shared_ptr<const PGresult>> results;
  if (auto st = pipeline_framed(begin, reads, {}, results); !st) {
    end_failed_transaction();
    return fail(std::move(st.error()));
  }
  depth_ = 1;
  std::vector<Rows> out;
  out.reserve(results.size());
  for (auto& r : results) out.emplace_back(std::move(r));
  return out;
}

Status Connection::execute_all_and_commit(std::span<const Statement> writes) {
  auto done = execute_all_and_commit_reading_last(writes);
  ORVANE_TRY(done);
  return {};
}

Result<Rows> Connection::execute_all_and_commit_reading_last(std::span<const Statement> writes) {
  // The groups ahead of the last go first, answered on their own, so that
  // no pipeline outgrows the socket buffers.
  const size_t last = writes.size() > kPipelineGroup ? writes.size() - kPipelineGroup : 0;
  if (last > 0) {
    if (auto done = execute_all(writes.first(last)); !done) {
      end_failed_transaction();
      return fail(std::move(done.error()));
    }
  }
  std::vector<std::shared_ptr<const PGresult>> results;
  Status st = pipeline_framed({}, writes.subspan(last), "COMMIT", results);
  if (!st) {
    end_failed_transaction();
    return fail(std::move(st.error()));
  }
  depth_ = 0;
  if (results.empty() || writes.empty()) return Rows();
  return Rows(std::move(results.back()));
}

Status Connection::begin(std::string_view text) {
  if (auto s = exec(text); !s) {
    // A setting after the BEGIN failed: the transaction is open, aborted.
    if (PQtransactionStatus(conn_) != PQTRANS_IDLE && !exec("ROLLBACK")) broken_ = true;
    return s;
  }
  depth_ = 1;
  return {};
}

Status Connection::commit() {
  Status s = exec("COMMIT");
  if (!s) {
    // A COMMIT that failed inside an aborted transaction leaves it open;
    // close it so the connection can be used again.
    if (PQtransactionStatus(conn_) != PQTRANS_IDLE) {
      if (!exec("ROLLBACK")) broken_ = true;
    }
  }
  depth_ = 0;
  return s;
}

Status Connection::rollback() {
  depth_ = 0;
  // A session already lost (a reply given up at its bound, a cut) takes its
  // transaction with it: the pool closes it, and the server rolls back what
  // was never committed. What lost it stays the answer, rather than a
  // "connection lost" of a ROLLBACK that could not be sent.
  if (broken()) return {};
  Status s = exec("ROLLBACK");
  if (!s) broken_ = true;
  return s;
}

}  // namespace orvane::storage::postgres
